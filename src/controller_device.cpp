/*
 * Presents one hand's controller to the runtime. Activate stores the device index, writes the
 * properties and creates the input components; after that UpdateState turns each packet into a
 * pose and input updates, and two per-frame methods end the system-button pulse and repeat the
 * last pose. An invalid index makes these updates do nothing, before Activate as well as after
 * Deactivate. m_sendLock keeps activation, packets, frames and deactivation apart, while
 * m_poseLock guards only the stored pose and is taken inside it.
 */
#include "controller_device.h"

#include <cmath>

#include "driver_main.h"

namespace {

// Both spans run from the moment of the press: the click is held for at least the first, and
// another press is accepted only after the second.
const uint32_t kSystemPulseMs = 90;
const uint32_t kSystemRepeatMs = 650;
// The thresholds are compared with a strict greater-than, so a value equal to one does not count
// as a click or touch.
const float kTriggerClickThreshold = 0.3f;
const float kGripClickThreshold = 0.45f;
const float kStickTouchThreshold = 0.05f;
const float kMinHeight = 0.5f;
const float kHeightRaise = 1.15f;

// The accessor caches the interface on first use; after a re-Init that first
// use can come from either thread, so it is taken under one lock.
platform::Mutex g_inputAccessorLock;

// The lock covers the lookup alone. Calls made through the returned pointer run outside it, so the
// two hands do not hold each other up.
vr::IVRDriverInput *DriverInput() {
    platform::LockGuard guard(g_inputAccessorLock);
    return vr::VRDriverInput();
}

// A host without the input interface would otherwise crash the server.
void SendScalar(vr::IVRDriverInput *input, vr::VRInputComponentHandle_t handle, float value) {
    if (input)
        input->UpdateScalarComponent(handle, value, 0.0);
}

void SendBoolean(vr::IVRDriverInput *input, vr::VRInputComponentHandle_t handle, bool value) {
    if (input)
        input->UpdateBooleanComponent(handle, value, 0.0);
}

// Wrap-safe deadline test: measures the time since the deadline was set
// (deadline - span) instead of comparing raw tick values, so a pulse that
// straddles the 32-bit wrap ends on time and the next one is not refused.
bool TimeReached(uint32_t now, uint32_t deadline, uint32_t span) { return now - (deadline - span) >= span; }

// The order is w, x, y, z, so this is no rotation.
const vr::HmdQuaternion_t kIdentity = {1.0, 0.0, 0.0, 0.0};

// Gives a usable pose before the first packet: 0.2 m to the hand's own side, 1.15 m up and 0.45 m
// forward, as negative z points ahead in OpenVR. It is marked valid and connected, so the
// controller can be shown straight after activation.
vr::DriverPose_t DefaultPose(bool isRight) {
    vr::DriverPose_t pose = {};
    pose.poseTimeOffset = 0.0;
    // Zero-initialisation leaves all-zero quaternions, which are not rotations, so the two frame
    // transforms and the rotation each need the identity.
    pose.qWorldFromDriverRotation = kIdentity;
    pose.qDriverFromHeadRotation = kIdentity;
    pose.vecPosition[0] = isRight ? 0.2 : -0.2;
    pose.vecPosition[1] = 1.15;
    pose.vecPosition[2] = -0.45;
    pose.qRotation = kIdentity;
    pose.result = vr::TrackingResult_Running_OK;
    pose.poseIsValid = true;
    pose.willDriftInYaw = false;
    pose.shouldApplyHeadModel = false;
    pose.deviceIsConnected = true;
    return pose;
}

}  // namespace

CPhoneControllerDriver::CPhoneControllerDriver(bool isRight)
    : m_isRight(isRight),
      m_deviceIndex(vr::k_unTrackedDeviceIndexInvalid),
      m_pose(DefaultPose(isRight)),
      m_systemHeld(false),
      m_systemReleaseTime(0),
      m_systemNextPressTime(0),
      m_systemEverPressed(false),
      m_inputs() {}

// The send lock is held to the end, so a packet that sees the new index finds the component
// handles already created. Without it, UpdateState could send through empty handles.
vr::EVRInitError CPhoneControllerDriver::Activate(uint32_t unObjectId) {
    platform::LockGuard send(m_sendLock);
    m_deviceIndex.store(unObjectId, std::memory_order_release);
    LogToFile("CPhoneControllerDriver::Activate called for %s (id: %u)", HandName(), unObjectId);

    // The set-up lets a host without properties through; skip them rather than crash.
    vr::PropertyContainerHandle_t container = vr::k_ulInvalidPropertyContainer;
    if (vr::VRPropertiesRaw()) {
        vr::CVRPropertyHelpers *props = vr::VRProperties();
        container = props->TrackedDeviceToPropertyContainer(unObjectId);
        props->SetStringProperty(container, vr::Prop_TrackingSystemName_String, "zolvik");
        props->SetStringProperty(container, vr::Prop_ModelNumber_String, "Zolvik Controller");
        props->SetStringProperty(container, vr::Prop_SerialNumber_String, m_isRight ? "Zolvik_Right" : "Zolvik_Left");
        props->SetStringProperty(container, vr::Prop_RenderModelName_String, "vr_controller_vive_1_5");
        props->SetStringProperty(container, vr::Prop_ManufacturerName_String, "Zolvik");
        props->SetStringProperty(container, vr::Prop_ControllerType_String, "vive_controller");
        props->SetInt32Property(container, vr::Prop_ControllerRoleHint_Int32,
                                m_isRight ? vr::TrackedControllerRole_RightHand : vr::TrackedControllerRole_LeftHand);
        props->SetBoolProperty(container, vr::Prop_DeviceIsWireless_Bool, true);
        props->SetBoolProperty(container, vr::Prop_DeviceCanPowerOff_Bool, false);
        props->SetBoolProperty(container, vr::Prop_DeviceIsCharging_Bool, false);
        props->SetBoolProperty(container, vr::Prop_DeviceProvidesBatteryStatus_Bool, false);
        // The runtime replaces the name in braces with that driver's resources folder, so the path
        // does not depend on where the driver is installed.
        props->SetStringProperty(container, vr::Prop_InputProfilePath_String,
                                 "{zolvik_controller}/input/controller_profile.json");
    }

    vr::IVRDriverInput *input = DriverInput();
    if (input)
        CreateComponents(input, container);
    // Sends the stored pose at once, so the host does not have to wait for a packet to place the
    // device.
    PublishPose(unObjectId);
    return vr::VRInitError_None;
}

// Each handle goes into the m_inputs slot that UpdateState later sends through, so path and slot
// must stay paired. One-sided scalars run from 0 to 1, two-sided ones from -1 to 1. A second
// activation overwrites the slots with new handles.
void CPhoneControllerDriver::CreateComponents(vr::IVRDriverInput *input, vr::PropertyContainerHandle_t container) {
    const vr::EVRScalarType absolute = vr::VRScalarType_Absolute;
    const vr::EVRScalarUnits oneSided = vr::VRScalarUnits_NormalizedOneSided;
    const vr::EVRScalarUnits twoSided = vr::VRScalarUnits_NormalizedTwoSided;
    input->CreateScalarComponent(container, "/input/trigger/value", &m_inputs[kTriggerValue], absolute, oneSided);
    input->CreateBooleanComponent(container, "/input/trigger/click", &m_inputs[kTriggerClick]);
    input->CreateScalarComponent(container, "/input/grip/value", &m_inputs[kGripValue], absolute, oneSided);
    input->CreateBooleanComponent(container, "/input/grip/click", &m_inputs[kGripClick]);
    input->CreateBooleanComponent(container, "/input/application_menu/click", &m_inputs[kMenuClick]);
    input->CreateBooleanComponent(container, "/input/system/click", &m_inputs[kSystemClick]);
    input->CreateScalarComponent(container, "/input/trackpad/x", &m_inputs[kTrackpadX], absolute, twoSided);
    input->CreateScalarComponent(container, "/input/trackpad/y", &m_inputs[kTrackpadY], absolute, twoSided);
    input->CreateBooleanComponent(container, "/input/trackpad/click", &m_inputs[kTrackpadClick]);
    input->CreateBooleanComponent(container, "/input/trackpad/touch", &m_inputs[kTrackpadTouch]);
    input->CreateScalarComponent(container, "/input/joystick/x", &m_inputs[kJoystickX], absolute, twoSided);
    input->CreateScalarComponent(container, "/input/joystick/y", &m_inputs[kJoystickY], absolute, twoSided);
    input->CreateBooleanComponent(container, "/input/joystick/click", &m_inputs[kJoystickClick]);
    input->CreateBooleanComponent(container, "/input/joystick/touch", &m_inputs[kJoystickTouch]);
}

void CPhoneControllerDriver::Deactivate() {
    // Taking the send lock waits out a packet being applied right now.
    platform::LockGuard send(m_sendLock);
    // The system-button state is kept. A pulse cut off here is still marked as held, and
    // ReleaseSystemByFrame ends it after the next Activate.
    m_deviceIndex.store(vr::k_unTrackedDeviceIndexInvalid, std::memory_order_release);
}

void CPhoneControllerDriver::EnterStandby() {}

void *CPhoneControllerDriver::GetComponent(const char *) { return nullptr; }

void CPhoneControllerDriver::DebugRequest(const char *, char *, uint32_t) {}

// Takes only the pose lock, so the host can ask for the pose while a packet or an activation holds
// the send lock.
vr::DriverPose_t CPhoneControllerDriver::GetPose() {
    platform::LockGuard guard(m_poseLock);
    return m_pose;
}

void CPhoneControllerDriver::PublishPose(uint32_t index) { PublishPose(vr::VRServerDriverHost(), index); }

void CPhoneControllerDriver::PublishPose(vr::IVRServerDriverHost *host, uint32_t index) {
    // Works on a copy, so the pose lock is free again before the host is called and a host that
    // answers with GetPose does not block.
    vr::DriverPose_t pose = GetPose();
    host->TrackedDevicePoseUpdated(index, pose, sizeof(vr::DriverPose_t));
}

void CPhoneControllerDriver::UpdateState(float x, float y, float z, const vr::HmdQuaternion_t &rotation, float trigger,
                                         bool triggerClick, float grip, bool menu, bool system, float stickX,
                                         float stickY, bool stickClick) {
    platform::LockGuard send(m_sendLock);
    const uint32_t index = m_deviceIndex.load(std::memory_order_acquire);
    if (index == vr::k_unTrackedDeviceIndexInvalid)
        return;
    // Both interfaces up front: should a host call outlast Cleanup's wait,
    // the rest of this packet still reaches the host rather than a context
    // Cleanup has cleared.
    vr::IVRServerDriverHost *host = vr::VRServerDriverHost();
    vr::IVRDriverInput *input = DriverInput();

    // Low positions are lifted as a whole: 0.4 becomes 1.55, while 0.5 stays as it is.
    if (y < kMinHeight)
        y = y + kHeightRaise;
    {
        platform::LockGuard guard(m_poseLock);
        m_pose.vecPosition[0] = x;
        m_pose.vecPosition[1] = y;
        m_pose.vecPosition[2] = z;
        m_pose.qRotation = rotation;
    }
    PublishPose(host, index);

    // Past the threshold the trigger is reported as fully pulled: 0.31 goes out as 1.0 with a
    // click, 0.3 goes out as 0.3 without one. A click flag gives 1.0 even when the analog value is
    // 0.
    if (triggerClick || trigger > kTriggerClickThreshold) {
        SendScalar(input, m_inputs[kTriggerValue], 1.0f);
        SendBoolean(input, m_inputs[kTriggerClick], true);
    } else {
        SendScalar(input, m_inputs[kTriggerValue], trigger);
        SendBoolean(input, m_inputs[kTriggerClick], false);
    }
    SendScalar(input, m_inputs[kGripValue], grip);
    // Unlike the trigger, the grip keeps its analog value when it clicks.
    SendBoolean(input, m_inputs[kGripClick], grip > kGripClickThreshold);
    SendBoolean(input, m_inputs[kMenuClick], menu);

    const uint32_t now = platform::TickCount();
    // A button held down gives repeated pulses: pressed at 0, released by a frame from 90 on,
    // pressed again by the first packet at 650 or later. The first press skips the time test
    // because no deadline exists yet; with the initial 0, a tick count within 650 of the 32-bit
    // wrap would be refused.
    if (system && !m_systemHeld && (!m_systemEverPressed || TimeReached(now, m_systemNextPressTime, kSystemRepeatMs))) {
        m_systemEverPressed = true;
        m_systemHeld = true;
        // The sum may wrap, and TimeReached allows for it. A press at 4294967290 gives the
        // deadline 84; at tick 50 the elapsed time is 56, so the click stays down, and at 84 it is
        // 90 and the click ends.
        m_systemReleaseTime = now + kSystemPulseMs;
        m_systemNextPressTime = now + kSystemRepeatMs;
        SendBoolean(input, m_inputs[kSystemClick], true);
        LogToFile("System click PRESSED for %s hand", HandName());
    } else if (!system && m_systemHeld && TimeReached(now, m_systemReleaseTime, kSystemPulseMs)) {
        // Reached only once the pulse has run its span. Packets with the button up that come
        // earlier change nothing, so a short tap still gives a full-length click.
        m_systemHeld = false;
        SendBoolean(input, m_inputs[kSystemClick], false);
        LogToFile("System click RELEASED by packet for %s hand", HandName());
    }

    // A click counts as a touch too, since a stick pressed at its centre has both axes near zero.
    const bool touch =
        std::fabs(stickX) > kStickTouchThreshold || std::fabs(stickY) > kStickTouchThreshold || stickClick;
    // The one stick feeds both trackpad and joystick, so a binding for either of them works.
    SendScalar(input, m_inputs[kTrackpadX], stickX);
    SendScalar(input, m_inputs[kTrackpadY], stickY);
    SendBoolean(input, m_inputs[kTrackpadClick], stickClick);
    SendBoolean(input, m_inputs[kTrackpadTouch], touch);
    SendScalar(input, m_inputs[kJoystickX], stickX);
    SendScalar(input, m_inputs[kJoystickY], stickY);
    SendBoolean(input, m_inputs[kJoystickClick], stickClick);
    SendBoolean(input, m_inputs[kJoystickTouch], touch);
}

// Ends the pulse when no packet does: the button may still be down, or packets may have stopped.
// UpdateState clears the same flag under the same lock, so each press gets a single release.
void CPhoneControllerDriver::ReleaseSystemByFrame() {
    platform::LockGuard send(m_sendLock);
    if (m_deviceIndex.load(std::memory_order_acquire) == vr::k_unTrackedDeviceIndexInvalid || !m_systemHeld)
        return;
    if (!TimeReached(platform::TickCount(), m_systemReleaseTime, kSystemPulseMs))
        return;
    m_systemHeld = false;
    SendBoolean(DriverInput(), m_inputs[kSystemClick], false);
    LogToFile("Auto-released System click for %s hand", HandName());
}

// Repeats the last stored pose, so the host keeps getting updates between packets. Holding the
// send lock keeps Deactivate from finishing between the index test and the host call.
void CPhoneControllerDriver::PublishPoseByFrame() {
    platform::LockGuard send(m_sendLock);
    const uint32_t index = m_deviceIndex.load(std::memory_order_acquire);
    if (index != vr::k_unTrackedDeviceIndexInvalid)
        PublishPose(index);
}
