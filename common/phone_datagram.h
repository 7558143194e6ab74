// The phone's datagram written from values, and the phone's Euler angles
// read back from a rotation; shared by zolvik-phone, zolvik-host and tests.
#pragma once

#include <string>

namespace phone {

struct State {
    bool left = false;
    float trigger = 0.0f;
    bool triggerClick = false;
    float grip = 0.0f;
    bool menu = false;
    bool system = false;
    float stickX = 0.0f;
    float stickY = 0.0f;
    bool stickClick = false;
    // The decoder's defaults, so a datagram means the same with or without them.
    float pos[3] = {0.0f, 0.0f, -0.4f};
    bool euler = false;  // write "rot" (degrees) instead of "quat"
    float quat[4] = {0.0f, 0.0f, 0.0f, 1.0f};  // x, y, z, w as on the wire
    float angles[3] = {0.0f, 0.0f, 0.0f};
};

// Every member, in the phone's order, numbers with a '.' whatever the locale.
std::string BuildDatagram(const State &s);

// The shortest decimal text that reads back as exactly this float.
std::string FormatFloat(float value);

// The phone's angles (a0 about X, a1 about Z, a2 about Y, applied as
// qY(a2)·qX(a0)·qZ(a1)) of a rotation, in degrees. The quaternion need not be
// unit length; a zero one gives zeros.
void EulerDegreesFromQuaternion(double w, double x, double y, double z, double out[3]);

}  // namespace phone
