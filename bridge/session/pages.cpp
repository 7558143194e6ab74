#include "session/pages.h"

#include <algorithm>
#include <vector>

namespace bridge {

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

void Pages::Tell(const std::string &key, const std::string &line, double now) { m_log->Event(key, line, now); }

void Pages::ForgetSilentLocked(double now) {
    for (auto i = m_pages.begin(); i != m_pages.end();) {
        const double keep = i->second.report.view == PageView::kHidden ? kHiddenForgetSeconds : kForgetSeconds;
        i = now - i->second.heard > keep ? m_pages.erase(i) : std::next(i);
    }
}

void Pages::Report(const std::string &id, const std::string &address, const PageReport &report, double now) {
    std::vector<std::pair<std::string, std::string>> told;  // key, line: told outside the lock
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto found = m_pages.find(id);
        if (found != m_pages.end() && found->second.address != address) {
            // The same page from another address (the phone changed networks):
            // the entry moves with it, counted against the new one.
            m_pages.erase(found);
            found = m_pages.end();
        }
        if (found == m_pages.end()) {
            if (report.view == PageView::kClosed)
                return;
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
            told.emplace_back("page:open", address + ": page opened");
        }
        PageSteps &page = found->second;
        const PageReport was = page.report;
        page.report = report;
        page.heard = now;
        if (report.stage != was.stage)
            told.emplace_back("page:start",
                              address + (report.stage == PageStage::kStarted ? ": started" : ": stopped"));
        if (report.motion != was.motion && report.motion == PageMotion::kRefused)
            told.emplace_back("page:motion", address + ": motion access refused");
        if (report.motion != was.motion && report.motion == PageMotion::kNone)
            told.emplace_back("page:motion", address + ": no motion sensor readings");
        if (report.link != was.link && report.link == PageLink::kWebSocketRefused)
            told.emplace_back("page:link", address + ": WebSocket refused, sending over POST");
        if (report.view != was.view)
            told.emplace_back("page:view", address + (report.view == PageView::kHidden   ? ": page hidden"
                                                      : report.view == PageView::kClosed ? ": page closed"
                                                                                         : ": page in front again"));
        if (report.view == PageView::kClosed)
            m_pages.erase(found);
    }
    for (const auto &t : told)
        Tell(t.first, t.second, now);
}

std::vector<PageSteps> Pages::Snapshot(double now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ForgetSilentLocked(now);
    std::vector<PageSteps> out;
    for (const auto &entry : m_pages)
        out.push_back(entry.second);
    std::sort(out.begin(), out.end(), [](const PageSteps &a, const PageSteps &b) { return a.opened < b.opened; });
    return out;
}

}  // namespace bridge
