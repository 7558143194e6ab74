// POSIX side of the platform layer (Linux).
#include "platform.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <locale.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>

namespace platform {

namespace {

locale_t CLocale() {
    // glibc hands out its static "C" locale object here: no allocation.
    static locale_t s_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return s_locale;
}

uint64_t MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

struct ThreadStart {
    ThreadFunction fn;
    void *arg;
};

void *ThreadTrampoline(void *p) {
    ThreadStart *start = static_cast<ThreadStart *>(p);
    start->fn(start->arg);
    return nullptr;
}

// The driver runs one listener at a time; a fixed slot avoids allocating.
ThreadStart g_threadStart;

}  // namespace

uint32_t SystemTickCount() { return static_cast<uint32_t>(MonotonicMs()); }

static_assert(sizeof(pthread_mutex_t) <= 64, "mutex storage");

Mutex::Mutex() { new (m_storage) pthread_mutex_t(PTHREAD_MUTEX_INITIALIZER); }
// Statically initialised mutexes need no destroy; leaving it out also keeps
// unload from touching a lock a stuck, abandoned listener may still hold.
Mutex::~Mutex() {}
void Mutex::Lock() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t *>(m_storage)); }
void Mutex::Unlock() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t *>(m_storage)); }

ScopedCNumericLocale::ScopedCNumericLocale() : m_previous(nullptr) {
    (void)m_saved;  // uselocale keeps the state for us
    if (locale_t c = CLocale())
        m_previous = uselocale(c);
}

ScopedCNumericLocale::~ScopedCNumericLocale() {
    if (m_previous)
        uselocale(static_cast<locale_t>(m_previous));
}

const SocketHandle kInvalidSocket = -1;

bool NetStartup(int *) { return true; }
void NetCleanup() {}
int LastSocketError() { return errno; }
bool IsAddressInUse(int error) { return error == EADDRINUSE; }

SocketHandle UdpSocket() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (s < 0)
        return kInvalidSocket;
    int bytes = kReceiveBufferBytes;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    return static_cast<SocketHandle>(s);
}

bool BindAnyIPv4(SocketHandle s, uint16_t port) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    return bind(static_cast<int>(s), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
}

int ReceiveDatagrams(SocketHandle s, char *slots, int stride, int capacity, int count, bool wait, int *lengths) {
    const int kMaxBatch = 16;
    count = wait ? 1 : (count < kMaxBatch ? count : kMaxBatch);
    iovec iov[kMaxBatch];
    mmsghdr msgs[kMaxBatch];
    for (int i = 0; i < count; ++i) {
        iov[i].iov_base = slots + static_cast<ptrdiff_t>(i) * stride;
        iov[i].iov_len = static_cast<size_t>(capacity);
        msgs[i] = mmsghdr();
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = recvmmsg(static_cast<int>(s), msgs, static_cast<unsigned>(count), wait ? 0 : MSG_DONTWAIT, nullptr);
    for (int i = 0; i < n; ++i) {
        // A longer datagram arrives cut short; drop it whole as Windows does.
        lengths[i] = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? -1 : static_cast<int>(msgs[i].msg_len);
    }
    return n;
}

void WakeReceiver(SocketHandle s) { shutdown(static_cast<int>(s), SHUT_RDWR); }
void CloseSocket(SocketHandle s) { close(static_cast<int>(s)); }
bool CloseWakesReceiver() { return false; }

ThreadHandle StartThread(ThreadFunction fn, void *arg) {
    g_threadStart.fn = fn;
    g_threadStart.arg = arg;
    pthread_t t;
    if (pthread_create(&t, nullptr, ThreadTrampoline, &g_threadStart) != 0)
        return nullptr;
    return reinterpret_cast<ThreadHandle>(t);
}

bool JoinThread(ThreadHandle t, uint32_t timeoutMs) {
    pthread_t thread = reinterpret_cast<pthread_t>(t);
    // Short wall-clock slices bounded by the monotonic clock: a clock change
    // cannot stretch the wait, and the join returns as soon as the thread ends.
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        timespec slice;
        clock_gettime(CLOCK_REALTIME, &slice);
        slice.tv_nsec += 10 * 1000000L;
        if (slice.tv_nsec >= 1000000000L) {
            slice.tv_sec += 1;
            slice.tv_nsec -= 1000000000L;
        }
        if (pthread_timedjoin_np(thread, nullptr, &slice) == 0)
            return true;
        if (MonotonicMs() >= deadline)
            break;
    }
    pthread_detach(thread);  // it cleans up after itself when it ends
    return false;
}

void PinLibrary() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&PinLibrary), &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace platform
