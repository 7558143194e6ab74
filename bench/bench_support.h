// Shared by the programs that measure the built driver library: loading it
// through the simulated host, loopback sockets, clocks and percentiles.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "phone_packet_keys.h"
#include "running_driver.h"

namespace bench {

const uint16_t kDriverPort = phone_keys::kPort;
const uint16_t kBarePort = 19998;

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline int64_t Ns(simhost::Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

[[noreturn]] inline void Die(const std::string &why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

// The process's thread ids; the one Init adds is the listener.
inline std::set<std::string> Tasks() {
    std::set<std::string> out;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

inline std::string NewTask(const std::set<std::string> &before, const std::set<std::string> &after) {
    for (const std::string &t : after)
        if (!before.count(t))
            return t;
    Die("cannot find the listener thread");
}

// Pins a thread (0: the calling one) to one processor. Without it a
// loopback sender that never sleeps tends to draw the receiver it wakes onto
// its own processor, and the two then share one.
inline bool Pin(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(tid, sizeof set, &set) == 0;
}

inline pid_t OwnTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A loopback sender, connected: Send needs no address per datagram.
class Sender : public net::UdpSocket {
public:
    explicit Sender(uint16_t port) {
        if (!Connect(net::Loopback(port)))
            Die("cannot make a sender socket");
    }
};

// Waits until `done` holds or `ms` pass without progress in `progress`.
template <typename Done, typename Progress>
void WaitQuiet(Done done, Progress progress, int ms) {
    auto last = progress();
    auto since = std::chrono::steady_clock::now();
    while (!done()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto now = progress();
        if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(ms)) {
            return;
        }
    }
}

// The built library, run step by step as the runtime runs it, without
// records (the observer counts instead); any failure ends the program.
class LoadedDriver {
public:
    simhost::SimHost host;
    simhost::RunningDriver running{host};

    LoadedDriver() { host.SetRecording(false); }

    void Load() {
        std::string error;
        if (!running.Load(ZOLVIK_DRIVER_PATH, &error))
            Die(error);
        if (!running.Provider())
            Die("no provider");
    }

    void Init() {
        if (running.Init() != vr::VRInitError_None)
            Die("Init failed");
    }

    // Waits until a datagram moves the (activated) right controller: the
    // listener is then in its receive loop. `poses` counts its pose updates.
    void WaitReady(const std::atomic<uint64_t> &poses) {
        Sender probe(kDriverPort);
        const uint64_t before = poses.load();
        for (int i = 0; i < 2000 && poses.load() == before; ++i) {
            probe.Send("{}", 2);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (poses.load() == before)
            Die("the listener never answered");
    }

    // Right 1, left 2.
    void RegisterAndActivate() {
        running.RunFrame();
        if (host.IndexOf("Zolvik_Right") != 1 || host.IndexOf("Zolvik_Left") != 2)
            Die("activation failed");
    }
};

struct Summary {
    size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;  // microseconds
};

inline Summary Summarize(std::vector<double> us) {
    Summary s;
    s.count = us.size();
    if (us.empty())
        return s;
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * (us.size() - 1) + 0.5))]; };
    s.p50 = at(0.50);
    s.p99 = at(0.99);
    s.max = us.back();
    return s;
}

}  // namespace bench
