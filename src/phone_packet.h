// The phone's datagram, decoded.
#pragma once

#include <openvr_driver.h>

struct PhonePacket {
    bool leftHand;
    float trigger;
    bool triggerClick;
    float grip;
    bool menu;
    bool system;
    float stickX;
    float stickY;
    bool stickClick;
    float x, y, z;
    vr::HmdQuaternion_t rotation;
};

// Decodes one zero-terminated payload. Never fails: anything absent or
// malformed takes its default.
PhonePacket DecodePhonePacket(const char *text);
