// What differs between Windows and POSIX: tick counter, log location, lock,
// number locale, UDP socket and the listener thread. Nothing here allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// 32-bit milliseconds since start-up; wraps every 49.7 days.
uint32_t TickCount();

// Where the debug log is tried first, before the working directory.
const char *FirstLogPath();

// Test seams: in-process tests drive the clock and move the first log location.
// Passing null restores the real source.
void SetTickSourceForTesting(uint32_t (*source)());
void SetFirstLogPathForTesting(const char *path);

// The real tick source, one per platform file.
uint32_t SystemTickCount();

// A plain non-recursive lock, usable as a static or a member without allocation.
class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;
    void Lock();
    void Unlock();

private:
    alignas(8) unsigned char m_storage[64];
};

class LockGuard {
public:
    explicit LockGuard(Mutex &m) : m_mutex(m) { m_mutex.Lock(); }
    ~LockGuard() { m_mutex.Unlock(); }
    LockGuard(const LockGuard &) = delete;
    LockGuard &operator=(const LockGuard &) = delete;

private:
    Mutex &m_mutex;
};

// While alive, the calling thread converts and scans numbers with the "C"
// locale's rules, whatever locale the host process has set.
class ScopedCNumericLocale {
public:
    ScopedCNumericLocale();
    ~ScopedCNumericLocale();
    ScopedCNumericLocale(const ScopedCNumericLocale &) = delete;
    ScopedCNumericLocale &operator=(const ScopedCNumericLocale &) = delete;

private:
    void *m_previous;  // what to restore, or null when nothing was switched
    alignas(8) char m_saved[136];  // room for the platform's own restore state
};

// Sockets. Handles are stored as intptr_t so they fit an atomic on both platforms.
typedef intptr_t SocketHandle;
extern const SocketHandle kInvalidSocket;

// WSAStartup 2.2 on Windows, true elsewhere; on failure *error is its error number.
bool NetStartup(int *error);
void NetCleanup();  // balances a successful NetStartup
// The system's error number for this thread's last failed socket call
// (errno, or WSAGetLastError on Windows); read it before any other call.
int LastSocketError();
// True for the error a bind gets when another socket holds the port.
bool IsAddressInUse(int error);
// Asks for a receive buffer of kReceiveBufferBytes, best effort (Linux caps it
// at net.core.rmem_max): a burst then waits in the socket instead of being dropped.
SocketHandle UdpSocket();
const int kReceiveBufferBytes = 4 * 1024 * 1024;
bool BindAnyIPv4(SocketHandle s, uint16_t port);
// Receives datagrams into slots `stride` bytes apart, `capacity` bytes each;
// lengths[i] is each one's length, or -1 when it did not fit (it is then
// dropped whole). With `wait`, blocks for exactly one. Without, takes up to
// `count` already queued, in one system call where the platform can (else
// none). Returns how many slots were filled, or -1 on error or when none was
// queued.
int ReceiveDatagrams(SocketHandle s, char *slots, int stride, int capacity, int count, bool wait, int *lengths);
// Makes a receive blocked in another thread return; the socket stays open.
void WakeReceiver(SocketHandle s);
void CloseSocket(SocketHandle s);
// True where closing alone wakes a blocked receive (Windows).
bool CloseWakesReceiver();

// One thread with a bounded join.
typedef void *ThreadHandle;
typedef unsigned (*ThreadFunction)(void *arg);
ThreadHandle StartThread(ThreadFunction fn, void *arg);  // null on failure
// Waits up to timeoutMs for the thread, then releases the handle whether or
// not it has ended. True when it has.
bool JoinThread(ThreadHandle t, uint32_t timeoutMs);
// Keeps this library mapped for the life of the process (a thread outlived its wait).
void PinLibrary();

}  // namespace platform

// Marks the one symbol the driver library exports.
#if defined(ZOLVIK_EXPORT_FACTORY) && defined(_WIN32)
#define ZOLVIK_EXPORT __declspec(dllexport)
#elif defined(ZOLVIK_EXPORT_FACTORY)
#define ZOLVIK_EXPORT __attribute__((visibility("default")))
#else
#define ZOLVIK_EXPORT
#endif
