// From sendto on loopback to the simulated host receiving the matching pose,
// set against a bare blocking receiver on another port that only timestamps
// what it gets: the floor any listener pays. Then a burst, unpaced, to both.
//
//   latency [--blocks N] [--per-block N] [--pace-us N] [--burst N] [--rounds N] [--pin 0|1]
//           [--rcvbuf BYTES] [--out DIR]
//
// With --pin 1 (the default on two or more processors) the sender runs on
// processor 0 and both receivers on processor 1. The bare receiver's socket
// gets the receive buffer the driver's has; --rcvbuf sets both instead (the
// driver's found by its port), to try what another size would change.
#include <cerrno>
#include <cstring>
#include <memory>

#include "bench_support.h"

using bench::NowNs;

namespace {

const int kFirstId = 1000;  // ids travel as the position's x, clear of the probe's 0

// Receive times by datagram id, written by whichever thread receives.
struct Arrivals {
    // The run being measured owns ids first to first + count - 1, and id first + i lands in at[i].
    // Until the first Reset, count is 0, so every id is turned away.
    std::atomic<int> first{0};
    std::atomic<int> count{0};
    std::unique_ptr<std::atomic<int64_t>[]> at;
    // Raised last in Arrived, with release order, so a thread that sees the new count also sees
    // the times stored before it.
    std::atomic<uint64_t> matched{0};
    std::atomic<int64_t> last{0};
    // Counts right-hand poses whatever their id, so WaitReady can watch it before a window of ids
    // is open.
    std::atomic<uint64_t> rightPoses{0};

    // The capacity has to cover the largest n given to Reset, since Arrived checks an index
    // against count alone. The slots get their first defined use in Reset.
    explicit Arrivals(int capacity) : at(new std::atomic<int64_t>[capacity]) {}

    // The sending thread calls this before a run. Slots go back to 0 because PacedBlock reads 0 as
    // "never arrived".
    void Reset(int firstId, int n) {
        for (int i = 0; i < n; ++i)
            at[i].store(0);
        matched.store(0);
        last.store(0);
        first.store(firstId);
        count.store(n);
    }

    // Turns an id into a slot and drops what lies outside the window. With first 2000 and count
    // 1000, id 2005 fills slot 5, while the probe's 0 gives -2000 and is ignored, as is a
    // straggler of an earlier block.
    void Arrived(long id, int64_t ns) {
        const long i = id - first.load(std::memory_order_relaxed);
        if (i < 0 || i >= count.load(std::memory_order_relaxed))
            return;
        at[i].store(ns, std::memory_order_relaxed);
        last.store(ns, std::memory_order_relaxed);
        matched.fetch_add(1, std::memory_order_release);
    }
};

// "pos" must stay the first key: the bare receiver reads the id from byte 8, right after the
// bracket, without decoding. The returned length leaves out the terminating zero.
int Format(char *out, size_t size, int id) {
    return std::snprintf(out, size,
                         "{\"pos\":[%d,1.0,-0.3],\"hand\":\"right\",\"trigger\":0.8,\"grip\":0.1,\"system\":false,"
                         "\"stickX\":0.0,\"stickY\":0.0,\"quat\":[0,0,0,1]}",
                         id);
}

// The driver's socket is in this process: the one bound to its port.
int DriverSocket() {
    // Starts above the three standard streams. Descriptors that are closed or not sockets make
    // getsockname fail and are passed over. It reports the local end, so a sender merely connected
    // to the driver's port does not match.
    for (int fd = 3; fd < 1024; ++fd) {
        sockaddr_in a = {};
        socklen_t len = sizeof a;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0 && a.sin_family == AF_INET &&
            ntohs(a.sin_port) == bench::kDriverPort)
            return fd;
    }
    bench::Die("cannot find the driver's socket");
}

// Gives the size as the kernel reports it, or 0 if the query fails.
int ReceiveBuffer(int fd) {
    int bytes = 0;
    socklen_t len = sizeof bytes;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &len);
    return bytes;
}

// A blocking receiver that timestamps each datagram and reads its id.
class BareReceiver {
public:
    // A negative cpu leaves the thread unpinned. The socket is bound before the thread starts, so
    // datagrams sent as soon as the constructor returns wait in the buffer even if the thread is
    // not yet in recv.
    BareReceiver(Arrivals &arrivals, int cpu, int rcvbuf) : m_arrivals(arrivals), m_fd(socket(AF_INET, SOCK_DGRAM, 0)) {
        const sockaddr_in a = bench::Loopback(bench::kBarePort);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0 ||
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0)
            bench::Die("cannot set up the bare receiver's socket");
        // The thread pins itself (0 means the caller), which leaves the constructing thread's own
        // placement alone.
        m_thread = std::thread([this, cpu] {
            if (cpu >= 0 && !bench::Pin(0, cpu))
                bench::Die("cannot pin the bare receiver");
            Run();
        });
    }
    ~BareReceiver() {
        // The shutdown wakes the blocked recv so that Run returns. The close waits for the join,
        // or the descriptor number could be reused while the thread still receives on it.
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }

    int ReceiveBufferSize() const { return ReceiveBuffer(m_fd); }

private:
    void Run() {
        char buffer[2048];
        for (;;) {
            // One byte is held back for the terminator that atol needs.
            const ssize_t n = recv(m_fd, buffer, sizeof buffer - 1, 0);
            // After the destructor's shutdown recv yields 0 and the thread ends. Only an
            // interrupted call is retried.
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                return;
            }
            // Taken before the id is parsed, so parsing does not count as latency.
            const int64_t t = NowNs();
            buffer[n] = '\0';
            m_arrivals.Arrived(std::atol(buffer + 8), t);  // after {"pos":[
        }
    }

    Arrivals &m_arrivals;
    int m_fd;
    std::thread m_thread;
};

struct Options {
    int blocks = 20, perBlock = 1000, paceUs = 50, burst = 200000, rounds = 3;
    // hardware_concurrency may return 0 when the number is unknown, which also leaves pinning off.
    bool pin = std::thread::hardware_concurrency() >= 2;
    // 0 means the bare receiver copies the driver's size.
    int rcvbuf = 0;
    std::string out;
};

// One paced block; fills lat (microseconds) with what arrived.
void PacedBlock(bench::Sender &sender, Arrivals &arrivals, int firstId, const Options &o, std::vector<double> &lat,
                size_t &lost) {
    // The window must be open before the first send, or early arrivals would be dropped as
    // unknown.
    arrivals.Reset(firstId, o.perBlock);
    std::vector<int64_t> sent(o.perBlock);
    char text[512];
    // One millisecond of lead, so the first datagram is formatted well before it is due.
    const int64_t start = NowNs() + 1000000;
    for (int i = 0; i < o.perBlock; ++i) {
        const int n = Format(text, sizeof text, firstId + i);
        // Due times count from the start and not from the previous send, so one late send does not
        // shift the rest: at 50 us, datagram 3 is due 150000 ns in. The cast comes first because
        // the product can outgrow an int.
        const int64_t due = start + static_cast<int64_t>(i) * o.paceUs * 1000;
        // Spins, since a sleep can overrun by more than the gap between two datagrams.
        while (NowNs() < due) {
        }
        // Read before Send, so the cost of the send call is part of the latency.
        sent[i] = NowNs();
        sender.Send(text, static_cast<size_t>(n));
    }
    // Returns as soon as all have arrived. When some are lost, it gives up after 200 ms without a
    // new arrival.
    bench::WaitQuiet([&] { return arrivals.matched.load() >= static_cast<uint64_t>(o.perBlock); },
                     [&] { return arrivals.matched.load(); }, 200);
    for (int i = 0; i < o.perBlock; ++i) {
        const int64_t got = arrivals.at[i].load(std::memory_order_acquire);
        if (got)
            lat.push_back((got - sent[i]) / 1000.0);
        else
            ++lost;
    }
}

struct BurstResult {
    uint64_t handled;
    double perSecond;
    double seconds;
};

// Sends n datagrams as fast as the socket takes them, so what the receiver cannot keep up with
// overflows its buffer and shows up as lost.
BurstResult Burst(bench::Sender &sender, Arrivals &arrivals, int firstId, int n) {
    arrivals.Reset(firstId, n);
    char text[512];
    const int64_t start = NowNs();
    for (int i = 0; i < n; ++i) {
        const int len = Format(text, sizeof text, firstId + i);
        sender.Send(text, static_cast<size_t>(len));
    }
    bench::WaitQuiet([&] { return arrivals.matched.load() >= static_cast<uint64_t>(n); },
                     [&] { return arrivals.matched.load(); }, 300);
    BurstResult r;
    r.handled = arrivals.matched.load();
    // Measured to the last arrival, which keeps the quiet wait out of the rate. With no arrivals
    // last is still 0, the difference is negative and the rate becomes 0.
    r.seconds = (arrivals.last.load() - start) / 1e9;
    r.perSecond = r.seconds > 0 ? r.handled / r.seconds : 0;
    return r;
}

// Takes the samples by value, so sorting leaves the caller's order alone.
void WriteSorted(const std::string &path, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f)
        bench::Die("cannot write " + path);
    for (double x : v)
        std::fprintf(f, "%.3f\n", x);
    std::fclose(f);
}

Options Parse(int argc, char **argv) {
    Options o;
    // Options come in pairs of name and value. atoi turns text that is no number into 0, which the
    // check below rejects for the five counts.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const char *v = argv[i + 1];
        if (k == "--blocks")
            o.blocks = std::atoi(v);
        else if (k == "--per-block")
            o.perBlock = std::atoi(v);
        else if (k == "--pace-us")
            o.paceUs = std::atoi(v);
        else if (k == "--burst")
            o.burst = std::atoi(v);
        else if (k == "--rounds")
            o.rounds = std::atoi(v);
        else if (k == "--rcvbuf")
            o.rcvbuf = std::atoi(v);
        else if (k == "--pin")
            o.pin = std::atoi(v) != 0;
        else if (k == "--out")
            o.out = v;
        else
            bench::Die("unknown option " + k);
    }
    if (o.blocks < 1 || o.perBlock < 1 || o.paceUs < 1 || o.burst < 1 || o.rounds < 1)
        bench::Die("counts must be positive");
    return o;
}

}  // namespace

int main(int argc, char **argv) {
    const Options o = Parse(argc, argv);
    // One set of slots serves paced blocks and bursts, so it is sized for the larger.
    const int capacity = std::max(o.perBlock, o.burst);
    // Declared before the driver and the bare receiver, and so destroyed after them: their threads
    // write here.
    Arrivals driverArrivals(capacity), bareArrivals(capacity);

    bench::LoadedDriver driver;
    // Only the right controller's poses matter; the observer does no more than that.
    Arrivals *watched = &driverArrivals;
    driver.host.SetObserver([watched](const simhost::Event &e) {
        if (e.kind != simhost::Event::kPoseUpdated || e.deviceIndex != 1)
            return;
        watched->rightPoses.fetch_add(1, std::memory_order_relaxed);
        // The latency subtracts NowNs from this time, so the host's clock and the steady clock
        // must share an epoch.
        watched->Arrived(static_cast<long>(e.pose.vecPosition[0]), bench::Ns(e.time));
    });
    driver.Load();
    const std::set<std::string> before = bench::Tasks();
    driver.Init();
    // Has to follow Init, which starts the listener. A new thread inherits its creator's
    // processors, so the bare receiver made below begins on processor 0 and moves itself to 1.
    if (o.pin && (!bench::Pin(0, 0) || !bench::Pin(std::atoi(bench::NewTask(before, bench::Tasks()).c_str()), 1)))
        bench::Die("cannot pin the sender or the listener");
    driver.RegisterAndActivate();
    driver.WaitReady(driverArrivals.rightPoses);
    const int driverSocket = DriverSocket();
    if (o.rcvbuf > 0 && setsockopt(driverSocket, SOL_SOCKET, SO_RCVBUF, &o.rcvbuf, sizeof o.rcvbuf) != 0)
        bench::Die("cannot set the driver's receive buffer");
    // Linux reports twice what was set (its bookkeeping share): set half of it.
    BareReceiver bare(bareArrivals, o.pin ? 1 : -1, o.rcvbuf > 0 ? o.rcvbuf : ReceiveBuffer(driverSocket) / 2);
    std::printf("receive buffers as reported: driver %d bytes, bare receiver %d bytes\n", ReceiveBuffer(driverSocket),
                bare.ReceiveBufferSize());
    std::printf("threads %s\n\n", o.pin ? "pinned: sender on processor 0, receivers on processor 1"
                                        : "not pinned: placed by the scheduler");
    bench::Sender toDriver(bench::kDriverPort), toBare(bench::kBarePort);

    // Latency: blocks alternate, so both see the same machine conditions.
    std::vector<double> driverLat, bareLat;
    size_t driverLost = 0, bareLost = 0;
    for (int b = 0; b < o.blocks; ++b) {
        // With the defaults, block 3 starts at 1000 + 3 * 1000 = 4000. Both receivers can use the
        // same ids because each has its own Arrivals.
        const int firstId = kFirstId + b * o.perBlock;
        PacedBlock(toDriver, driverArrivals, firstId, o, driverLat, driverLost);
        PacedBlock(toBare, bareArrivals, firstId, o, bareLat, bareLost);
    }
    const bench::Summary d = bench::Summarize(driverLat), r = bench::Summarize(bareLat);
    std::printf("latency, %d datagrams each, one per %d us, %d blocks of %d alternating (microseconds)\n",
                o.blocks * o.perBlock, o.paceUs, o.blocks, o.perBlock);
    std::printf("%-16s %8s %8s %8s %8s %6s\n", "receiver", "count", "p50", "p99", "max", "lost");
    std::printf("%-16s %8zu %8.1f %8.1f %8.1f %6zu\n", "driver", d.count, d.p50, d.p99, d.max, driverLost);
    std::printf("%-16s %8zu %8.1f %8.1f %8.1f %6zu\n", "bare receiver", r.count, r.p50, r.p99, r.max, bareLost);
    std::printf("p50 ratio driver/bare: %.3f (goal <= 1.15); p99 ratio %.3f\n\n", d.p50 / r.p50, d.p99 / r.p99);
    if (!o.out.empty()) {
        WriteSorted(o.out + "/latency_driver_us.txt", driverLat);
        WriteSorted(o.out + "/latency_bare_us.txt", bareLat);
    }

    std::printf("burst, %d datagrams unpaced per round\n", o.burst);
    std::printf("%-6s %-16s %10s %8s %8s %12s\n", "round", "receiver", "handled", "lost", "lost %", "handled/s");
    for (int round = 1; round <= o.rounds; ++round) {
        // Lies above all the paced ids, and each round has its own range: by default round 1
        // starts at 1000 + 20000 + 200000 = 221000.
        const int firstId = kFirstId + o.blocks * o.perBlock + round * o.burst;
        const BurstResult a = Burst(toDriver, driverArrivals, firstId, o.burst);
        const BurstResult c = Burst(toBare, bareArrivals, firstId, o.burst);
        for (const auto &row : {std::make_pair("driver", a), std::make_pair("bare receiver", c)}) {
            const uint64_t lost = o.burst - row.second.handled;
            std::printf("%-6d %-16s %10llu %8llu %7.2f%% %12.0f\n", round, row.first,
                        static_cast<unsigned long long>(row.second.handled), static_cast<unsigned long long>(lost),
                        100.0 * lost / o.burst, row.second.perSecond);
        }
    }
    std::printf("(goal: driver loses under 2%%)\n");

    // The listener calls the observer, so it is stopped before the observer is taken away.
    driver.running.Stop();
    driver.host.SetObserver(nullptr);
    return 0;
}
