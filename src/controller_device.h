// One hand's controller as the runtime sees it.
#pragma once

#include <openvr_driver.h>

#include <atomic>
#include <cstdint>

#include "platform.h"

class CPhoneControllerDriver final : public vr::ITrackedDeviceServerDriver {
public:
    explicit CPhoneControllerDriver(bool isRight);

    vr::EVRInitError Activate(uint32_t unObjectId) override;
    void Deactivate() override;
    void EnterStandby() override;
    void *GetComponent(const char *pchComponentNameAndVersion) override;
    void DebugRequest(const char *pchRequest, char *pchResponseBuffer, uint32_t unResponseBufferSize) override;
    vr::DriverPose_t GetPose() override;

    // Applies one decoded packet for this hand (listener thread).
    void UpdateState(float x, float y, float z, const vr::HmdQuaternion_t &rotation, float trigger, bool triggerClick,
                     float grip, bool menu, bool system, float stickX, float stickY, bool stickClick);

    // The frame's two steps, on the runtime's thread; both do nothing while
    // the controller is not activated.
    void ReleaseSystemByFrame();
    void PublishPoseByFrame();

    uint32_t DeviceIndex() const { return m_deviceIndex.load(std::memory_order_acquire); }
    const char *HandName() const { return m_isRight ? "Right" : "Left"; }

    enum Input {
        kTriggerValue,
        kTriggerClick,
        kGripValue,
        kGripClick,
        kMenuClick,
        kSystemClick,
        kTrackpadX,
        kTrackpadY,
        kTrackpadClick,
        kTrackpadTouch,
        kJoystickX,
        kJoystickY,
        kJoystickClick,
        kJoystickTouch,
        kInputCount
    };

private:
    void CreateComponents(vr::IVRDriverInput *input, vr::PropertyContainerHandle_t container);
    void PublishPose(uint32_t index);
    void PublishPose(vr::IVRServerDriverHost *host, uint32_t index);

    const bool m_isRight;
    std::atomic<uint32_t> m_deviceIndex;
    vr::DriverPose_t m_pose;
    bool m_systemHeld;
    uint32_t m_systemReleaseTime;
    uint32_t m_systemNextPressTime;
    bool m_systemEverPressed;  // before the first press there is no next-press time to wait for
    vr::VRInputComponentHandle_t m_inputs[kInputCount];

    // Held across every change and the sends that follow it, so the host sees
    // them in the order they happened and nothing once Deactivate returns.
    platform::Mutex m_sendLock;
    // Guards only the pose record; never held during a host call, so GetPose
    // stays callable from inside one.
    platform::Mutex m_poseLock;
};
