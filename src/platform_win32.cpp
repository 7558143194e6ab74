// Windows side of the platform layer.
#include "platform.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <clocale>
#include <cstring>
#include <locale.h>
#include <new>

namespace platform {

uint32_t SystemTickCount() { return static_cast<uint32_t>(GetTickCount()); }

static_assert(sizeof(SRWLOCK) <= 64, "mutex storage");

Mutex::Mutex() { new (m_storage) SRWLOCK(SRWLOCK_INIT); }
// An SRWLOCK owns no system resource, so there is nothing to destroy.
Mutex::~Mutex() {}
void Mutex::Lock() { AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK *>(m_storage)); }
void Mutex::Unlock() { ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK *>(m_storage)); }

// The CRT's locale is per process unless a thread asks for its own; switch
// this thread alone, and only when the separator is not a full stop already.
namespace {

struct SavedLocale {
    int mode;
    char name[128];
};
static_assert(sizeof(SavedLocale) <= 136, "saved locale storage");

}  // namespace

// m_previous is set only once the switch is complete, so after either early return the destructor
// leaves the locale alone.
ScopedCNumericLocale::ScopedCNumericLocale() : m_previous(nullptr) {
    const lconv *conv = localeconv();
    if (conv && conv->decimal_point && std::strcmp(conv->decimal_point, ".") == 0)
        return;
    SavedLocale *saved = reinterpret_cast<SavedLocale *>(m_saved);
    // Has to come before the setlocale call that selects "C", which would otherwise change the
    // locale for the whole process. The mode returned here is the earlier one, kept for the
    // destructor.
    saved->mode = _configthreadlocale(_ENABLE_PER_THREAD_LOCALE);
    const char *name = setlocale(LC_NUMERIC, nullptr);
    // A name of up to 127 characters fits with its terminator. A longer one could not be restored
    // later, so the earlier mode is put back and nothing is switched.
    if (!name || std::strlen(name) >= sizeof(saved->name)) {
        _configthreadlocale(saved->mode);
        return;
    }
    // Copied because the next setlocale call may overwrite the string that name points to.
    std::strcpy(saved->name, name);
    setlocale(LC_NUMERIC, "C");
    m_previous = saved;
}

ScopedCNumericLocale::~ScopedCNumericLocale() {
    if (!m_previous)
        return;
    SavedLocale *saved = static_cast<SavedLocale *>(m_previous);
    // The name goes back while the thread still has its own locale; with the mode restored first,
    // this call could change the whole process.
    setlocale(LC_NUMERIC, saved->name);
    _configthreadlocale(saved->mode);
}

const SocketHandle kInvalidSocket = static_cast<SocketHandle>(INVALID_SOCKET);

bool NetStartup(int *error) {
    WSADATA data;
    // WSAStartup returns its error: WSAGetLastError needs a started stack.
    const int rc = WSAStartup(MAKEWORD(2, 2), &data);
    *error = rc;
    return rc == 0;
}

void NetCleanup() { WSACleanup(); }
int LastSocketError() { return WSAGetLastError(); }
bool IsAddressInUse(int error) { return error == WSAEADDRINUSE; }

SocketHandle UdpSocket() {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET)
        return kInvalidSocket;
    // Programs the host process starts must not inherit the port.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    const int bytes = kReceiveBufferBytes;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&bytes), sizeof(bytes));
    return static_cast<SocketHandle>(s);
}

bool BindAnyIPv4(SocketHandle s, uint16_t port) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // Network byte order: port 9999 is 0x270F and is stored as the bytes 27 0F.
    addr.sin_port = htons(port);
    return bind(static_cast<SOCKET>(s), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
}

int ReceiveDatagrams(SocketHandle s, char *slots, int, int capacity, int count, bool wait, int *lengths) {
    // No batch receive here: one blocking receive at a time.
    if (!wait || count < 1)
        return -1;
    // A longer datagram fails with WSAEMSGSIZE and is dropped whole.
    const int n = recv(static_cast<SOCKET>(s), slots, capacity, 0);
    lengths[0] = n == SOCKET_ERROR ? -1 : n;
    return 1;
}

void WakeReceiver(SocketHandle s) { shutdown(static_cast<SOCKET>(s), SD_BOTH); }
void CloseSocket(SocketHandle s) { closesocket(static_cast<SOCKET>(s)); }
bool CloseWakesReceiver() { return true; }

namespace {

struct ThreadStart {
    ThreadFunction fn;
    void *arg;
};
ThreadStart g_threadStart;

DWORD WINAPI ThreadTrampoline(LPVOID p) {
    ThreadStart *start = static_cast<ThreadStart *>(p);
    return start->fn(start->arg);
}

}  // namespace

ThreadHandle StartThread(ThreadFunction fn, void *arg) {
    // Both fields are filled before the thread exists, so it can read them at once. The slot is
    // shared, so another start must wait until the previous thread has read its function and
    // argument.
    g_threadStart.fn = fn;
    g_threadStart.arg = arg;
    return CreateThread(nullptr, 0, ThreadTrampoline, &g_threadStart, 0, nullptr);
}

bool JoinThread(ThreadHandle t, uint32_t timeoutMs) {
    // A timeout and a failed wait both count as not ended. Closing the handle does not stop the
    // thread; it only gives up this means of waiting for it.
    const bool ended = WaitForSingleObject(static_cast<HANDLE>(t), timeoutMs) == WAIT_OBJECT_0;
    CloseHandle(static_cast<HANDLE>(t));
    return ended;
}

void PinLibrary() {
    HMODULE self;
    // The first flag makes the second argument an address inside this library instead of a name.
    // The pin flag keeps the library loaded until the process ends, however often it is freed.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&PinLibrary), &self);
}

}  // namespace platform
