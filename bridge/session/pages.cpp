/*
 * Keeps one entry per page id and turns the difference between a page's newest report and the one
 * before it into log messages. Report does the comparison under m_mutex and collects what changed,
 * then passes it to Tell once the lock is gone. Snapshot copies the entries out under the same
 * mutex for display. No timer runs here: silent entries go when Snapshot is called or when a
 * report needs a new entry.
 */
#include "session/pages.h"

#include <algorithm>
#include <vector>

namespace bridge {

// The length is checked before a byte is read, and id needs no terminating null. The plain ASCII
// ranges do not depend on the locale, and they refuse bytes above 127 whether char is signed or
// not.
bool PageIdValid(const char *id, int size) {
    if (size < 8 || size > 32)
        return false;
    for (int i = 0; i < size; ++i) {
        const char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

// What keeps a phone from moving is written to the terminal too; the other
// steps go to the PC page's timeline only.
void Pages::Tell(const Told &told, double now) {
    if (told.written)
        m_log->Line(told.key, told.line, now);
    else
        m_log->Event(told.key, told.line, now);
}

// The caller holds m_mutex. An entry heard exactly 30 s ago stays, since only a longer silence
// removes it; a hidden page gets 600 s. A closed page falls under the shorter time.
void Pages::ForgetSilentLocked(double now) {
    for (auto i = m_pages.begin(); i != m_pages.end();) {
        const double keep = i->second.report.view == PageView::kHidden ? kHiddenForgetSeconds : kForgetSeconds;
        i = now - i->second.heard > keep ? m_pages.erase(i) : std::next(i);
    }
}

void Pages::Report(const std::string &id, const std::string &address, const PageReport &report, double now) {
    std::vector<Told> told;  // outside the lock
    const std::string phone = "phone at " + address + ": ";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_pages.find(id);
        bool fresh = false;
        if (found != m_pages.end() && found->second.address != address) {
            // The same page from another address (the phone changed networks):
            // the entry moves with it, counted against the new one.
            m_pages.erase(found);
            // The erase made the iterator invalid. With end() the report takes the new-page path,
            // which also skips the sequence check and tells "page opened" again.
            found = m_pages.end();
        }
        if (found == m_pages.end()) {
            // A goodbye from an id with no entry has nothing to close, so it neither adds one nor
            // pushes another page out.
            if (report.view == PageView::kClosed)
                return;
            // Done before counting, so that entries already gone by time do not cost an open page
            // its place.
            ForgetSilentLocked(now);
            // Full: the address's own oldest goes first, else the oldest of all.
            auto oldestOwn = m_pages.end(), oldest = m_pages.end();
            size_t own = 0;
            for (auto i = m_pages.begin(); i != m_pages.end(); ++i) {
                if (oldest == m_pages.end() || i->second.heard < oldest->second.heard)
                    oldest = i;
                if (i->second.address != address)
                    continue;
                ++own;
                if (oldestOwn == m_pages.end() || i->second.heard < oldestOwn->second.heard)
                    oldestOwn = i;
            }
            // One entry is added below, so one removal is enough. With limits of 64 and 8, a ninth
            // page from an address replaces the one of its eight heard longest ago, even while the
            // table has room.
            if (own >= m_perAddress)
                m_pages.erase(oldestOwn);
            else if (m_pages.size() >= m_most)
                m_pages.erase(oldest);
            PageSteps steps;
            steps.id = id;
            steps.address = address;
            steps.opened = now;
            steps.report = PageReport();  // what a page is before it says more
            found = m_pages.emplace(id, steps).first;
            fresh = true;
            told.push_back({"page:open", phone + "page opened", false});
        }
        PageSteps &page = found->second;
        // Repeats are dropped too: after 7, both 7 and 5 are ignored and 8 is taken. Returning
        // before heard is set means an old report does not keep the page listed.
        if (!fresh && report.seq <= page.report.seq)
            return;  // overtaken by a newer report
        // A copy, because the next line overwrites the report it is compared with.
        const PageReport was = page.report;
        page.report = report;
        page.heard = now;
        if (report.stage != was.stage)
            told.push_back(
                {"page:start", phone + (report.stage == PageStage::kStarted ? "started" : "stopped"), false});
        // Told on entering the state only, so a page that repeats the refusal in each report gives
        // one line.
        if (report.motion != was.motion && report.motion == PageMotion::kRefused)
            told.push_back({"page:motion",
                            phone + "motion access refused: allow it on the phone (iPhone: Settings > Safari > "
                                    "Motion & Orientation Access), then reload the page",
                            true});
        if (report.motion != was.motion && report.motion == PageMotion::kNone)
            told.push_back({"page:motion", phone + "no motion sensor readings: try another browser", true});
        if (report.link != was.link && report.link == PageLink::kWebSocketRefused)
            told.push_back(
                {"page:link", phone + "WebSocket refused, sending over POST (works, a little slower)", true});
        if (report.view != was.view)
            told.push_back({"page:view",
                            phone + (report.view == PageView::kHidden   ? "page hidden"
                                     : report.view == PageView::kClosed ? "page closed"
                                                                        : "page in front again"),
                            false});
    }
    // The log's callbacks run with m_mutex released, so one that asks for a Snapshot does not
    // deadlock.
    for (const Told &t : told)
        Tell(t, now);
}

std::vector<PageSteps> Pages::Snapshot(double now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ForgetSilentLocked(now);
    std::vector<PageSteps> out;
    for (const auto &entry : m_pages)
        if (entry.second.report.view != PageView::kClosed)  // kept a while only to drop its late reports
            out.push_back(entry.second);
    // The map is ordered by id, which says nothing about age.
    std::sort(out.begin(), out.end(), [](const PageSteps &a, const PageSteps &b) { return a.opened < b.opened; });
    return out;
}

}  // namespace bridge
