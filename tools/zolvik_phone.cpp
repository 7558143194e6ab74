// zolvik-phone: the phone's side, simulated. Writes the datagrams the phone
// app sends, replays captured sessions, and captures them.
#include <phone_packet_keys.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "files.h"
#include "net.h"
#include "phone_datagram.h"

namespace {

using Clock = std::chrono::steady_clock;

// Defaults here are plain text and must follow the code: most come from Options, but the 10
// seconds of --demo are set at the end of ParseArgs.
const char kUsage[] =
    "Usage: zolvik-phone [options]\n"
    "Sends the phone app's UDP datagrams to the driver.\n"
    "\n"
    "Where to:\n"
    "  --to HOST[:PORT]     destination (default 127.0.0.1:9999); HOST is a name or an IPv4 address\n"
    "  --print              write the datagrams to standard output instead of sending them\n"
    "\n"
    "One datagram from values (anything not given takes the driver's default):\n"
    "  --hand left|right    which controller (default right)\n"
    "  --trigger F          trigger, 0..1          --trigger-click   trigger clicked\n"
    "  --grip F             grip, 0..1\n"
    "  --menu               menu button held       --system          system button held\n"
    "  --stick X,Y          stick, -1..1 each      --stick-click     stick clicked\n"
    "  --pos X,Y,Z          position in metres (default 0,0,-0.4)\n"
    "  --quat X,Y,Z,W       rotation as a quaternion (default 0,0,0,1)\n"
    "  --euler A,B,C        rotation as the phone's Euler degrees: A about X, B about Z, C about Y\n"
    "  --rate HZ            send repeatedly, HZ times a second per hand (default 60)\n"
    "  --duration SECONDS   send repeatedly for this long (default: until Ctrl-C)\n"
    "\n"
    "Other modes:\n"
    "  --demo               both hands move for --duration (default 10) at --rate (default 60)\n"
    "  --replay FILE        send each line of FILE; a line 'MS<tab>DATAGRAM' is sent MS milliseconds\n"
    "                       after the first timestamp, other lines 1/--rate apart\n"
    "  --record PORT FILE   write every datagram arriving on UDP PORT to FILE ('-': standard output)\n"
    "                       as 'MS<tab>DATAGRAM' lines, until --duration passes or Ctrl-C\n"
    "  --help               this text\n"
    "\n"
    "With --print and several datagrams, each line carries its time as --replay reads it.\n";

// The "Given" flags exist because a value can't tell whether it was typed: --rate 60 turns a
// single send into a repeated one, while the untouched default of 60 does not.
struct Options {
    phone::State state;
    std::string host = "127.0.0.1";
    uint16_t port = phone_keys::kPort;
    bool toGiven = false;
    double rate = 60.0;
    bool rateGiven = false;
    double duration = 0.0;
    bool durationGiven = false;
    bool print = false;
    bool demo = false;
    std::string replayFile;
    bool record = false;
    uint16_t recordPort = 0;
    std::string recordFile;
    std::vector<std::string> valueFlags;  // the flags that set the datagram's values
};

// Gathers everything first and checks combinations after the loop, so the order of options on the
// command line doesn't matter: --hand left is refused with --replay whether it comes before or
// after it.
Options ParseArgs(int argc, char **argv) {
    Options o;
    // The state only records that Euler angles were given, so the quaternion needs its own mark
    // for the conflict check below.
    bool quat = false;
    cli::Parser p(argc, argv, kUsage);
    while (p.Next()) {
        const std::string &flag = p.Arg();
        // Takes the next argument from the parser, so it is called only in branches whose option
        // has a value. In a switch such as --menu it would swallow the option that follows.
        auto value = [&p] { return p.Value(); };
        auto valueFlag = [&] { o.valueFlags.push_back(flag); };
        if (flag == "--to") {
            cli::Endpoint(flag, value(), &o.host, &o.port);
            o.toGiven = true;
        } else if (flag == "--hand") {
            const std::string v = value();
            if (v != "left" && v != "right")
                cli::Fail(flag + ": '" + v + "' is neither left nor right");
            o.state.left = v == "left";
            valueFlag();
        } else if (flag == "--trigger") {
            o.state.trigger = cli::Float(flag, value());
            valueFlag();
        } else if (flag == "--trigger-click") {
            o.state.triggerClick = true;
            valueFlag();
        } else if (flag == "--grip") {
            o.state.grip = cli::Float(flag, value());
            valueFlag();
        } else if (flag == "--menu") {
            o.state.menu = true;
            valueFlag();
        } else if (flag == "--system") {
            o.state.system = true;
            valueFlag();
        } else if (flag == "--stick") {
            // The stick's axes are separate fields, so the pair is parsed into a temporary;
            // position, quaternion and angles are arrays and are filled in place.
            float xy[2];
            cli::FloatList(flag, value(), xy, 2, "X,Y");
            o.state.stickX = xy[0];
            o.state.stickY = xy[1];
            valueFlag();
        } else if (flag == "--stick-click") {
            o.state.stickClick = true;
            valueFlag();
        } else if (flag == "--pos") {
            cli::FloatList(flag, value(), o.state.pos, 3, "X,Y,Z");
            valueFlag();
        } else if (flag == "--quat") {
            cli::FloatList(flag, value(), o.state.quat, 4, "X,Y,Z,W");
            quat = true;
            valueFlag();
        } else if (flag == "--euler") {
            cli::FloatList(flag, value(), o.state.angles, 3, "A,B,C");
            o.state.euler = true;
            valueFlag();
        } else if (flag == "--rate") {
            o.rate = cli::Number(flag, value());
            if (o.rate <= 0.0 || o.rate > 10000.0)
                cli::Fail(flag + ": rate must be above 0 and at most 10000");
            o.rateGiven = true;
        } else if (flag == "--duration") {
            o.duration = cli::Number(flag, value());
            if (o.duration <= 0.0)
                cli::Fail(flag + ": duration must be above 0");
            o.durationGiven = true;
        } else if (flag == "--print") {
            o.print = true;
        } else if (flag == "--demo") {
            o.demo = true;
        } else if (flag == "--replay") {
            o.replayFile = value();
            // An empty name has to be refused, because an empty replayFile means "no replay" both
            // in the checks below and in main.
            if (o.replayFile.empty())
                cli::Fail(flag + " needs a file name");
        } else if (flag == "--record") {
            // This option takes two arguments, and the order of the two calls decides which is
            // which: port first, then file.
            o.recordPort = cli::Port(flag, value());
            o.recordFile = value();
            if (o.recordFile.empty())
                cli::Fail(flag + " needs a file name");
            o.record = true;
        } else {
            p.Unknown();
        }
    }

    if (quat && o.state.euler)
        cli::Fail("--quat and --euler cannot be used together");
    const bool replay = !o.replayFile.empty();
    // Modes are collected in a fixed order, so the message names the same pair however they were
    // typed.
    std::vector<std::string> modes;
    for (const auto &m :
         {std::make_pair(o.demo, "--demo"), std::make_pair(replay, "--replay"), std::make_pair(o.record, "--record")})
        if (m.first)
            modes.push_back(m.second);
    if (modes.size() > 1)
        cli::Fail(modes[0] + " and " + modes[1] + " cannot be used together");
    // At most one mode is left at this point; null means a datagram built from the value options.
    const char *mode = o.demo ? "--demo" : replay ? "--replay" : o.record ? "--record" : nullptr;
    // The other modes don't use the state built from these options, so a value would be silently
    // ignored. The first one typed is named in the message.
    if (mode && !o.valueFlags.empty())
        cli::Fail(o.valueFlags.front() + " cannot be used with " + mode);
    if (o.record && (o.toGiven || o.print || o.rateGiven))
        cli::Fail(std::string(o.toGiven ? "--to" : o.print ? "--print" : "--rate") + " cannot be used with --record");
    if (replay && o.durationGiven)
        cli::Fail("--duration cannot be used with --replay: the file sets the timing");
    if (o.print && o.toGiven)
        cli::Fail("--to cannot be used with --print");
    // Printing doesn't wait between datagrams, so without a duration it would pour out lines until
    // stopped. The demo has a default duration and a replay ends with its file, so both are
    // exempt.
    if (o.print && !mode && o.rateGiven && !o.durationGiven)
        cli::Fail("--print with --rate needs --duration");
    // Has to follow the checks above. durationGiven stays false, and SendDemo reads the duration
    // without looking at it.
    if (o.demo && !o.durationGiven)
        o.duration = 10.0;
    return o;
}

// Waits until the time or a stop request; false on a stop request.
bool SleepUntil(Clock::time_point when) {
    // Sleeps in slices of at most 50 ms so that Ctrl-C is noticed in long gaps: a wait of 120 ms
    // becomes about 50, 50 and 20. The stop request is tested first, so it wins even when the time
    // has already come.
    for (;;) {
        if (net::StopRequested())
            return false;
        const Clock::time_point now = Clock::now();
        if (now >= when)
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(when - now, std::chrono::milliseconds(50)));
    }
}

// Sends (or prints) datagrams at their times, measured from the first one.
class Output {
public:
    explicit Output(const Options &o) : m_print(o.print) {}

    // Must succeed before Emit is used for sending. When printing, it touches no network at all,
    // so no destination has to be resolved.
    bool Open(const Options &o) {
        if (m_print)
            return true;
        std::string error;
        // Resolve is skipped when Startup fails, so the message printed belongs to the step that
        // failed.
        if (!net::Startup(&error) || !net::Resolve(o.host, o.port, &m_to, &error)) {
            std::fprintf(stderr, "zolvik-phone: %s\n", error.c_str());
            return false;
        }
        m_socket.reset(new net::UdpSocket);
        if (!m_socket->Valid()) {
            std::fprintf(stderr, "zolvik-phone: cannot open a UDP socket\n");
            return false;
        }
        return true;
    }

    // timed: the time goes into printed lines, as --replay reads them.
    bool Emit(const std::string &payload, double atMs, bool timed) {
        // Printing is immediate: a ten-second demo comes out at once, and its timing survives only
        // in the number before the tab.
        if (m_print) {
            if (timed)
                std::printf("%lld\t", static_cast<long long>(std::llround(atMs)));
            // Written by length, not as a C string, so a zero byte inside a replayed payload
            // doesn't cut it short.
            std::fwrite(payload.data(), 1, payload.size(), stdout);
            std::fputc('\n', stdout);
            // Flushed per line so that a program reading from a pipe gets each datagram without
            // waiting for a full buffer.
            std::fflush(stdout);
            return true;
        }
        // Times are offsets from Start, so the cost of one send doesn't shift the later ones. At
        // 60 Hz the second datagram is due after 16666 microseconds, the fraction being cut off. A
        // time already past is sent at once.
        const Clock::time_point when = m_start + std::chrono::microseconds(static_cast<long long>(atMs * 1000.0));
        // A stop request returns false without setting m_failed, which is how callers end the loop
        // on Ctrl-C and still exit with 0.
        if (!SleepUntil(when))
            return false;
        std::string error;
        if (!m_socket->SendTo(m_to, payload, &error)) {
            std::fprintf(stderr, "zolvik-phone: %s\n", error.c_str());
            m_failed = true;
            return false;
        }
        return true;
    }
    // Call after Open and before the first Emit. Started earlier, the time spent resolving the
    // host name would count, and the first datagrams would leave in a burst.
    void Start() { m_start = Clock::now(); }
    bool Failed() const { return m_failed; }

private:
    bool m_print;
    net::Address m_to;
    std::unique_ptr<net::UdpSocket> m_socket;  // made after Startup, which Windows needs first
    Clock::time_point m_start;
    bool m_failed = false;
};

// The values don't change, so the datagram is built once and sent again as it is.
int SendValues(const Options &o) {
    Output out(o);
    if (!out.Open(o))
        return 1;
    const std::string datagram = phone::BuildDatagram(o.state);
    out.Start();
    // Either option asks for repetition; with neither, one datagram goes out, printed without a
    // time.
    if (!o.rateGiven && !o.durationGiven)
        return out.Emit(datagram, 0.0, false) ? 0 : 1;
    const double period = 1000.0 / o.rate;
    for (long long i = 0;; ++i) {
        // Computed from the index instead of summed, so rounding errors don't build up in a long
        // run.
        const double at = static_cast<double>(i) * period;
        // The end itself is excluded: 50 Hz for one second gives 50 datagrams, the last at 980 ms.
        if (o.durationGiven && at >= o.duration * 1000.0)
            break;
        if (!out.Emit(datagram, at, true))
            break;
    }
    return out.Failed() ? 1 : 0;
}

// One hand at time t: circles in front of the user, the trigger easing in
// and out, a squeeze of the grip now and then, the stick going round, and
// the system button held for a moment in the middle.
phone::State DemoState(bool left, double t, double duration) {
    const double tau = 6.283185307179586;
    const double side = left ? -1.0 : 1.0;
    // Half a turn per second, so a circle takes two seconds. The left hand is half a turn away,
    // which mirrors the pair: at t = 0 the right hand is at x = 0.3 and the left at x = -0.3.
    const double phase = tau * 0.5 * t + (left ? tau / 2 : 0.0);
    phone::State s;
    s.left = left;
    s.pos[0] = static_cast<float>(0.2 * side + 0.1 * std::cos(phase));
    s.pos[1] = static_cast<float>(1.1 + 0.1 * std::sin(phase));
    // Twice the phase gives two small swings in depth per circle, between -0.43 and -0.37.
    s.pos[2] = static_cast<float>(-0.4 + 0.03 * std::sin(2 * phase));
    s.euler = true;
    s.angles[0] = static_cast<float>(20.0 * std::sin(phase));  // pitch with the circle
    s.angles[1] = static_cast<float>(10.0 * side * std::cos(phase));
    s.angles[2] = static_cast<float>(15.0 * side);
    // A cosine shifted into 0..1 with a period of four seconds: the right trigger is 0 at t = 0
    // and 1 at t = 2. The left runs one radian ahead.
    s.trigger = static_cast<float>(0.5 - 0.5 * std::cos(tau * 0.25 * t + (left ? 1.0 : 0.0)));
    // Position within a three-second cycle, the left hand being half a cycle off. During the first
    // 0.8 s the grip follows half a sine wave, from 0 up to 1 at 0.4 s and back; for the rest it
    // is 0.
    const double squeeze = std::fmod(t + (left ? 1.5 : 0.0), 3.0);
    s.grip = squeeze < 0.8 ? static_cast<float>(std::sin(squeeze / 0.8 * tau / 2)) : 0.0f;
    // Held for the last 0.4 s of every four: the right hand first from 3.6 to 4.0 s, the left from
    // 1.6 to 2.0 s.
    s.menu = std::fmod(t + (left ? 2.0 : 0.0), 4.0) >= 3.6;
    // A radius of 0.8 stays inside the stick's range of -1..1. Both hands turn together, one round
    // in about 3.3 s.
    s.stickX = static_cast<float>(0.8 * std::cos(tau * 0.3 * t));
    s.stickY = static_cast<float>(0.8 * std::sin(tau * 0.3 * t));
    s.stickClick = std::fmod(t, 5.0) >= 4.7;
    // The only value that depends on the duration. With the default 10 s it is held from 5.0 to
    // 5.1 s, about six datagrams per hand at 60 Hz.
    s.system = t >= duration / 2 && t < duration / 2 + 0.1;
    return s;
}

int SendDemo(const Options &o) {
    Output out(o);
    if (!out.Open(o))
        return 1;
    if (!o.print)
        std::fprintf(stderr, "zolvik-phone: demo for %g s at %g Hz per hand (Ctrl-C stops)\n", o.duration, o.rate);
    out.Start();
    for (long long i = 0;; ++i) {
        const double t = static_cast<double>(i) / o.rate;
        if (t >= o.duration)
            break;
        // Both hands share one time, so the left is due as soon as the right has gone. If the
        // right fails or is stopped, the left isn't sent.
        if (!out.Emit(phone::BuildDatagram(DemoState(false, t, o.duration)), t * 1000.0, true) ||
            !out.Emit(phone::BuildDatagram(DemoState(true, t, o.duration)), t * 1000.0, true))
            break;
    }
    return out.Failed() ? 1 : 0;
}

// ms has meaning only when timed is true; Replay works out the time of the other lines itself.
struct ReplayLine {
    bool timed;
    double ms;
    std::string payload;
};

// "MS<tab>payload": digits, then the first tab; anything else is all payload.
ReplayLine SplitLine(const std::string &line) {
    const std::string::size_type tab = line.find('\t');
    // The first non-digit must be the tab itself: "1500<tab>abc" is timed, while "12a<tab>b" stays
    // whole, as does a line that starts with a tab. Fifteen digits fit exactly in a double.
    // Further tabs belong to the payload.
    if (tab != std::string::npos && tab > 0 && tab <= 15 && line.find_first_not_of("0123456789") == tab)
        return {true, std::strtod(line.substr(0, tab).c_str(), nullptr), line.substr(tab + 1)};
    return {false, 0.0, line};
}

// Reads and splits the whole file before the clock starts, so file access can't disturb the
// timing, and an unreadable file is reported before the network is touched.
int Replay(const Options &o) {
    std::string text, why;
    if (!files::Read(o.replayFile, &text, &why)) {
        std::fprintf(stderr, "zolvik-phone: cannot open %s: it %s\n", o.replayFile.c_str(), why.c_str());
        return 1;
    }
    std::istringstream in(text);
    std::vector<ReplayLine> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')  // written on Windows
            line.pop_back();
        // Blank lines are dropped and take up no time. A timestamp and tab with nothing after them
        // are kept, as an empty datagram.
        if (!line.empty())
            lines.push_back(SplitLine(line));
    }

    Output out(o);
    if (!out.Open(o))
        return 1;
    out.Start();
    const double period = 1000.0 / o.rate;
    bool haveFirst = false;
    double firstTs = 0.0, at = 0.0;
    for (size_t i = 0; i < lines.size(); ++i) {
        const ReplayLine &l = lines[i];
        if (l.timed) {
            if (!haveFirst)
                firstTs = l.ms, haveFirst = true;
            // Timestamps 5000 and 5040 become 0 and 40 ms. This replaces the running time, so
            // untimed lines that follow count on from here, one period each.
            at = l.ms - firstTs;
        } else if (i > 0) {
            at += period;
        }
        // Marked as timed for untimed lines too, so what --print writes can be replayed with the
        // same spacing.
        if (!out.Emit(l.payload, at, true))
            break;
    }
    if (!o.print && !out.Failed())
        std::fprintf(stderr, "zolvik-phone: replayed %zu datagrams\n", lines.size());
    return out.Failed() ? 1 : 0;
}

int Record(const Options &o) {
    std::string error;
    if (!net::Startup(&error)) {
        std::fprintf(stderr, "zolvik-phone: %s\n", error.c_str());
        return 1;
    }
    net::UdpSocket socket;
    // Bound before the file is opened: opening for writing empties an existing file, and a port
    // that is taken should not cost an earlier recording.
    if (!socket.Bind(o.recordPort, &error)) {
        std::fprintf(stderr, "zolvik-phone: %s\n", error.c_str());
        return 1;
    }
    const bool toStdout = o.recordFile == "-";
    // Binary mode keeps Windows from turning each line feed into a carriage return and line feed.
    FILE *file = toStdout ? stdout : files::Open(o.recordFile, "wb");
    if (!file) {
        std::fprintf(stderr, "zolvik-phone: cannot write %s: %s\n", o.recordFile.c_str(), std::strerror(errno));
        return 1;
    }
    if (o.durationGiven)
        std::fprintf(stderr, "zolvik-phone: recording UDP port %u for %g s\n", o.recordPort, o.duration);
    else
        std::fprintf(stderr, "zolvik-phone: recording UDP port %u until Ctrl-C\n", o.recordPort);

    const Clock::time_point start = Clock::now();
    // Without a duration this equals start, so the loop tests it only when durationGiven is set.
    const Clock::time_point end = start + std::chrono::microseconds(static_cast<long long>(o.duration * 1e6));
    Clock::time_point first;
    unsigned long long count = 0;
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut.
    std::vector<char> buffer(65536);
    int rc = 0;
    while (!net::StopRequested() && (!o.durationGiven || Clock::now() < end)) {
        std::string from;
        const int n = socket.Receive(buffer.data(), static_cast<int>(buffer.size()), 100, &from, &error);
        // -1 means nothing to write this time; going round again is what lets the loop notice
        // Ctrl-C or the end time on a quiet port. Other negative results are errors.
        if (n == -1)
            continue;
        if (n < 0) {
            std::fprintf(stderr, "zolvik-phone: %s\n", error.c_str());
            rc = 1;
            // Leaves the loop instead of returning, so the file is still closed and the count
            // reported.
            break;
        }
        // Taken before any output, so slow writing doesn't add to this datagram's own timestamp.
        const Clock::time_point now = Clock::now();
        // The first arrival becomes time 0, so the wait before it is not recorded.
        if (count == 0) {
            first = now;
            std::fprintf(stderr, "zolvik-phone: first datagram from %s\n", from.c_str());
        }
        ++count;
        std::string payload(buffer.data(), static_cast<size_t>(n));
        // A line holds one datagram: line breaks inside one cannot survive.
        if (payload.find_first_of("\r\n") != std::string::npos) {
            // Replaced one for one, so the length stays the same. Left in, a line feed would split
            // the datagram in two on replay, and a carriage return at the end would be stripped.
            std::replace(payload.begin(), payload.end(), '\n', ' ');
            std::replace(payload.begin(), payload.end(), '\r', ' ');
            std::fprintf(stderr, "zolvik-phone: datagram %llu held line breaks; written with spaces instead\n", count);
        }
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - first).count();
        std::fprintf(file, "%lld\t", ms);
        std::fwrite(payload.data(), 1, payload.size(), file);
        std::fputc('\n', file);
        // Flushed per datagram so that lines already captured survive if the process is killed.
        std::fflush(file);
    }
    // Closing can be where a write error first shows, such as a full disk, so its result counts.
    // Standard output is left open.
    if (!toStdout && std::fclose(file) != 0) {
        std::fprintf(stderr, "zolvik-phone: cannot write %s\n", o.recordFile.c_str());
        rc = 1;
    }
    std::fprintf(stderr, "zolvik-phone: recorded %llu datagrams\n", count);
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    files::Utf8Args args(argc, argv);  // file names outside the code page too
    try {
        o = ParseArgs(args.Count(), args.Values());
    } catch (const cli::UsageError &e) {
        return cli::UsageFailure("zolvik-phone", e);
    }
    // Installed before any mode starts, because each of them polls StopRequested to end early.
    net::InstallStopHandler();
    // ParseArgs lets at most one mode through, so the order of these tests doesn't matter; without
    // a mode the value options are sent.
    if (o.record)
        return Record(o);
    if (!o.replayFile.empty())
        return Replay(o);
    if (o.demo)
        return SendDemo(o);
    return SendValues(o);
}
