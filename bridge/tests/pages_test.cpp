// The pages that reported themselves open: bounded per address and in all,
// forgotten when silent (later when hidden), and each step told once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/pages.h"

namespace bridge {
namespace {

struct Told {
    std::vector<std::string> lines;
    std::vector<std::string> written;  // to the terminal
    Log log{[this](const std::string &line) { written.push_back(line); }};
    Told() {
        log.SetWatch([this](const std::string &key, const std::string *line, double) {
            if (line)
                lines.push_back(key + " " + *line);
        });
    }
};

// Each report newer than the last.
uint64_t g_seq = 0;

PageReport Report(PageStage stage, PageMotion motion = PageMotion::kWait, PageView view = PageView::kShown,
                  PageLink link = PageLink::kWebSocket) {
    PageReport r;
    r.seq = ++g_seq;
    r.stage = stage;
    r.motion = motion;
    r.view = view;
    r.link = link;
    return r;
}

std::vector<std::string> Ids(Pages &pages, double now) {
    std::vector<std::string> out;
    for (const PageSteps &p : pages.Snapshot(now))
        out.push_back(p.id);
    return out;
}

TEST(Pages, EachStepToldOnce) {
    Told told;
    Pages pages(&told.log, 8, 4);
    pages.Report("page0001", "10.0.0.2", Report(PageStage::kOpen), 1.0);
    const PageReport open = Report(PageStage::kOpen);
    pages.Report("page0001", "10.0.0.2", open, 2.0);  // again: nothing new
    const PageReport late = Report(PageStage::kStarted, PageMotion::kWait, PageView::kHidden);
    pages.Report("page0001", "10.0.0.2", Report(PageStage::kStarted, PageMotion::kNone), 3.0);
    pages.Report("page0001", "10.0.0.2",
                 Report(PageStage::kStarted, PageMotion::kRefused, PageView::kHidden, PageLink::kWebSocketRefused),
                 4.0);
    pages.Report("page0001", "10.0.0.2", Report(PageStage::kOpen, PageMotion::kOk, PageView::kClosed), 5.0);
    const std::vector<std::string> want = {
        "page:open phone at 10.0.0.2: page opened",
        "page:start phone at 10.0.0.2: started",
        "page:motion phone at 10.0.0.2: no motion sensor readings: try another browser",
        "page:motion phone at 10.0.0.2: motion access refused: allow it on the phone (iPhone: Settings > Safari > "
        "Motion & Orientation Access), then reload the page",
        "page:link phone at 10.0.0.2: WebSocket refused, sending over POST (works, a little slower)",
        "page:view phone at 10.0.0.2: page hidden",
        "page:start phone at 10.0.0.2: stopped",
        "page:view phone at 10.0.0.2: page closed",
    };
    EXPECT_EQ(told.lines, want);
    // What keeps the phone from moving reaches the terminal too; the rest does not.
    ASSERT_EQ(told.written.size(), 3u);
    EXPECT_EQ(told.written[0], want[2].substr(std::string("page:motion ").size()));
    EXPECT_EQ(told.written[2], want[4].substr(std::string("page:link ").size()));
    EXPECT_TRUE(Ids(pages, 5.0).empty()) << "a closed page is gone";
    // A report overtaken by newer ones, the page's last words among them,
    // changes nothing and brings nothing back.
    pages.Report("page0001", "10.0.0.2", late, 5.5);
    pages.Report("page0001", "10.0.0.2", open, 5.5);
    EXPECT_EQ(told.lines, want);
    EXPECT_TRUE(Ids(pages, 5.5).empty());
    // A closed page's word, late, makes no entry.
    pages.Report("page0002", "10.0.0.2", Report(PageStage::kOpen, PageMotion::kWait, PageView::kClosed), 6.0);
    EXPECT_TRUE(Ids(pages, 6.0).empty());
}

TEST(Pages, BoundedAndForgotten) {
    Told told;
    Pages pages(&told.log, 4, 2);
    const PageReport open = Report(PageStage::kOpen);
    // One address over its share gives up its own oldest.
    pages.Report("aaaaaaa1", "10.0.0.2", open, 1.0);
    pages.Report("aaaaaaa2", "10.0.0.2", open, 2.0);
    pages.Report("aaaaaaa3", "10.0.0.2", open, 3.0);
    EXPECT_EQ(Ids(pages, 3.0), (std::vector<std::string>{"aaaaaaa2", "aaaaaaa3"}));
    // Full: the oldest of all goes.
    pages.Report("bbbbbbb1", "10.0.0.3", open, 4.0);
    pages.Report("ccccccc1", "10.0.0.4", open, 5.0);
    EXPECT_EQ(Ids(pages, 5.0), (std::vector<std::string>{"aaaaaaa2", "aaaaaaa3", "bbbbbbb1", "ccccccc1"}));
    pages.Report("ddddddd1", "10.0.0.5", open, 6.0);
    EXPECT_EQ(Ids(pages, 6.0), (std::vector<std::string>{"aaaaaaa3", "bbbbbbb1", "ccccccc1", "ddddddd1"}));
    // Silent ones forgotten; a hidden one kept longer.
    pages.Report("bbbbbbb1", "10.0.0.3", Report(PageStage::kStarted, PageMotion::kOk, PageView::kHidden), 7.0);
    EXPECT_EQ(Ids(pages, 6.0 + Pages::kForgetSeconds + 0.5), (std::vector<std::string>{"bbbbbbb1"}));
    EXPECT_TRUE(Ids(pages, 7.0 + Pages::kHiddenForgetSeconds + 0.5).empty());
    // A page seen from a new address moves there.
    pages.Report("eeeeeee1", "10.0.0.6", open, 1000.0);
    pages.Report("eeeeeee1", "10.0.0.7", open, 1001.0);
    const std::vector<PageSteps> moved = pages.Snapshot(1001.0);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].address, "10.0.0.7");
}

TEST(Pages, IdsLikeTheSessions) {
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {{"abcdEFGH", true},   {"0123456789abcdefABCDEFGHIJKLmnop", true},
                 {"abcdEFG", false},   {"0123456789abcdefABCDEFGHIJKLmnopq", false},
                 {"abcd-EFGH", false}, {"", false}};
    for (const Case &c : cases)
        EXPECT_EQ(PageIdValid(c.id.data(), static_cast<int>(c.id.size())), c.valid) << c.id;
    EXPECT_FALSE(PageIdValid("abcdEFGH", -1));
}

}  // namespace
}  // namespace bridge
