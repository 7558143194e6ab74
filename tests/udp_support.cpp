/*
 * Wraps IPv4 UDP sockets for tests on Windows and POSIX, and finds out whether a port is taken or
 * being listened on. Sockets are kept as intptr_t, so one class serves both platforms' handle
 * types. Sending goes to loopback, while binding covers every local address. The listener probe
 * works by sending and watching for a refusal, so it never binds the port it asks about.
 */
#include "udp_support.h"

#include <chrono>
#include <thread>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace testing_support {

namespace {

#if defined(_WIN32)
const intptr_t kInvalid = static_cast<intptr_t>(INVALID_SOCKET);
void CloseIt(intptr_t s) { closesocket(static_cast<SOCKET>(s)); }
#else
const intptr_t kInvalid = -1;
void CloseIt(intptr_t s) { close(static_cast<int>(s)); }
#endif

sockaddr_in Address(uint32_t host, uint16_t port) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(host);
    addr.sin_port = htons(port);
    return addr;
}

}  // namespace

void NetInit() {
#if defined(_WIN32)
    // Winsock refuses socket calls until WSAStartup has run, so both the socket constructor and
    // the listener probe come through here first; the flag keeps it to one startup.
    static bool done = false;
    if (!done) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        done = true;
    }
#endif
}

UdpSocket::UdpSocket() {
    NetInit();
    m_socket = static_cast<intptr_t>(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
}

UdpSocket::~UdpSocket() {
    if (m_socket != kInvalid)
        CloseIt(m_socket);
}

bool UdpSocket::Valid() const { return m_socket != kInvalid; }

bool UdpSocket::Bind(uint16_t port) {
    sockaddr_in addr = Address(INADDR_ANY, port);
    return bind(static_cast<int>(m_socket), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
}

bool UdpSocket::SendTo(uint16_t port, const std::string &payload) {
    sockaddr_in addr = Address(INADDR_LOOPBACK, port);
    const int n = static_cast<int>(sendto(static_cast<int>(m_socket), payload.data(), static_cast<int>(payload.size()), 0,
                                          reinterpret_cast<sockaddr *>(&addr), sizeof(addr)));
    // An empty payload succeeds with 0 == 0, while a failed send gives -1 and never matches a
    // size.
    return n == static_cast<int>(payload.size());
}

int UdpSocket::Receive(char *buffer, int capacity, int timeoutMs) {
#if defined(_WIN32)
    fd_set set;
    FD_ZERO(&set);
    FD_SET(static_cast<SOCKET>(m_socket), &set);
    // Split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (select(0, &set, nullptr, nullptr, &tv) != 1)
        return -1;
#else
    pollfd p = {static_cast<int>(m_socket), POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
        return -1;
#endif
    // An empty datagram returns 0, which differs from the -1 of a timeout or a failed receive.
    return static_cast<int>(recv(static_cast<int>(m_socket), buffer, capacity, 0));
}

bool WaitForListener(uint16_t port, int timeoutMs) {
    NetInit();
    // Counts rounds of 20 ms rather than measured time: a timeout of 100 allows at most five
    // probes, and 0 or less allows none.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        intptr_t s = static_cast<intptr_t>(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
        sockaddr_in addr = Address(INADDR_LOOPBACK, port);
        // Connecting a UDP socket sends nothing; it ties the socket to this peer, which is what
        // lets the system report the port-unreachable answer on it.
        connect(static_cast<int>(s), reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
        send(static_cast<int>(s), "", 0, 0);
        // Nobody there: the port-unreachable answer fails the receive at once.
        char buffer[16];
        bool refused;
#if defined(_WIN32)
        fd_set set;
        FD_ZERO(&set);
        FD_SET(static_cast<SOCKET>(s), &set);
        timeval tv = {0, 20000};
        refused = select(0, &set, nullptr, nullptr, &tv) == 1 && recv(static_cast<SOCKET>(s), buffer, 16, 0) < 0;
#else
        pollfd p = {static_cast<int>(s), POLLIN, 0};
        refused = poll(&p, 1, 20) == 1 && recv(static_cast<int>(s), buffer, 16, 0) < 0;
#endif
        CloseIt(s);
        // Silence for 20 ms counts as a listener, since one that ignores empty datagrams sends
        // nothing back; only a failed receive means refused.
        if (!refused)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool PortFree(uint16_t port) {
    UdpSocket probe;
    // The probe's destructor closes the socket on return, so the port isn't kept.
    return probe.Bind(port);
}

}  // namespace testing_support
