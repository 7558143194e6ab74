// The platform bits the tools, tests and benchmarks need: UDP, name lookup,
// who holds a port, the terminal, and stopping on Ctrl-C. Windows and POSIX differ only in net.cpp.
#pragma once

#include <cstddef>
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

// 127.0.0.1:port.
Address Loopback(uint16_t port);

// "1.2.3.4:5678" for an address whose text was not made (one a receive filled).
std::string AddressText(const Address &a);

// The one UDP socket wrapper outside the driver: tools, tests and benchmarks.
class UdpSocket {
public:
    UdpSocket();  // starts the socket library first where that is needed
    ~UdpSocket();
    UdpSocket(const UdpSocket &) = delete;
    UdpSocket &operator=(const UdpSocket &) = delete;

    bool Valid() const;
    bool Bind(uint16_t port, std::string *error = nullptr);  // INADDR_ANY, as the driver does
    // Room for a burst queued behind a slow reader; the system may give less.
    void SetReceiveBuffer(int bytes);
    // For draining what is queued without waiting: ReceiveNow on a
    // non-blocking socket returns -1 at once when nothing is there (or on an
    // error), else as Receive.
    void SetNonBlocking();
    int ReceiveNow(char *buffer, int capacity, Address *source);
    bool SendTo(const Address &to, const std::string &payload, std::string *error = nullptr);
    bool SendTo(const Address &to, const void *data, size_t size);
    bool SendTo(uint16_t loopbackPort, const std::string &payload);
    // A fixed peer: Send then costs no address per datagram (benchmarks).
    bool Connect(const Address &to);
    bool Send(const char *data, size_t size);
    // Waits up to timeoutMs. Returns the datagram's length (0 for an empty
    // one), -1 when none came in time, -2 on an error (*error says which;
    // on a connected socket, also a refusal from a closed port).
    // source, when given, gets the sender's address without its text.
    int Receive(char *buffer, int capacity, int timeoutMs, std::string *from = nullptr, std::string *error = nullptr,
                Address *source = nullptr);

private:
    intptr_t m_socket;
};

// Whether a fresh socket could bind the UDP port on every address right now.
bool UdpPortFree(uint16_t port);
// Waits until something receives on the loopback port, probing with empty
// datagrams (which the driver ignores) rather than by binding the port, which
// could steal it from a listener about to bind. Only for a port known to be
// the driver's: whatever holds it gets the probes.
bool WaitForListener(uint16_t port, int timeoutMs);
// Whether some socket holds the UDP port on this PC, looked up in the system's
// socket table without binding it (a probe bind could take the port from a
// runtime that is starting).
bool UdpPortHeld(uint16_t port);
// "name (pid N)" for each process holding the UDP port, comma-separated;
// empty when the platform cannot tell.
std::string UdpPortHolders(uint16_t port);

bool StdoutIsTerminal();
// Lets ANSI cursor sequences work on consoles that need asking.
void EnableTerminalEscapes();

// Every way a program is asked to end sets a flag instead of ending it, so
// the tools can shut down in order (the bridge releases held buttons):
// Ctrl-C, SIGTERM and a closed terminal (SIGHUP); on Windows, Ctrl-C,
// Ctrl-Break, and the console window closing, log-off and shut-down.
void InstallStopHandler();
bool StopRequested();
// Called once the program has done what it does on stopping. A closing
// Windows console ends the process as soon as its handler returns, so the
// handler waits for this (RequestStopAndWait).
void StopDone();
// What the handler for a closing console does: sets the flag, then waits up
// to timeoutMs for StopDone(). True when it came in time.
bool RequestStopAndWait(int timeoutMs);

// The debug log's locations, in the order the driver tries them; ends in null.
const char *const *DriverLogPaths();

}  // namespace net
