// The phone listener: one thread, one UDP socket on port 9999.
#include "driver_main.h"
#include "phone_packet.h"
#include "phone_packet_keys.h"

namespace {

const uint16_t kPort = phone_keys::kPort;
const int kMaxDatagram = phone_keys::kMaxDatagram;
const uint32_t kStopWaitMs = 1000;

}  // namespace

void CServerDriver::StartListener() {
    m_running.store(true);
    m_listenerThread = platform::StartThread(&CServerDriver::ThreadEntry, this);
}

void CServerDriver::StopListener() {
    m_running.store(false);
    {
        platform::LockGuard guard(m_socketLock);
        const platform::SocketHandle s = m_socket.load();
        if (s != platform::kInvalidSocket) {
            // Where closing does not wake a blocked receive, shutting down does;
            // the thread then closes the socket itself on its way out.
            if (platform::CloseWakesReceiver())
                platform::CloseSocket(s);
            else
                platform::WakeReceiver(s);
            m_socket.store(platform::kInvalidSocket);
        }
    }
    if (m_listenerThread) {
        const bool ended = platform::JoinThread(m_listenerThread, kStopWaitMs);
        m_listenerThread = nullptr;
        // A thread still inside a host call must not find its code unmapped.
        if (!ended)
            platform::PinLibrary();
    }
    // Only balance our own start-up: the host process shares the count.
    if (m_netStarted.exchange(false))
        platform::NetCleanup();
}

unsigned CServerDriver::ThreadEntry(void *param) {
    static_cast<CServerDriver *>(param)->UdpListenerThread();
    return 0;
}

void CServerDriver::UdpListenerThread() {
    if (!platform::NetStartup())
        return;
    m_netStarted.store(true);

    const platform::SocketHandle s = platform::UdpSocket();
    if (s == platform::kInvalidSocket)
        return;
    {
        platform::LockGuard guard(m_socketLock);
        m_socket.store(s);
    }

    if (platform::BindAnyIPv4(s, kPort) && m_running.load()) {
        char buffer[kMaxDatagram + 1];
        for (;;) {
            const int n = platform::ReceiveDatagram(s, buffer, kMaxDatagram);
            if (n > 0) {
                buffer[n] = '\0';
                const PhonePacket p = DecodePhonePacket(buffer);
                CPhoneControllerDriver &controller = p.leftHand ? m_leftController : m_rightController;
                controller.UpdateState(p.x, p.y, p.z, p.rotation, p.trigger, p.triggerClick, p.grip, p.menu, p.system,
                                       p.stickX, p.stickY, p.stickClick);
            }
            if (!m_running.load())
                break;
        }
    }

    bool stillOurs;
    {
        platform::LockGuard guard(m_socketLock);
        stillOurs = m_socket.load() == s;
        if (stillOurs)
            m_socket.store(platform::kInvalidSocket);
    }
    if (stillOurs || !platform::CloseWakesReceiver())
        platform::CloseSocket(s);
}
