#include "phone_datagram.h"

#include <phone_packet_keys.h>

#include <charconv>
#include <cmath>
#include <cstring>

namespace phone {

namespace {

const double kPi = 3.14159265358979323846;

// A quoted key and its colon.
void Member(std::string &out, const char *quotedKey, const std::string &value) {
    out += quotedKey;
    out += ':';
    out += value;
    out += ',';
}

std::string Flag(bool on) { return on ? "true" : "false"; }

// The list from the marker on: the markers end with '[' and the scan
// formats want the numbers right after each comma.
void List(std::string &out, const char *marker, const float *values, int count) {
    out += marker;
    for (int i = 0; i < count; ++i) {
        if (i)
            out += ',';
        out += FormatFloat(values[i]);
    }
    out += "],";
}

// The hand member as the phone writes it: the left marker, or the same with "right".
std::string HandMember(bool left) {
    std::string marker = phone_keys::kLeftHand;
    if (!left)
        marker.replace(marker.rfind("left"), 4, "right");
    return marker;
}

}  // namespace

std::string FormatFloat(float value) {
    // to_chars ignores the locale and gives the shortest text that reads back exactly.
    char buffer[64];
    const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof(buffer), value);
    return std::string(buffer, r.ptr);
}

std::string BuildDatagram(const State &s) {
    std::string out = "{";
    out += HandMember(s.left);
    out += ',';
    Member(out, phone_keys::kTrigger, FormatFloat(s.trigger));
    Member(out, phone_keys::kTriggerClick, Flag(s.triggerClick));
    Member(out, phone_keys::kGrip, FormatFloat(s.grip));
    Member(out, phone_keys::kMenu, Flag(s.menu));
    Member(out, phone_keys::kSystem, Flag(s.system));
    Member(out, phone_keys::kStickX, FormatFloat(s.stickX));
    Member(out, phone_keys::kStickY, FormatFloat(s.stickY));
    Member(out, phone_keys::kStickClick, Flag(s.stickClick));
    List(out, phone_keys::kPosMarker, s.pos, 3);
    if (s.euler)
        List(out, phone_keys::kRotMarker, s.angles, 3);
    else
        List(out, phone_keys::kQuatMarker, s.quat, 4);
    out.back() = '}';
    return out;
}

void EulerDegreesFromQuaternion(double w, double x, double y, double z, double out[3]) {
    const double n = std::sqrt(w * w + x * x + y * y + z * z);
    if (!(n > 0.0)) {
        out[0] = out[1] = out[2] = 0.0;
        return;
    }
    w /= n, x /= n, y /= n, z /= n;
    // The rotation matrix entries the Y·X·Z order needs.
    const double m11 = 1 - 2 * (y * y + z * z), m13 = 2 * (x * z + w * y);
    const double m21 = 2 * (x * y + w * z), m22 = 1 - 2 * (x * x + z * z), m23 = 2 * (y * z - w * x);
    const double m31 = 2 * (x * z - w * y), m33 = 1 - 2 * (x * x + y * y);
    const double s = std::fmax(-1.0, std::fmin(1.0, -m23));
    const double aboutX = std::asin(s);
    double aboutY, aboutZ;
    if (std::fabs(m23) < 0.9999999) {
        aboutY = std::atan2(m13, m33);
        aboutZ = std::atan2(m21, m22);
    } else {
        // Pointing straight up or down: the Y and Z turns are one; give it to Y.
        aboutY = std::atan2(-m31, m11);
        aboutZ = 0.0;
    }
    // Adding zero turns -0 into 0, which reads better.
    out[0] = aboutX * 180.0 / kPi + 0.0;
    out[1] = aboutZ * 180.0 / kPi + 0.0;
    out[2] = aboutY * 180.0 / kPi + 0.0;
}

}  // namespace phone
