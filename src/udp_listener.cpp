// The phone listener: one thread, one UDP socket on port 9999.
#include "driver_main.h"
#include "phone_packet.h"
#include "phone_packet_keys.h"

namespace {

const uint16_t kPort = phone_keys::kPort;
const int kMaxDatagram = phone_keys::kMaxDatagram;
const uint32_t kStopWaitMs = 1000;
const int kBatch = 16;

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

// Init's start line says the thread started, not that it listens: a socket or
// port it cannot have gets a line of its own, after that one.
void CServerDriver::LogListenerFailure(bool binding, int error) {
    platform::LockGuard afterStartLine(m_startLogLock);
    const unsigned port = kPort;
    if (!binding)
        LogToFile("UDP listener could not create its socket (error %d)", error);
    else if (platform::IsAddressInUse(error))
        LogToFile("UDP listener could not bind port %u (error %d): another program may be using it", port, error);
    else
        LogToFile("UDP listener could not bind port %u (error %d)", port, error);
}

void CServerDriver::UdpListenerThread() {
    int error = 0;
    if (!platform::NetStartup(&error)) {
        LogListenerFailure(false, error);
        return;
    }
    m_netStarted.store(true);

    const platform::SocketHandle s = platform::UdpSocket();
    if (s == platform::kInvalidSocket) {
        LogListenerFailure(false, platform::LastSocketError());
        return;
    }
    {
        platform::LockGuard guard(m_socketLock);
        m_socket.store(s);
    }

    const bool bound = platform::BindAnyIPv4(s, kPort);
    if (!bound) {
        error = platform::LastSocketError();
        // A stop that closed the socket under the bind is no failure.
        if (m_running.load())
            LogListenerFailure(true, error);
    } else if (m_running.load()) {
        char buffers[kBatch][kMaxDatagram + 1];
        int lengths[kBatch];
        // Waits for one datagram, handles it, then takes whatever queued up
        // meanwhile in batches without waiting: a burst costs one system call
        // per batch, and a lone datagram is handled as soon as it arrives.
        bool wait = true;
        for (;;) {
            const int got =
                platform::ReceiveDatagrams(s, buffers[0], kMaxDatagram + 1, kMaxDatagram, kBatch, wait, lengths);
            // One by one with the stop checked in between, as if each had
            // been received on its own.
            for (int i = 0; i < got && (i == 0 || m_running.load()); ++i) {
                const int n = lengths[i];
                if (n <= 0)
                    continue;
                buffers[i][n] = '\0';
                const PhonePacket p = DecodePhonePacket(buffers[i]);
                CPhoneControllerDriver &controller = p.leftHand ? m_leftController : m_rightController;
                controller.UpdateState(p.x, p.y, p.z, p.rotation, p.trigger, p.triggerClick, p.grip, p.menu, p.system,
                                       p.stickX, p.stickY, p.stickClick);
            }
            wait = wait ? got <= 0 : got < kBatch;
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
