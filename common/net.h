// The platform bits both tools need: UDP, name lookup, who holds a port,
// the terminal, and stopping on Ctrl-C. Windows and POSIX differ only in net.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace net {

// Once per process; false (with *error) when the socket library is unusable.
bool Startup(std::string *error);

struct Address {
    unsigned char storage[128] = {};  // a sockaddr of the family the lookup gave
    int length = 0;
    std::string text;  // "1.2.3.4:5678"
};

// IPv4 address of a name or dotted quad; the driver only listens on IPv4.
bool Resolve(const std::string &host, uint16_t port, Address *out, std::string *error);

class UdpSocket {
public:
    UdpSocket();
    ~UdpSocket();
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    bool Valid() const;
    bool BindAny(uint16_t port, std::string *error);  // INADDR_ANY, as the driver does
    bool SendTo(const Address &to, const std::string &payload, std::string *error);
    // Waits up to timeoutMs. Returns the datagram's length (0 for an empty
    // one), -1 when none came in time, -2 on an error (*error says which).
    int Receive(char *buffer, int capacity, int timeoutMs, std::string *from, std::string *error);

private:
    intptr_t m_socket;
};

// Whether a fresh socket could bind the UDP port on every address right now.
bool UdpPortFree(uint16_t port);
// "name (pid N)" for each process holding the UDP port, comma-separated;
// empty when the platform cannot tell.
std::string UdpPortHolders(uint16_t port);

bool StdoutIsTerminal();
// Lets ANSI cursor sequences work on consoles that need asking.
void EnableTerminalEscapes();

// Ctrl-C and SIGTERM set a flag instead of ending the process, so the tools
// can shut down in order.
void InstallStopHandler();
bool StopRequested();

// The debug log's locations, in the order the driver tries them.
const char *const *DriverLogPaths();

}  // namespace net
