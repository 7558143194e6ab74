// The debug log and the device provider.
#pragma once

#include <openvr_driver.h>

#include <atomic>

#include "controller_device.h"
#include "platform.h"

// Appends one formatted line to the debug log; failures are silent.
void LogToFile(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

class CServerDriver final : public vr::IServerTrackedDeviceProvider {
public:
    CServerDriver();

    vr::EVRInitError Init(vr::IVRDriverContext *pDriverContext) override;
    void Cleanup() override;
    const char *const *GetInterfaceVersions() override;
    void RunFrame() override;
    bool ShouldBlockStandbyMode() override;
    void EnterStandby() override;
    void LeaveStandby() override;

    CPhoneControllerDriver m_rightController;
    CPhoneControllerDriver m_leftController;
    std::atomic<bool> m_running;
    bool m_devicesAdded;
    platform::ThreadHandle m_listenerThread;
    std::atomic<platform::SocketHandle> m_socket;

    // The phone listener (udp_listener.cpp).
    void StartListener();
    void StopListener();
    static unsigned ThreadEntry(void *param);
    void UdpListenerThread();

private:
    void LogListenerFailure(bool binding, int error);

    platform::Mutex m_socketLock;  // orders the thread's and the stop's socket changes
    platform::Mutex m_startLogLock;  // held by Init until its start line is written
    std::atomic<bool> m_netStarted;  // this driver's own successful network start-up
};

extern "C" ZOLVIK_EXPORT void *HmdDriverFactory(const char *pInterfaceName, int *pReturnCode);
