// The page's messages: what is accepted, what is refused and why, and what
// the driver reads from the datagram an accepted one becomes.
#include <gtest/gtest.h>

#include <string>

#include "session/message.h"
#include "phone_packet.h"

namespace bridge {
namespace {

// Feeds lines of text to ParseMessage, ParseEcho and ParsePageReport and checks what is accepted,
// the cause given for a refusal and the values read. Many message cases start from kGood, a valid
// line of 17 fields, in which With swaps a single field so that only this field can be at fault.
// The last test carries an accepted message on through BuildDatagram and DecodePhonePacket, which
// checks writer and reader against each other. The tests share nothing but kGood, which is
// constant, and can run in any order.
const std::string kGood =
    "z1 R 0.5000 0 1.0000 1 0 -0.2500 1.0000 1 0.0000 0.7071 0.0000 0.7071 0.2000 -0.2000 -0.4000";

// kGood with field i (0 = tag) replaced.
std::string With(int index, const std::string &value) {
    // Fields by index: 0 tag, 1 hand, 2 trigger, 3 trigger click, 4 grip, 5 menu, 6 system, 7 and
    // 8 stick x and y, 9 stick click, 10 to 13 quaternion x, y, z, w, 14 to 16 position x, y, z.
    std::string out;
    int field = 0;
    size_t start = 0;
    // Runs one step past the last character, because the last field has no space after it to end
    // it.
    for (size_t i = 0; i <= kGood.size(); ++i) {
        if (i < kGood.size() && kGood[i] != ' ')
            continue;
        // The field just ended lies from start up to i. An index above 16 matches no field and
        // gives kGood back unchanged.
        out += (field == index ? value : kGood.substr(start, i - start));
        if (i < kGood.size())
            out += ' ';
        ++field;
        start = i + 1;
    }
    return out;
}

// Passes the size along with the pointer, so a zero byte inside the text reaches the parser
// instead of ending it.
Reject Cause(const std::string &text) { return ParseMessage(text.data(), text.size()).cause; }

// The wanted causes also fix the order of the checks. A page's report has seven fields, a wrong
// number for a controller message, yet fails on its hand, so the hand comes before the field
// count. An echo fails on its tag before either. A trigger of 1.000001 is well formed with six
// decimals and fails on range, while 0.1234567 lies within range and fails as a number, so form
// comes before range.
TEST(ParseMessage, Table) {
    // The quaternion's squared norm must lie between 0.81 and 1.21, a length of 0.9 to 1.1. Three
    // parts of 0.5 give 0.75; with 0.6782 the sum is 1.20996 and passes, with 0.6783 it is 1.21009
    // and fails. At the low end 0.9 passes, and 0.8999 gives 0.80982 and fails.
    struct Case {
        const char *name;
        // The case with a zero byte gives its length, 10, to the constructor; without it the
        // string would stop before the zero and be a valid idle.
        std::string text;
        // kNone means accepted. The counter is optional, so a state has 17 or 18 fields and an
        // idle message 3 or 4.
        Reject want;
    } cases[] = {
        {"the page's own message", kGood, Reject::kNone},
        {"idle", "z1 L idle", Reject::kNone},
        {"an integer", With(2, "1"), Reject::kNone},
        {"six decimals, three digits", With(15, "-1.123456"), Reject::kNone},
        {"trigger 0 and 1 are the ends", With(2, "0.000000"), Reject::kNone},
        {"position -2", With(15, "-2.0"), Reject::kNone},
        {"position 2", With(16, "2"), Reject::kNone},
        {"minus zero", With(7, "-0.0000"), Reject::kNone},
        {"empty", "", Reject::kLength},
        {"201 bytes", kGood + std::string(201 - kGood.size(), '0'), Reject::kLength},
        {"a tab", "z1\tR idle", Reject::kCharacter},
        {"a line break at the end", kGood + "\n", Reject::kCharacter},
        {"non-ASCII", "z1 R idl\xc3\xa9", Reject::kCharacter},
        {"a zero byte", std::string("z1 R idle\0", 10), Reject::kCharacter},
        {"trailing space", kGood + " ", Reject::kSpacing},
        {"leading space", " " + kGood, Reject::kSpacing},
        {"double space", "z1  R idle", Reject::kSpacing},
        {"other version", With(0, "z2"), Reject::kTag},
        {"tag alone", "z1", Reject::kFieldCount},
        {"lower-case hand", With(1, "r"), Reject::kHand},
        {"hand word", "z1 right idle", Reject::kHand},
        {"a page's report is no controller message", "z1 page open wait shown ws 1", Reject::kHand},
        {"idle with its counter", "z1 R idle 1", Reject::kNone},
        {"idle with a word for a counter", "z1 R idle x", Reject::kNumber},
        {"idle with two more", "z1 R idle 1 2", Reject::kFieldCount},
        {"with its counter", kGood + " 7", Reject::kNone},
        {"counter of fifteen digits", kGood + " 999999999999999", Reject::kNone},
        {"counter of sixteen digits", kGood + " 1000000000000000", Reject::kNumber},
        {"negative counter", kGood + " -1", Reject::kNumber},
        {"fractional counter", kGood + " 1.5", Reject::kNumber},
        {"one field short", kGood.substr(0, kGood.rfind(' ')), Reject::kFieldCount},
        {"two fields more", kGood + " 0 0", Reject::kFieldCount},
        {"flag 2", With(3, "2"), Reject::kFlag},
        {"flag as number", With(3, "1.0"), Reject::kFlag},
        {"exponent", With(2, "5e-1"), Reject::kNumber},
        {"plus sign", With(2, "+0.5"), Reject::kNumber},
        {"leading full stop", With(2, ".5"), Reject::kNumber},
        {"trailing full stop", With(2, "1."), Reject::kNumber},
        {"seven decimals", With(2, "0.1234567"), Reject::kNumber},
        {"four integer digits", With(15, "0001"), Reject::kNumber},
        {"NaN", With(2, "NaN"), Reject::kNumber},
        {"Infinity", With(2, "Infinity"), Reject::kNumber},
        {"comma", With(2, "0,5"), Reject::kNumber},
        {"lone minus", With(2, "-"), Reject::kNumber},
        {"trigger above 1", With(2, "1.000001"), Reject::kRange},
        {"negative grip", With(4, "-0.0001"), Reject::kRange},
        {"stick below -1", With(7, "-1.0001"), Reject::kRange},
        {"position beyond 2", With(14, "2.0001"), Reject::kRange},
        {"quaternion part beyond 1", With(10, "1.0001"), Reject::kRange},
        {"quaternion too short", With(11, "0.0000"), Reject::kNorm},  // |q|^2 = 0.5
        {"quaternion squared norm 0.81", "z1 R 0 0 0 0 0 0 0 0 0 0 0 0.9 0 0 0", Reject::kNone},
        {"quaternion squared norm below 0.81", "z1 R 0 0 0 0 0 0 0 0 0 0 0 0.8999 0 0 0", Reject::kNorm},
        {"quaternion squared norm just under 1.21", "z1 R 0 0 0 0 0 0 0 0 0.5 0.5 0.5 0.6782 0 0 0", Reject::kNone},
        {"quaternion squared norm above 1.21", "z1 R 0 0 0 0 0 0 0 0 0.5 0.5 0.5 0.6783 0 0 0", Reject::kNorm},
        {"the page's echo is no state", "echo 1 - 35", Reject::kTag},
    };
    // Compares names rather than enum values, so a failure prints both causes in words.
    for (const Case &c : cases)
        EXPECT_EQ(std::string(RejectName(Cause(c.text))), RejectName(c.want)) << c.name << ": " << c.text;
}

// ParseEcho says only yes or no, with no cause. After the prefix come a number from 1 with at most
// nine digits, the last round trip with at most five digits or a lone minus sign, and a prediction
// from 0 to 60.
TEST(ParseEcho, Table) {
    struct Case {
        const char *name;
        std::string text;
        bool ok;
        // -1 stands for the minus sign sent before any round trip is known, which keeps it apart
        // from a measured 0 ms.
        int roundTripMs;
        int predictMs;
    } cases[] = {
        {"the first, before any round trip", "echo 1 - 35", true, -1, 35},
        {"with the last round trip", "echo 42 7 0", true, 7, 0},
        {"a round trip of 0 ms", "echo 3 0 60", true, 0, 60},
        {"the largest round trip and number", "echo 999999999 99999 60", true, 99999, 60},
        {"prediction above 60", "echo 1 5 61", false, 0, 0},
        {"round trip of six digits", "echo 1 100000 35", false, 0, 0},
        {"number 0", "echo 0 5 35", false, 0, 0},
        {"number of ten digits", "echo 1234567890 5 35", false, 0, 0},
        {"leading zero", "echo 01 5 35", false, 0, 0},
        {"negative round trip", "echo 1 -5 35", false, 0, 0},
        {"fractional round trip", "echo 1 5.5 35", false, 0, 0},
        {"a field short", "echo 1 5", false, 0, 0},
        {"a field more", "echo 1 5 35 0", false, 0, 0},
        {"double space", "echo 1  5 35", false, 0, 0},
        {"trailing space", "echo 1 5 35 ", false, 0, 0},
        {"a word", "echo one 5 35", false, 0, 0},
        {"a line break", "echo 1 5 35\n", false, 0, 0},
        {"the prefix alone", "echo ", false, 0, 0},
        {"no prefix", "ECHO 1 5 35", false, 0, 0},
        {"over 200 bytes", "echo 1 5 35" + std::string(200, ' '), false, 0, 0},
    };
    for (const Case &c : cases) {
        Echo e;
        const bool ok = ParseEcho(c.text.data(), c.text.size(), &e);
        EXPECT_EQ(ok, c.ok) << c.name << ": " << c.text;
        // The zeros in the refused cases are only fillers, so values are compared only when the
        // line was accepted and should have been.
        if (ok && c.ok) {
            EXPECT_TRUE(e.roundTripMs == c.roundTripMs && e.predictMs == c.predictMs) << c.name;
        }
    }
    // Three bytes are too few for the prefix. IsEcho looks at how a text begins, not at its
    // fields.
    EXPECT_FALSE(IsEcho("ech", 3));
    EXPECT_TRUE(IsEcho("echo x", 6));  // taken as an echo, then refused by ParseEcho
}

TEST(ParseMessage, ReadsNoByteBeyondItsSize) {
    // The size ends the message even when a valid one follows in memory.
    const std::string text = "z1 R idlex";
    EXPECT_EQ(Cause(text.substr(0, 9)), Reject::kNone);
    // The same nine bytes as above, but now with the x right behind them in memory.
    EXPECT_EQ(ParseMessage(text.data(), 9).message.idle, true);
    // With the tenth byte the word is idlex, no longer idle, so three fields are too few for a
    // state.
    EXPECT_EQ(ParseMessage(text.data(), 10).cause, Reject::kFieldCount);
}

TEST(ParseMessage, ReadsTheCounter) {
    // This counter needs more than 32 bits, so a narrower type on the way would change it.
    const std::string text = kGood + " 123456789012345";
    const Parsed full = ParseMessage(text.data(), text.size());
    EXPECT_TRUE(full.message.hasSeq);
    EXPECT_EQ(full.message.seq, 123456789012345u);
    const Parsed idle = ParseMessage("z1 L idle 0", 11);
    EXPECT_TRUE(idle.message.hasSeq && idle.message.idle);
    // A counter of 0 is a real value; hasSeq, not seq, tells whether one was sent.
    EXPECT_EQ(idle.message.seq, 0u);
    EXPECT_FALSE(ParseMessage(kGood.data(), kGood.size()).message.hasSeq);
}

// What a page says of itself: a few words a field, nothing else.
TEST(ParsePageReport, Table) {
    struct Case {
        const char *name;
        std::string text;
        Reject want;
        // Filled in the order stage, motion, view, link, seq. Empty braces give the enum value 0,
        // so open, wait, shown and ws must stay the zero values or the first case breaks.
        PageReport read;  // when accepted, with its counter
    } cases[] = {
        {"just opened", "z1 page open wait shown ws 1", Reject::kNone, {{}, {}, {}, {}, 1}},
        {"started, motion refused, hidden, WebSocket refused",
         "z1 page started refused hidden ws-refused 7",
         Reject::kNone,
         {PageStage::kStarted, PageMotion::kRefused, PageView::kHidden, PageLink::kWebSocketRefused, 7}},
        {"no motion sensor",
         "z1 page started none shown ws 3",
         Reject::kNone,
         {PageStage::kStarted, PageMotion::kNone, PageView::kShown, PageLink::kWebSocket, 3}},
        {"closed, motion seen, the largest counter",
         "z1 page open ok closed ws 999999999999999",
         Reject::kNone,
         {PageStage::kOpen, PageMotion::kOk, PageView::kClosed, PageLink::kWebSocket, 999999999999999u}},
        {"empty", "", Reject::kLength, {}},
        {"65 bytes", "z1 page open wait shown ws 1" + std::string(37, '0'), Reject::kLength, {}},
        {"a line break", "z1 page open wait shown ws 1\n", Reject::kCharacter, {}},
        {"a zero byte", std::string("z1 page open wait shown ws 1\0", 29), Reject::kCharacter, {}},
        {"double space", "z1 page open  wait shown ws 1", Reject::kSpacing, {}},
        {"trailing space", "z1 page open wait shown ws 1 ", Reject::kSpacing, {}},
        {"other version", "z2 page open wait shown ws 1", Reject::kTag, {}},
        {"a controller message", "z1 R idle 7", Reject::kFieldCount, {}},
        {"without its counter", "z1 page open wait shown ws", Reject::kFieldCount, {}},
        {"a field more", "z1 page open wait shown ws 1 1", Reject::kFieldCount, {}},
        {"not a page's", "z1 pages open wait shown ws 1", Reject::kWord, {}},
        {"unknown stage", "z1 page running wait shown ws 1", Reject::kWord, {}},
        {"upper case", "z1 page open WAIT shown ws 1", Reject::kWord, {}},
        {"unknown view", "z1 page open wait away ws 1", Reject::kWord, {}},
        {"unknown link", "z1 page open wait shown post 1", Reject::kWord, {}},
        {"a word for a counter", "z1 page open wait shown ws x", Reject::kNumber, {}},
        {"a counter of sixteen digits", "z1 page open wait shown ws 1000000000000000", Reject::kNumber, {}},
    };
    for (const Case &c : cases) {
        PageReport read;
        read.stage = PageStage::kStarted;  // overwritten only when accepted
        const Reject cause = ParsePageReport(c.text.data(), c.text.size(), &read);
        EXPECT_EQ(std::string(RejectName(cause)), RejectName(c.want)) << c.name << ": " << c.text;
        if (c.want == Reject::kNone) {
            EXPECT_TRUE(read == c.read) << c.name;
            // Checked apart, so the counter is covered whether or not the comparison above
            // includes it.
            EXPECT_EQ(read.seq, c.read.seq) << c.name;
        }
    }
    // The size ends the report even when more follows in memory.
    const std::string longer = "z1 page open wait shown ws 1x";
    PageReport read;
    EXPECT_EQ(ParsePageReport(longer.data(), longer.size() - 1, &read), Reject::kNone);
}

// The datagram built from a parsed message, read by the driver's decoder.
TEST(ParseMessage, DatagramCarriesEveryValue) {
    const Parsed parsed = ParseMessage(kGood.data(), kGood.size());
    // Stops the test here on a refusal, as the state would then say nothing about the datagram.
    ASSERT_EQ(parsed.cause, Reject::kNone);
    ASSERT_FALSE(parsed.message.idle);
    const std::string datagram = phone::BuildDatagram(parsed.message.state);
    EXPECT_LE(datagram.size(), 2047u);
    EXPECT_EQ(datagram.find(' '), std::string::npos);
    // The decoder gets no size, only a pointer, so the zero that c_str() puts at the end marks
    // where the text stops.
    const PhonePacket p = DecodePhonePacket(datagram.c_str());
    EXPECT_FALSE(p.leftHand);
    // Trigger and grip differ, as do menu and system, and stick x and y, so a swapped pair would
    // show. EXPECT_FLOAT_EQ allows only a few last bits of difference after the trip through text.
    EXPECT_FLOAT_EQ(p.trigger, 0.5f);
    EXPECT_FALSE(p.triggerClick);
    EXPECT_FLOAT_EQ(p.grip, 1.0f);
    EXPECT_TRUE(p.menu);
    EXPECT_FALSE(p.system);
    EXPECT_FLOAT_EQ(p.stickX, -0.25f);
    EXPECT_FLOAT_EQ(p.stickY, 1.0f);
    EXPECT_TRUE(p.stickClick);
    EXPECT_FLOAT_EQ(p.rotation.x, 0.0f);
    EXPECT_FLOAT_EQ(p.rotation.y, 0.7071f);
    EXPECT_FLOAT_EQ(p.rotation.z, 0.0f);
    EXPECT_FLOAT_EQ(p.rotation.w, 0.7071f);
    EXPECT_FLOAT_EQ(p.x, 0.2f);
    EXPECT_FLOAT_EQ(p.y, -0.2f);
    EXPECT_FLOAT_EQ(p.z, -0.4f);

    const std::string left = With(1, "L");
    // R gave false above and L must give true, so the hand really is carried over. The temporary
    // datagram lives until the whole expression ends, which keeps its c_str() valid while the
    // decoder reads.
    EXPECT_TRUE(
        DecodePhonePacket(phone::BuildDatagram(ParseMessage(left.data(), left.size()).message.state).c_str()).leftHand);
}

}  // namespace
}  // namespace bridge
