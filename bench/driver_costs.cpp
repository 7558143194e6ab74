// What the built driver costs besides latency: heap allocations per datagram
// after start-up, the listener's processor time while idle, and how long
// Cleanup takes with the listener blocked in its receive.
//
//   driver_costs [--datagrams N] [--idle-seconds N] [--stops N]
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench_support.h"

// Every allocation in the process goes through these, the dlopen'ed driver's
// included (its own operator new ends in malloc too). They count only while
// counting is on.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
inline void Count() {
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

extern "C" {
void *malloc(size_t n) {
    Count();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    Count();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    Count();
    return __libc_realloc(p, n);
}
void *memalign(size_t alignment, size_t n) {
    Count();
    return __libc_memalign(alignment, n);
}
void *aligned_alloc(size_t alignment, size_t n) {
    Count();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void **out, size_t alignment, size_t n) {
    Count();
    void *p = __libc_memalign(alignment, n);
    if (!p)
        return ENOMEM;
    *out = p;
    return 0;
}
void free(void *p) { __libc_free(p); }
}

namespace {

struct Options {
    int datagrams = 10000, idleSeconds = 10, stops = 100;
};

Options Parse(int argc, char **argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (k == "--datagrams")
            o.datagrams = v;
        else if (k == "--idle-seconds")
            o.idleSeconds = v;
        else if (k == "--stops")
            o.stops = v;
        else
            bench::Die("unknown option " + k);
    }
    if (o.datagrams < 1 || o.idleSeconds < 1 || o.stops < 1)
        bench::Die("counts must be positive");
    return o;
}

// utime + stime of one thread, in clock ticks.
long long ThreadTicks(const std::string &tid) {
    std::ifstream in("/proc/self/task/" + tid + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos)
        bench::Die("cannot read the listener's times");
    std::istringstream rest(line.substr(paren + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime is 14, stime 15.
    for (int n = 3; n <= 15 && rest >> field; ++n) {
        if (n == 14)
            utime = std::atoll(field.c_str());
        if (n == 15)
            stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = Parse(argc, argv);

    // The hook must see allocations, or a zero would mean nothing.
    void *(*volatile allocate)(size_t) = &malloc;  // keeps the compiler from eliding the pair
    g_counting.store(true);
    free(allocate(16));
    g_counting.store(false);
    if (g_allocations.exchange(0) == 0)
        bench::Die("the allocation hook is not in use");

    bench::LoadedDriver driver;
    std::atomic<uint64_t> rightPoses{0}, poses{0};
    struct Counters {
        std::atomic<uint64_t> *right, *all;
    } counters{&rightPoses, &poses};
    driver.host.SetObserver([counters](const simhost::Event &e) {
        if (e.kind != simhost::Event::kPoseUpdated)
            return;
        counters.all->fetch_add(1, std::memory_order_relaxed);
        if (e.deviceIndex == 1)
            counters.right->fetch_add(1, std::memory_order_relaxed);
    });
    driver.Load();
    const std::set<std::string> before = bench::Tasks();
    driver.Init();
    const std::string listener = bench::NewTask(before, bench::Tasks());
    driver.RegisterAndActivate();
    driver.WaitReady(rightPoses);

    // Allocations: both hands, every key, system false (a press writes a log
    // line, and opening the log allocates inside the C library).
    {
        bench::Sender sender(bench::kDriverPort);
        char text[512];
        auto sendAll = [&](int n) {
            const uint64_t start = poses.load();
            for (int i = 0; i < n; ++i) {
                const int len = std::snprintf(
                    text, sizeof text,
                    "{\"hand\":\"%s\",\"trigger\":0.%d,\"triggerClick\":false,\"grip\":0.6,\"menu\":true,"
                    "\"system\":false,\"stickX\":-0.25,\"stickY\":0.5,\"stickClick\":false,\"pos\":[0.1,%d.5,-0.3],"
                    "\"%s\":[0.1,0.2,0.3,0.9]}",
                    i % 2 ? "left" : "right", i % 10, i % 3, i % 4 ? "quat" : "rot");
                sender.Send(text, static_cast<size_t>(len));
                // At most 64 in flight, so that none is lost.
                const int64_t until = bench::NowNs() + 100000000;
                while (static_cast<int64_t>(start + i + 1 - poses.load()) > 64 && bench::NowNs() < until) {
                }
            }
            bench::WaitQuiet([&] { return poses.load() >= start + n; }, [&] { return poses.load(); }, 500);
            return poses.load() - start;
        };
        sendAll(200);  // start-up: first use of every path
        g_counting.store(true);
        const uint64_t handled = sendAll(o.datagrams);
        g_counting.store(false);
        const uint64_t allocations = g_allocations.exchange(0);
        std::printf("allocations: %llu during %llu datagrams handled (%.4f per datagram; goal 0)\n",
                    static_cast<unsigned long long>(allocations), static_cast<unsigned long long>(handled),
                    handled ? static_cast<double>(allocations) / handled : 0.0);

        // For comparison, and to show the hook sees the listener thread: one
        // press, whose log line opens the debug log.
        const uint64_t start = poses.load();
        g_counting.store(true);
        sender.Send("{\"system\":true}", 15);
        bench::WaitQuiet([&] { return poses.load() > start; }, [&] { return poses.load(); }, 500);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pose comes before the log line
        g_counting.store(false);
        std::printf("allocations: %llu for one system press (the log line's fopen)\n",
                    static_cast<unsigned long long>(g_allocations.exchange(0)));
    }

    // Idle: nothing arrives; the listener should sleep in its receive.
    {
        const long long t0 = ThreadTicks(listener);
        std::this_thread::sleep_for(std::chrono::seconds(o.idleSeconds));
        const long long t1 = ThreadTicks(listener);
        std::printf("idle: listener thread %s used %lld ticks (1 tick = %.0f ms) over %d s (goal 0)\n",
                    listener.c_str(), t1 - t0, 1000.0 / sysconf(_SC_CLK_TCK), o.idleSeconds);
    }

    // Stop: Cleanup while the listener is blocked, then Init again.
    {
        std::vector<double> ms;
        for (int i = 0; i < o.stops; ++i) {
            if (i > 0) {
                driver.Init();
                driver.WaitReady(rightPoses);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // back in its receive
            const int64_t t0 = bench::NowNs();
            driver.running.Stop();
            ms.push_back((bench::NowNs() - t0) / 1e6);
        }
        const bench::Summary s = bench::Summarize(ms);  // units as given: milliseconds
        std::printf(
            "stop: Cleanup with the listener blocked, %zu cycles: p50 %.3f ms, max %.3f ms "
            "(allowance 1000 ms)\n",
            s.count, s.p50, s.max);
    }
    driver.host.SetObserver(nullptr);
    return 0;
}
