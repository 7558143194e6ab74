// Reads the phone's datagram by searching for fixed keys rather than parsing
// JSON: a key search cannot fail, allocate or recurse, whatever arrives.
#include "phone_packet.h"

#include "phone_packet_keys.h"
#include "platform.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Points just past the first occurrence of quotedKey and the ':', '"' and ' '
// that follow it, or null when the key does not occur.
const char *ValueAfter(const char *text, const char *quotedKey) {
    const char *p = std::strstr(text, quotedKey);
    if (!p)
        return nullptr;
    p += std::strlen(quotedKey);
    while (*p == ' ' || *p == '"' || *p == ':')
        ++p;
    return p;
}

float ParseJsonFloat(const char *text, const char *quotedKey, float fallback) {
    const char *value = ValueAfter(text, quotedKey);
    if (!value)
        return fallback;
    // atof accepts whatever the phone's number formatting produces, quoted or not.
    return static_cast<float>(std::atof(value));
}

bool ParseJsonBool(const char *text, const char *quotedKey, bool fallback) {
    const char *value = ValueAfter(text, quotedKey);
    if (!value)
        return fallback;
    // Only the first letter counts, so true/True/"1" all press the button.
    return *value == 't' || *value == 'T' || *value == '1';
}

// Widens the float components the phone sends to the runtime's doubles.
vr::HmdQuaternion_t Quaternion(float w, float x, float y, float z) {
    vr::HmdQuaternion_t q;
    q.w = w;
    q.x = x;
    q.y = y;
    q.z = z;
    return q;
}

vr::HmdQuaternion_t Identity() { return Quaternion(1.0f, 0.0f, 0.0f, 0.0f); }

// Degrees in. Single precision throughout: the angles arrive as floats and a
// hand pose needs no more.
vr::HmdQuaternion_t FromEulerDegrees(float a0, float a1, float a2) {
    const float h0 = (0.5f * a0) * 0.017453292f;
    const float h1 = (0.5f * a1) * 0.017453292f;
    const float h2 = (0.5f * a2) * 0.017453292f;
    const float s0 = std::sin(h0), c0 = std::cos(h0);
    const float s1 = std::sin(h1), c1 = std::cos(h1);
    const float s2 = std::sin(h2), c2 = std::cos(h2);
    const float w = c0 * c1 * c2 + s0 * s1 * s2;
    const float x = s0 * c1 * c2 + c0 * s1 * s2;
    const float y = c0 * c1 * s2 - s0 * s1 * c2;
    const float z = c0 * s1 * c2 - s0 * c1 * s2;
    return Quaternion(w, x, y, z);
}

vr::HmdQuaternion_t DecodeRotation(const char *text) {
    if (const char *marker = std::strstr(text, phone_keys::kQuatMarker)) {
        float qx = 0.0f, qy = 0.0f, qz = 0.0f, qw = 1.0f;
        // A partial quaternion is no rotation at all; falling back to the
        // Euler list here would mix two sources for one pose.
        if (std::sscanf(marker, phone_keys::kQuatFormat, &qx, &qy, &qz, &qw) != 4)
            return Identity();
        return Quaternion(qw, qx, qy, qz);
    }
    if (const char *marker = std::strstr(text, phone_keys::kRotMarker)) {
        float a[3] = {0.0f, 0.0f, 0.0f};
        // Missing angles stay zero, so a short list still turns the hand.
        std::sscanf(marker, phone_keys::kRotFormat, &a[0], &a[1], &a[2]);
        return FromEulerDegrees(a[0], a[1], a[2]);
    }
    return Identity();
}

}  // namespace

PhonePacket DecodePhonePacket(const char *text) {
    // The host may run under a comma-decimal locale; the phone never does.
    platform::ScopedCNumericLocale cNumbers;

    PhonePacket p;
    p.leftHand = std::strstr(text, phone_keys::kLeftHand) != nullptr;
    p.trigger = ParseJsonFloat(text, phone_keys::kTrigger, 0.0f);
    p.triggerClick = ParseJsonBool(text, phone_keys::kTriggerClick, false);
    p.grip = ParseJsonFloat(text, phone_keys::kGrip, 0.0f);
    p.menu = ParseJsonBool(text, phone_keys::kMenu, false);
    p.system = ParseJsonBool(text, phone_keys::kSystem, false);
    p.stickX = ParseJsonFloat(text, phone_keys::kStickX, 0.0f);
    p.stickY = ParseJsonFloat(text, phone_keys::kStickY, 0.0f);
    p.stickClick = ParseJsonBool(text, phone_keys::kStickClick, false);

    // Without a position the hand hangs 40 cm in front of the origin.
    p.x = 0.0f;
    p.y = 0.0f;
    p.z = -0.4f;
    if (const char *marker = std::strstr(text, phone_keys::kPosMarker))
        std::sscanf(marker, phone_keys::kPosFormat, &p.x, &p.y, &p.z);

    p.rotation = DecodeRotation(text);
    return p;
}
