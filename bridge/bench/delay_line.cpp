// A Wi-Fi-like path for the benchmark: copies IP packets between a TUN device
// in each of two named network namespaces, each one DELAY later, dropping LOSS
// percent at random in each direction; otherwise in order. The kernel here has
// no netem, and a packet copier carries UDP as well as TCP.
//
//   delay_line --a NS1:TUN1 --b NS2:TUN2 --delay-ms 5 --loss 3 [--seed N]
//
// Prints "ready" once both devices are attached; on SIGTERM or SIGINT, what
// each direction passed and dropped, and exits 0.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string &what) {
    std::fprintf(stderr, "delay_line: %s\n", what.c_str());
    std::exit(1);
}

[[noreturn]] void DieErrno(const std::string &what) { Die(what + ": " + std::strerror(errno)); }

// Monotonic, so setting the wall clock neither holds packets back nor releases them early.
int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The device's file descriptor stays in its namespace after we go back.
int OpenTun(const std::string &side) {
    // "ns1:tun0" splits at 3 into ns1 and tun0; a missing colon or an empty half ends the program.
    const size_t colon = side.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == side.size())
        Die("expected NAMESPACE:DEVICE, got \"" + side + "\"");
    const std::string ns = side.substr(0, colon), dev = side.substr(colon + 1);
    // IFNAMSIZ counts the closing NUL. The check keeps the memcpy below in bounds, and the zeroed
    // ifreq supplies the NUL.
    if (dev.size() >= IFNAMSIZ)
        Die("device name too long: " + dev);

    // Opened before the switch, as this descriptor is the only way back.
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home < 0)
        DieErrno("/proc/self/ns/net");
    // Where "ip netns add" puts its named namespaces.
    const std::string path = "/var/run/netns/" + ns;
    const int there = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (there < 0)
        DieErrno(path);
    if (setns(there, CLONE_NEWNET) != 0)
        DieErrno("entering namespace " + ns);

    // A TUN descriptor belongs to the namespace it is opened in, so this must stand between the
    // two setns calls. Non-blocking, because main reads until EAGAIN and would otherwise hang on
    // an empty device.
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        DieErrno("/dev/net/tun");
    ifreq ifr{};
    // Without IFF_NO_PI each packet would carry a 4-byte header in front; with it, reads and
    // writes are bare IP packets.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, dev.c_str(), dev.size());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0)
        DieErrno("attaching to " + dev + " in " + ns);

    if (setns(home, CLONE_NEWNET) != 0)
        DieErrno("returning to our namespace");
    close(there);
    close(home);
    return fd;
}

// One way across. The delay is the same for every packet and the clock never runs back, so the
// queue is in due order and only its front needs looking at. A packet counts as passed when it is
// queued, not when it is written.
struct Direction {
    int from = -1, to = -1;
    const char *name = "";
    std::deque<std::pair<int64_t, std::vector<char>>> queue;  // (due, packet)
    uint64_t passed = 0, dropped = 0;
};

double Number(const char *option, const char *text) {
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an old value would look like a
    // failure.
    errno = 0;
    const double v = std::strtod(text, &end);
    // Refuses empty text (end == text), trailing characters as in "5ms", and negative numbers.
    if (errno != 0 || end == text || *end != '\0' || v < 0)
        Die(std::string("bad value for ") + option + ": " + text);
    return v;
}

void Usage() {
    std::fprintf(stderr, "usage: delay_line --a NS1:TUN1 --b NS2:TUN2 --delay-ms MS --loss PERCENT [--seed N]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char **argv) {
    std::string a, b;
    double delay_ms = 0, loss = 0;
    bool seeded = false;
    unsigned long seed = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        // Every option takes a value, so one standing last without it is a usage error. A repeated
        // option overrides the earlier one.
        if (i + 1 >= argc)
            Usage();
        const char *value = argv[++i];
        if (opt == "--a")
            a = value;
        else if (opt == "--b")
            b = value;
        else if (opt == "--delay-ms")
            delay_ms = Number("--delay-ms", value);
        else if (opt == "--loss")
            loss = Number("--loss", value);
        else if (opt == "--seed")
            seed = static_cast<unsigned long>(Number("--seed", value)), seeded = true;
        else
            Usage();
    }
    if (a.empty() || b.empty())
        Usage();
    if (loss > 100)
        Die("--loss is a percentage, at most 100");

    // Signals through a descriptor: a stop between two polls is never missed.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Unblocked, the signals would end the process by default before the counts are printed;
    // blocked, they wait to be seen on sigfd.
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0)
        DieErrno("sigprocmask");
    const int sigfd = signalfd(-1, &stop, SFD_CLOEXEC);
    if (sigfd < 0)
        DieErrno("signalfd");

    const int fa = OpenTun(a), fb = OpenTun(b);
    Direction dirs[2];
    dirs[0].from = fa, dirs[0].to = fb, dirs[0].name = "a->b";
    dirs[1].from = fb, dirs[1].to = fa, dirs[1].name = "b->a";
    // Both directions draw from this one generator, so a seed repeats the sequence of draws, while
    // which packet meets which draw depends on the order of arrival.
    std::mt19937_64 rng(seeded ? seed : std::random_device{}());
    std::uniform_real_distribution<double> percent(0.0, 100.0);
    // 5 ms becomes 5000000 ns.
    const int64_t delay_ns = static_cast<int64_t>(delay_ms * 1e6);
    std::printf("ready\n");
    // Into a pipe stdout is fully buffered, and a script waiting for "ready" would not see it
    // without this.
    std::fflush(stdout);

    // An IP packet is at most 65535 bytes, so a read never cuts one short.
    std::vector<char> buf(65536);
    for (;;) {
        int64_t now = NowNs();
        // -1 stands for nothing queued, which becomes a wait without a time limit.
        int64_t wait_ns = -1;
        for (Direction &d : dirs) {
            while (!d.queue.empty() && d.queue.front().first <= now) {
                // A write the stack refuses is a packet lost, as on the air.
                const std::vector<char> &p = d.queue.front().second;
                if (write(d.to, p.data(), p.size()) < 0 && errno != EAGAIN && errno != EINVAL && errno != EIO)
                    DieErrno(std::string("writing ") + d.name);
                // Only after the write, since p refers to the front element.
                d.queue.pop_front();
            }
            // The nearer of the two fronts decides: due in 3 ms and 1 ms, the poll sleeps 1 ms.
            if (!d.queue.empty() && (wait_ns < 0 || d.queue.front().first - now < wait_ns))
                wait_ns = d.queue.front().first - now;
        }
        pollfd fds[3] = {{fa, POLLIN, 0}, {fb, POLLIN, 0}, {sigfd, POLLIN, 0}};
        timespec timeout{wait_ns / 1000000000, wait_ns % 1000000000};
        // ppoll takes nanoseconds; poll's whole milliseconds would blur a short delay.
        if (ppoll(fds, 3, wait_ns < 0 ? nullptr : &timeout, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            DieErrno("ppoll");
        }
        // Packets still queued at a stop are not delivered.
        if (fds[2].revents)
            break;
        // The poll may have slept, and a due time based on the earlier reading would shorten the
        // delay. Packets read in this round share this one time.
        now = NowNs();
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL))
                Die(std::string("device gone on ") + dirs[i].name);
            for (;;) {
                // Each read gives exactly one packet; the loop goes on until the device is empty.
                const ssize_t n = read(dirs[i].from, buf.data(), buf.size());
                if (n < 0) {
                    if (errno == EAGAIN || errno == EINTR)
                        break;
                    DieErrno(std::string("reading ") + dirs[i].name);
                }
                // Draws lie in [0, 100): at 3, a draw of 2.9 drops the packet and 3.0 keeps it; at
                // 100 every packet goes.
                if (loss > 0 && percent(rng) < loss) {
                    ++dirs[i].dropped;
                    continue;
                }
                ++dirs[i].passed;
                // Copies just the n bytes read, as buf is used again for the next packet.
                dirs[i].queue.emplace_back(now + delay_ns, std::vector<char>(buf.begin(), buf.begin() + n));
            }
        }
    }
    for (const Direction &d : dirs)
        std::printf("%s: %llu passed, %llu dropped\n", d.name, static_cast<unsigned long long>(d.passed),
                    static_cast<unsigned long long>(d.dropped));
    return 0;
}
