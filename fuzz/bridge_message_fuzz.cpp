// Arbitrary bytes as a page message: the parser never crashes, refuses what
// is malformed, and what it accepts makes a datagram the driver reads back
// as exactly the accepted values, all within their ranges. The page's
// report of itself likewise.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/message.h"
#include "phone_packet.h"

namespace {

void Check(bool ok) {
    if (!ok)
        std::abort();
}

bool Within(float v, float low, float high) { return v >= low && v <= high; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The same bytes as a page's report of itself: accepted only in its one form.
    bridge::PageReport report;
    if (bridge::ParsePageReport(reinterpret_cast<const char *>(data), size, &report) == bridge::Reject::kNone)
        Check(size <= bridge::kMaxPageReportBytes && size >= 28 &&
              std::string(reinterpret_cast<const char *>(data), 8) == "z1 page ");
    // The echo: what it accepts is printable and within its ranges.
    bridge::Echo echo;
    if (bridge::ParseEcho(reinterpret_cast<const char *>(data), size, &echo)) {
        Check(size <= bridge::kMaxMessageBytes && bridge::IsEcho(reinterpret_cast<const char *>(data), size));
        for (size_t i = 0; i < size; ++i)
            Check(data[i] >= 0x20 && data[i] <= 0x7e);
        Check(echo.roundTripMs >= -1 && echo.roundTripMs <= 99999 && echo.predictMs >= 0 &&
              echo.predictMs <= bridge::kMaxPredictMs && !echo.id.empty() && echo.id.size() <= 9);
    }
    const bridge::Parsed parsed = bridge::ParseMessage(reinterpret_cast<const char *>(data), size);
    if (parsed.cause != bridge::Reject::kNone)
        return 0;
    Check(size <= bridge::kMaxMessageBytes && size >= 9 && data[0] == 'z' && data[1] == '1');
    for (size_t i = 0; i < size; ++i)
        Check(data[i] >= 0x20 && data[i] <= 0x7e);
    if (parsed.message.idle)
        return 0;
    const phone::State &s = parsed.message.state;
    Check(Within(s.trigger, 0, 1) && Within(s.grip, 0, 1) && Within(s.stickX, -1, 1) && Within(s.stickY, -1, 1));
    double norm = 0;
    for (int i = 0; i < 4; ++i) {
        Check(Within(s.quat[i], -1, 1));
        norm += double(s.quat[i]) * s.quat[i];
    }
    Check(norm > 0.8 && norm < 1.22);
    for (int i = 0; i < 3; ++i)
        Check(Within(s.pos[i], -2, 2));

    const std::string datagram = phone::BuildDatagram(s);
    Check(datagram.size() <= 2047 && datagram.find(' ') == std::string::npos);
    const PhonePacket p = DecodePhonePacket(datagram.c_str());
    Check(p.leftHand == s.left && p.trigger == s.trigger && p.triggerClick == s.triggerClick && p.grip == s.grip &&
          p.menu == s.menu && p.system == s.system && p.stickX == s.stickX && p.stickY == s.stickY &&
          p.stickClick == s.stickClick);
    Check(p.x == s.pos[0] && p.y == s.pos[1] && p.z == s.pos[2]);
    Check(float(p.rotation.x) == s.quat[0] && float(p.rotation.y) == s.quat[1] && float(p.rotation.z) == s.quat[2] &&
          float(p.rotation.w) == s.quat[3]);
    return 0;
}
