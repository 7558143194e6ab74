// What went wrong, for the PC page: the bridge's own log lines, counted by
// their kind as they happen (held back from the terminal or not), with the
// last one written.
#pragma once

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

class Problems {
public:
    // The log's watch: key and, when written, the line.
    void Note(const std::string &key, const std::string *line, double now);
    // Those that happened, in kind order.
    std::vector<ProblemCount> Snapshot();
    // The kind of a log key, or kCount for none.
    static ProblemKind KindOf(const std::string &key);

private:
    std::mutex m_mutex;
    ProblemCount m_counts[static_cast<int>(ProblemKind::kCount)];
};

}  // namespace bridge
