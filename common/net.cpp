/*
 * Sends and receives IPv4 UDP datagrams, finds out whether and by whom a port is used, and carries
 * stop requests from the system to the program, on Windows and POSIX alike. Small native helpers
 * hide the differences between the two socket interfaces. An Address holds raw sockaddr bytes,
 * which Resolve, Loopback or a receive fills in and SendTo or Connect hands back to the system.
 * Stopping rests on two flags: g_stop, which the program polls, and g_done, which tells a waiting
 * thread that the program has finished its clean-up.
 */
#include "net.h"

#include <log_paths.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>
#include <io.h>
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace net {

namespace {

#if defined(_WIN32)
// INVALID_SOCKET has all bits set, so as an intptr_t it is -1, the same mark as on POSIX.
const intptr_t kInvalid = static_cast<intptr_t>(INVALID_SOCKET);
SOCKET Native(intptr_t s) { return static_cast<SOCKET>(s); }
void MakeNonBlocking(intptr_t s) {
    u_long on = 1;
    ioctlsocket(Native(s), FIONBIO, &on);
}
void CloseNative(intptr_t s) { closesocket(Native(s)); }
std::string LastError() { return "error " + std::to_string(WSAGetLastError()); }
#else
const intptr_t kInvalid = -1;
int Native(intptr_t s) { return static_cast<int>(s); }
// The present flags are read first, because F_SETFL replaces the whole set.
void MakeNonBlocking(intptr_t s) { fcntl(Native(s), F_SETFL, fcntl(Native(s), F_GETFL) | O_NONBLOCK); }
void CloseNative(intptr_t s) { close(Native(s)); }
std::string LastError() { return std::strerror(errno); }
#endif

std::string AddressText(const sockaddr *sa) {
    // The cast below holds only for IPv4, so another family gets a placeholder text.
    if (sa->sa_family != AF_INET)
        return "?";
    const sockaddr_in *in = reinterpret_cast<const sockaddr_in *>(sa);
    char host[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, const_cast<in_addr *>(&in->sin_addr), host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
}

// A received datagram's sender, its text left for whoever needs it.
void KeepSource(const sockaddr_storage &peer, socklen_t length, Address *source) {
    static_assert(sizeof(source->storage) >= sizeof(peer), "an Address holds any sockaddr");
    // The whole storage is copied, while length says how much of it the system filled in. Clearing
    // the text drops that of an earlier sender; AddressText makes a new one from the bytes when
    // asked.
    std::memcpy(source->storage, &peer, sizeof(peer));
    source->length = static_cast<int>(length);
    source->text.clear();
}

// Set but not cleared again, so a stop request holds for the rest of the process.
std::atomic<bool> g_stop{false};

// A signal can interrupt any code, even code that holds a mutex, so the handler does no more than
// store to the atomic.
extern "C" void OnStopSignal(int) { g_stop.store(true); }

// Guards g_done; g_doneChanged wakes the thread that waits for it.
std::mutex g_doneMutex;
std::condition_variable g_doneChanged;
bool g_done = false;

#if defined(_WIN32)
// Runs on a thread of its own. For a closing window, log-off or shut-down
// the system ends the process when this returns (or after 5 s): the
// program's release datagrams must be out by then.
BOOL WINAPI OnConsoleEvent(DWORD type) {
    // These two events do not end the process once they are handled, so there is nothing to wait
    // for: the flag is enough and the program ends in its own time.
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
        g_stop.store(true);
        return TRUE;
    }
    // Half a second under the system's limit, so that this returns before the process is cut off.
    RequestStopAndWait(4500);
    return TRUE;
}
#endif

}  // namespace

bool Startup(std::string *error) {
#if defined(_WIN32)
    // A static initialiser runs once even when several threads arrive together. Later calls reuse
    // the stored result, so a failure is reported again, not retried.
    static int result = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (result != 0) {
        if (error)
            *error = "WSAStartup failed: " + std::to_string(result);
        return false;
    }
#else
    (void)error;
#endif
    return true;
}

bool Resolve(const std::string &host, uint16_t port, Address *out, std::string *error) {
    addrinfo hints = {};
    // IPv4 only, to match the AF_INET sockets made here. The lookup may block while it asks a name
    // server.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo *list = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0 || !list) {
        if (error)
            *error = "cannot resolve " + host + ": " + gai_strerror(rc);
        return false;
    }
    // Checked before the copy, and the list is freed on this path too. *out is written only after
    // this test, so a failed call leaves it as it was.
    if (list->ai_addrlen > sizeof(out->storage)) {
        freeaddrinfo(list);
        if (error)
            *error = "cannot resolve " + host + ": address too long";
        return false;
    }
    std::memcpy(out->storage, list->ai_addr, list->ai_addrlen);
    out->length = static_cast<int>(list->ai_addrlen);
    out->text = AddressText(list->ai_addr);
    freeaddrinfo(list);
    return true;
}

std::string AddressText(const Address &a) { return AddressText(reinterpret_cast<const sockaddr *>(a.storage)); }

// Filled in by hand, with address and port in network byte order, so no lookup is needed and
// nothing can fail.
Address Loopback(uint16_t port) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    Address out;
    std::memcpy(out.storage, &addr, sizeof(addr));
    out.length = static_cast<int>(sizeof(addr));
    out.text = AddressText(reinterpret_cast<const sockaddr *>(&addr));
    return out;
}

// Winsock refuses socket() before its start-up, so Startup comes first. If either fails the object
// still exists, and Valid tells.
UdpSocket::UdpSocket()
    : m_socket(Startup(nullptr) ? static_cast<intptr_t>(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)) : kInvalid) {}

UdpSocket::~UdpSocket() {
    if (Valid())
        CloseNative(m_socket);
}

bool UdpSocket::Valid() const { return m_socket != kInvalid; }

bool UdpSocket::Bind(uint16_t port, std::string *error) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    // INADDR_ANY takes datagrams on every local IPv4 address, not just loopback. The test on Valid
    // keeps bind away from a socket that was never made.
    if (Valid() && bind(Native(m_socket), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
        return true;
    if (error)
        *error = "cannot listen on UDP port " + std::to_string(port) + ": " + LastError();
    return false;
}

bool UdpSocket::SendTo(const Address &to, const std::string &payload, std::string *error) {
    const int n = static_cast<int>(sendto(Native(m_socket), payload.data(), static_cast<int>(payload.size()), 0,
                                          reinterpret_cast<const sockaddr *>(to.storage), to.length));
    // A datagram goes out whole or not at all, so any other count is a failure. Success means only
    // that the system took it, not that it arrived.
    if (n == static_cast<int>(payload.size()))
        return true;
    if (error)
        *error = "cannot send to " + to.text + ": " + LastError();
    return false;
}

void UdpSocket::SetNonBlocking() { MakeNonBlocking(m_socket); }

// Returns at once only after SetNonBlocking; otherwise it waits for a datagram. -1 stands both for
// nothing waiting and for a real error, while 0 is an empty datagram.
int UdpSocket::ReceiveNow(char *buffer, int capacity, Address *source) {
    sockaddr_storage peer = {};
    socklen_t peerLength = sizeof(peer);
    const int n = static_cast<int>(
        recvfrom(Native(m_socket), buffer, capacity, 0, reinterpret_cast<sockaddr *>(&peer), &peerLength));
    if (n < 0)
        return -1;
    KeepSource(peer, peerLength, source);
    return n;
}

// Only a request: the system may grant another size, and the result is not looked at.
void UdpSocket::SetReceiveBuffer(int bytes) {
    setsockopt(Native(m_socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes), sizeof(bytes));
}

bool UdpSocket::SendTo(const Address &to, const void *data, size_t size) {
    return sendto(Native(m_socket), static_cast<const char *>(data), static_cast<int>(size), 0,
                  reinterpret_cast<const sockaddr *>(to.storage), to.length) == static_cast<int>(size);
}

bool UdpSocket::SendTo(uint16_t loopbackPort, const std::string &payload) {
    return SendTo(Loopback(loopbackPort), payload, nullptr);
}

// For UDP this exchanges no packets. It fixes the peer for Send, limits what is received to that
// peer, and lets a port-unreachable answer show up as an error on this socket.
bool UdpSocket::Connect(const Address &to) {
    return Valid() && connect(Native(m_socket), reinterpret_cast<const sockaddr *>(to.storage), to.length) == 0;
}

bool UdpSocket::Send(const char *data, size_t size) {
    return send(Native(m_socket), data, static_cast<int>(size), 0) == static_cast<int>(size);
}

// Returns the datagram's size, which may be 0, or -1 when the time ran out or a signal came, or -2
// on failure. Only -2 sets *error; from, error and source may each be null.
int UdpSocket::Receive(char *buffer, int capacity, int timeoutMs, std::string *from, std::string *error,
                       Address *source) {
#if defined(_WIN32)
    fd_set set;
    FD_ZERO(&set);
    FD_SET(Native(m_socket), &set);
    // Seconds and microseconds: 1500 ms becomes 1 and 500000.
    timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    const int ready = select(0, &set, nullptr, nullptr, &tv);
#else
    pollfd p = {Native(m_socket), POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR)
        return -1;  // a signal: let the caller look at the stop flag
#endif
    if (ready == 0)
        return -1;
    sockaddr_storage peer = {};
    socklen_t peerLength = sizeof(peer);
    // A failed wait skips recvfrom and joins its error path, so both are reported alike.
    const int n = ready < 0 ? -1
                            : static_cast<int>(recvfrom(Native(m_socket), buffer, capacity, 0,
                                                        reinterpret_cast<sockaddr *>(&peer), &peerLength));
    if (n < 0) {
        if (error)
            *error = "cannot receive: " + LastError();
        return -2;
    }
    if (from)
        *from = AddressText(reinterpret_cast<sockaddr *>(&peer));
    if (source)
        KeepSource(peer, peerLength, source);
    return n;
}

// Binds the port for a moment and lets go when the probe is destroyed. The answer holds only for
// that moment, as another program may take the port right after.
bool UdpPortFree(uint16_t port) {
    UdpSocket probe;
    return probe.Bind(port);
}

bool WaitForListener(uint16_t port, int timeoutMs) {
    // Nobody there: the port-unreachable answer fails the receive at once. A
    // late answer (Wine, a loaded machine) must not pass for a listener, so
    // silence counts only when three probes in a row meet it.
    int silent = 0;
    // Three rounds are the least that can succeed, so timeoutMs must be above 40: with 40 only the
    // rounds at 0 and 20 run, and the result is false.
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        UdpSocket probe;
        probe.Connect(Loopback(port));
        probe.Send("", 0);
        char buffer[16];
        // A timeout and a real reply both count as silence here; only the failure code sets the
        // run back to zero.
        silent = probe.Receive(buffer, sizeof(buffer), 20) != -2 ? silent + 1 : 0;
        if (silent == 3)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

#if defined(__linux__)
namespace {

// Inodes of the UDP sockets bound to the port, from one /proc/net table ("0"
// for a socket no process can be found for).
void SocketInodes(const char *table, uint16_t port, std::set<std::string> *inodes) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // Fields are split at spaces and the inode is the tenth; a line with fewer is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos)
            continue;
        // The table shows address and port in hexadecimal, the port in host order: "0100007F:1F90"
        // is port 8080, so no htons is needed.
        if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
            inodes->insert(inode);
    }
}

// A socket bound in the IPv6 table can also take IPv4 datagrams on its port, so both tables count.
std::set<std::string> PortInodes(uint16_t port) {
    std::set<std::string> inodes;
    SocketInodes("/proc/net/udp", port, &inodes);
    SocketInodes("/proc/net/udp6", port, &inodes);
    return inodes;
}

}  // namespace

// Reads the tables instead of binding, so the check never occupies the port itself.
bool UdpPortHeld(uint16_t port) { return !PortInodes(port).empty(); }

// Links sockets to processes in two steps: the port gives inodes, and each process's open
// descriptors are searched for them. An empty result means that no holder could be named, not that
// the port is free.
std::string UdpPortHolders(uint16_t port) {
    std::set<std::string> inodes = PortInodes(port);
    inodes.erase("0");
    if (inodes.empty())
        return std::string();
    std::set<std::string> wanted;
    // The form in which /proc shows a socket descriptor's link, so the link text can be looked up
    // directly.
    for (const std::string &inode : inodes)
        wanted.insert("socket:[" + inode + "]");

    std::string holders;
    DIR *proc = opendir("/proc");
    if (!proc)
        return holders;
    while (dirent *entry = readdir(proc)) {
        const std::string pid = entry->d_name;
        // Only the all-digit entries of /proc are processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string fdDir = "/proc/" + pid + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        if (!fds)
            continue;  // another user's process
        bool holds = false;
        while (dirent *fd = readdir(fds)) {
            char target[64];
            // readlink adds no terminator, so one byte is kept back for it. The entries "." and
            // ".." are no links and fail here.
            const ssize_t n = readlink((fdDir + "/" + fd->d_name).c_str(), target, sizeof(target) - 1);
            if (n > 0) {
                target[n] = '\0';
                holds = holds || wanted.count(target) != 0;
            }
        }
        closedir(fds);
        if (!holds)
            continue;
        std::string comm;
        std::ifstream commFile("/proc/" + pid + "/comm");
        std::getline(commFile, comm);
        // Gives a list such as "name (pid 12), other (pid 34)", with "?" when the name cannot be
        // read, for instance because the process has just ended.
        holders += (holders.empty() ? "" : ", ") + (comm.empty() ? std::string("?") : comm) + " (pid " + pid + ")";
    }
    closedir(proc);
    return holders;
}
#else
#if defined(_WIN32)
bool UdpPortHeld(uint16_t port) {
    const ULONG families[] = {AF_INET, AF_INET6};
    for (ULONG family : families) {
        DWORD size = 0;
        std::vector<unsigned char> buffer;
        DWORD rc = ERROR_INSUFFICIENT_BUFFER;
        // The first call, with size 0, only learns the size needed. The table can grow before the
        // next call, so it is asked again, four times at most.
        for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
            buffer.resize(size ? size : 1);
            rc = GetExtendedUdpTable(buffer.data(), &size, FALSE, family, UDP_TABLE_BASIC, 0);
        }
        if (rc != NO_ERROR)
            continue;
        // The table keeps ports in network byte order, so the wanted one is turned once: 8080,
        // 0x1F90, becomes 0x901F. The casts below keep the low 16 bits, where the port is.
        const u_short wanted = htons(port);
        if (family == AF_INET) {
            const auto *table = reinterpret_cast<const MIB_UDPTABLE *>(buffer.data());
            for (DWORD i = 0; i < table->dwNumEntries; ++i)
                if (static_cast<u_short>(table->table[i].dwLocalPort) == wanted)
                    return true;
        } else {
            const auto *table = reinterpret_cast<const MIB_UDP6TABLE *>(buffer.data());
            for (DWORD i = 0; i < table->dwNumEntries; ++i)
                if (static_cast<u_short>(table->table[i].dwLocalPort) == wanted)
                    return true;
        }
    }
    return false;
}
#else
// Neither table is read on these systems, so a trial bind gives the answer.
bool UdpPortHeld(uint16_t port) { return !UdpPortFree(port); }
#endif
std::string UdpPortHolders(uint16_t) { return std::string(); }
#endif

bool StdoutIsTerminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

void EnableTerminalEscapes() {
#if defined(_WIN32)
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails when output goes to a file or pipe, and then nothing is changed. The
    // new bit is added to the present mode so that the other settings stay.
    if (GetConsoleMode(out, &mode))
        SetConsoleMode(out, mode | 0x0004 /* ENABLE_VIRTUAL_TERMINAL_PROCESSING */);
#endif
}

void InstallStopHandler() {
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    std::signal(SIGHUP, OnStopSignal);
#endif
}

bool StopRequested() { return g_stop.load(); }

// The program calls this once its clean-up is done. The flag is set under the mutex, so a waiter
// cannot miss it between its test and its sleep, and it stays set, so later waits return at once.
void StopDone() {
    std::lock_guard<std::mutex> lock(g_doneMutex);
    g_done = true;
    g_doneChanged.notify_all();
}

// Call it from a thread other than the one that will call StopDone, or the wait can only time out.
// False means that the time ran out first.
bool RequestStopAndWait(int timeoutMs) {
    g_stop.store(true);
    std::unique_lock<std::mutex> lock(g_doneMutex);
    return g_doneChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return g_done; });
}

// The list ends with a null pointer, which is where a loop over it stops; the array is static, so
// the pointer stays valid.
const char *const *DriverLogPaths() {
    static const char *const kPaths[] = {log_paths::kSystem, log_paths::kLocal, nullptr};
    return kPaths;
}

}  // namespace net
