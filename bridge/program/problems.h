// What went wrong, for the PC page: the bridge's own log lines, counted by
// their kind as they happen (held back from the terminal or not), with the
// last one written.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace bridge {

enum class ProblemKind {
    kToken,  // a page with a wrong or an old token
    kCertificate,  // a browser that has not accepted the certificate yet
    kChannel,  // a data channel that failed or was cut
    kOrigin,  // another site's page
    kLimits,  // one address over its share
    kCount,
};
const char *ProblemName(ProblemKind kind);

struct ProblemCount {
    ProblemKind kind = ProblemKind::kCount;
    long long count = 0;
    double first = -1.0, last = -1.0;  // seconds on the steady clock
    std::string line;  // the last one written to the log
};

// A step of a phone's on the way in, for the PC page's timeline: a refused
// certificate or token, a page opened, started, hidden, a transport reached.
struct TimelineEvent {
    std::string kind;  // "certificate", "token", or the page's step: "open", "start", "motion", "link", "view", "via"
    std::string text;
    double at = 0.0;  // the last time, on the steady clock
    long long count = 1;  // the same text again at once is counted, not added
};

class Problems {
public:
    static constexpr size_t kTimelineKept = 50;

    // The log's watch: key and, when written, the line.
    void Note(const std::string &key, const std::string *line, double now);
    // Those that happened, in kind order.
    std::vector<ProblemCount> Snapshot();
    // The kind of a log key, or kCount for none.
    static ProblemKind KindOf(const std::string &key);
    // The last kTimelineKept steps, newest first.
    std::vector<TimelineEvent> Timeline();

private:
    void AddToTimeline(const std::string &key, const std::string &line, double now);

    std::mutex m_mutex;
    std::deque<TimelineEvent> m_timeline;  // newest first
    ProblemCount m_counts[static_cast<int>(ProblemKind::kCount)];
};

}  // namespace bridge
