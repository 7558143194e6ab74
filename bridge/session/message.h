// The page's message, parsed strictly. Only values read from it ever reach a
// datagram; the page's text never does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "phone_datagram.h"

namespace bridge {

enum class Reject {
    kNone,
    kLength,  // empty or over 200 bytes
    kCharacter,  // a byte outside printable ASCII and the space
    kSpacing,  // leading, trailing or doubled spaces
    kTag,  // not "z1"
    kHand,  // not L or R
    kFieldCount,  // neither the idle form nor the full one
    kFlag,  // a flag that is not 0 or 1
    kNumber,  // a number not in the page's form
    kRange,  // a value outside its range
    kNorm,  // quaternion too far from unit length
    kWord,  // a page report's word outside its field's few
};
constexpr int kRejectCount = 12;

// A short name for log lines.
const char *RejectName(Reject cause);

struct Message {
    bool idle = false;  // "z1 HAND idle": the page stopped sending
    phone::State state;  // hand always; the rest only when !idle
    // The page's message counter, a last field it may add: a message that
    // arrives after a newer one from the same session is stale.
    bool hasSeq = false;
    uint64_t seq = 0;
};

struct Parsed {
    Reject cause = Reject::kNone;
    Message message;  // meaningful only when cause is kNone
};

constexpr size_t kMaxMessageBytes = 200;

// Never reads past data + size; needs no terminating zero.
Parsed ParseMessage(const char *data, size_t size);

// What a page says of itself, for the PC page (POST /h), apart from the
// controller's messages: "z1 page STAGE MOTION VIEW LINK SEQ", SEQ counting
// the page's reports from 1, so that one overtaken by a newer is dropped.
enum class PageStage { kOpen, kStarted };  // open: not started
enum class PageMotion { kWait, kOk, kRefused, kNone };  // none: no reading within seconds of Start
enum class PageView { kShown, kHidden, kClosed };
enum class PageLink { kWebSocket, kWebSocketRefused };  // refused: the page went on over POST

struct PageReport {
    PageStage stage = PageStage::kOpen;
    PageMotion motion = PageMotion::kWait;
    PageView view = PageView::kShown;
    PageLink link = PageLink::kWebSocket;
    uint64_t seq = 0;
    // What the page said, whatever its counter.
    bool operator==(const PageReport &o) const {
        return stage == o.stage && motion == o.motion && view == o.view && link == o.link;
    }
};

constexpr size_t kMaxPageReportBytes = 64;

// Strict as ParseMessage: kNone and *out set, or the cause.
Reject ParsePageReport(const char *data, size_t size, PageReport *out);

// The page's echo, "echo ID RTT PREDICT", now and then, to time its round
// trip over the transport it is on: its number (1 to 9 digits), its last
// round trip in whole milliseconds (up to 99999, "-" before the first) and
// the prediction it uses (ms, 0 to 60). The bridge answers "echo ID".
struct Echo {
    std::string id;
    int roundTripMs = -1;  // -1: not measured yet
    int predictMs = 0;
};
constexpr int kMaxPredictMs = 60;

bool IsEcho(const char *data, size_t size);
// Strict, like ParseMessage; false for anything else.
bool ParseEcho(const char *data, size_t size, Echo *out);

}  // namespace bridge
