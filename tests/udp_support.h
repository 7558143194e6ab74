// Loopback UDP for the end-to-end tests.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

void NetInit();

class UdpSocket {
public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    bool Bind(uint16_t port);  // on every local address, like the driver
    bool SendTo(uint16_t port, const std::string &payload);  // to 127.0.0.1
    // Waits up to timeoutMs for a datagram; -1 when none came.
    int Receive(char *buffer, int capacity, int timeoutMs);
    bool Valid() const;

private:
    intptr_t m_socket;
};

// Whether a fresh socket can bind the port right now.
bool PortFree(uint16_t port);

// Waits until something receives on the loopback port, probing with empty
// datagrams (which the driver ignores) rather than by binding the port, which
// could steal it from a listener about to bind.
bool WaitForListener(uint16_t port, int timeoutMs);

}  // namespace testing_support
