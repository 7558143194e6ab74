// The phone pages that said they are open (POST /h), by the page's own id:
// what each reported of itself, so that the PC page can say why a phone
// does not get through or does not move. Made only for a request with the
// token, and bounded like the POST sessions.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "session/message.h"
#include "session/session_core.h"

namespace bridge {

struct PageSteps {
    std::string id;
    std::string address;
    PageReport report;
    double opened = 0.0;  // its first report
    double heard = 0.0;  // its last
};

// The characters of a page's id (the s= of /u, /ws and /h).
bool PageIdValid(const char *id, int size);

class Pages {
public:
    // A page reports at least this often while it is in front; one silent
    // for kForgetSeconds is gone (closed without a word). A hidden page may
    // not run its timers at all: kept longer. One that said it closed is not
    // shown, but kept as long, so that a late report does not bring it back.
    static constexpr double kReportSeconds = 10.0;
    static constexpr double kForgetSeconds = 30.0;
    static constexpr double kHiddenForgetSeconds = 600.0;

    Pages(Log *log, size_t most, size_t mostPerAddress) : m_log(log), m_most(most), m_perAddress(mostPerAddress) {}
    // Each change is an event of the log (a "page:" key) for the timeline.
    void Report(const std::string &id, const std::string &address, const PageReport &report, double now);
    // The pages still open, oldest first; forgets the silent ones.
    std::vector<PageSteps> Snapshot(double now);

private:
    struct Told {
        std::string key, line;
        bool written;  // to the terminal too
    };
    void ForgetSilentLocked(double now);
    void Tell(const Told &told, double now);

    Log *m_log;
    const size_t m_most, m_perAddress;
    std::mutex m_mutex;
    std::map<std::string, PageSteps> m_pages;
};

}  // namespace bridge
