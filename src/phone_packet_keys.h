// The phone datagram's member names and list markers, shared by the decoder
// and by the tools that write datagrams.
#pragma once

namespace phone_keys {

// Quoted keys, searched for as written.
constexpr const char kTrigger[] = "\"trigger\"";
constexpr const char kTriggerClick[] = "\"triggerClick\"";
constexpr const char kGrip[] = "\"grip\"";
constexpr const char kMenu[] = "\"menu\"";
constexpr const char kSystem[] = "\"system\"";
constexpr const char kStickX[] = "\"stickX\"";
constexpr const char kStickY[] = "\"stickY\"";
constexpr const char kStickClick[] = "\"stickClick\"";

// Markers and the scan formats that read from them.
constexpr const char kLeftHand[] = "\"hand\":\"left\"";
constexpr const char kPosMarker[] = "\"pos\":[";
constexpr const char kPosFormat[] = "\"pos\":[%f,%f,%f]";
constexpr const char kQuatMarker[] = "\"quat\":[";
constexpr const char kQuatFormat[] = "\"quat\":[%f,%f,%f,%f]";
constexpr const char kRotMarker[] = "\"rot\":[";
constexpr const char kRotFormat[] = "\"rot\":[%f,%f,%f]";

const unsigned short kPort = 9999;
const int kMaxDatagram = 2047;

}  // namespace phone_keys
