// zolvik-bridge: serves the phone page over HTTPS and turns what it sends
// into the driver's datagrams.
#include <civetweb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "platform.h"
#include "qr.h"
#include "server.h"
#include "state.h"

namespace {

// Reads the command line, opens the bridge's state, starts the server for the phones and then
// ticks it until a stop is requested. Run does this in a fixed order: flags, console, network,
// destination, state, server. A step that fails prints one reason on standard error and ends the
// program with a non-zero status. Console is the meeting point of two inputs: the server's log
// lines, which reach it through bridge::Log, and the phone list that the loop in Run hands over.
// Its mutex guards the text both of them share.
const char kUsage[] =
    "usage: zolvik-bridge [--port N] [--to HOST:PORT] [--state-dir DIR] [--new-token]\n"
    "  --port N          HTTPS port for the phone's page (default 8443)\n"
    "  --to HOST:PORT    where the datagrams go (default 127.0.0.1:9999)\n"
    "  --state-dir DIR   folder for the token and the certificate\n"
#if defined(_WIN32)
    "                    (default %APPDATA%\\zolvik-bridge)\n"
#else
    "                    (default $XDG_CONFIG_HOME/zolvik-bridge or ~/.config/zolvik-bridge)\n"
#endif
    "  --new-token       replace the token: pages opened with the old address stop working\n";

struct Options {
    int port = 8443;
    std::string toHost = "127.0.0.1";
    int toPort = 9999;
    std::string stateDir;
    bool newToken = false;
    bool help = false;
};

// Takes digits alone, so a sign, a space or "80x" is refused. The limit of five digits keeps atoi
// within an int: "99999" converts and then fails the range test. *out is already overwritten when
// the range test fails, so callers must give up on false.
bool ReadPort(const std::string &text, int *out) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *out = std::atoi(text.c_str());
    return *out >= 1 && *out <= 65535;
}

// All flag handling, in one place so a shared parser can take over.
bool ParseFlags(int argc, char **argv, Options *o, std::string *error) {
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        const bool takesValue = flag == "--port" || flag == "--to" || flag == "--state-dir";
        // Tested once here, before any branch reads argv[++i], so that step cannot run past the
        // last argument. With "--port" as the last word, i + 1 equals argc and the parse ends.
        if (takesValue && i + 1 >= argc) {
            *error = flag + " needs a value";
            return false;
        }
        if (flag == "--port") {
            if (!ReadPort(argv[++i], &o->port)) {
                *error = "--port: not a port number (1..65535): " + std::string(argv[i]);
                return false;
            }
        } else if (flag == "--to") {
            const std::string value = argv[++i];
            const size_t colon = value.rfind(':');
            if (colon == std::string::npos || colon == 0 || !ReadPort(value.substr(colon + 1), &o->toPort)) {
                *error = "--to: want HOST:PORT, got " + value;
                return false;
            }
            o->toHost = value.substr(0, colon);
        } else if (flag == "--state-dir") {
            o->stateDir = argv[++i];
            // Run takes an empty stateDir to mean that the flag was not given, so an empty value
            // has to be refused here or it would quietly become the default folder.
            if (o->stateDir.empty()) {
                *error = "--state-dir: empty";
                return false;
            }
        } else if (flag == "--new-token") {
            o->newToken = true;
        } else if (flag == "--help" || flag == "-h") {
            // Parsing goes on after this, so a bad flag later on the line still wins over the help
            // text.
            o->help = true;
        } else {
            *error = "unknown option: " + flag;
            return false;
        }
    }
    return true;
}

// Log lines and the status display share standard output.
class Console {
public:
    explicit Console(bool terminal) : m_terminal(terminal) {}

    // On a terminal a line is only stored here and shows up at the next Status call, at the end of
    // the redrawn block. Elsewhere it is printed and flushed at once. The eight newest lines are
    // kept.
    void Log(const std::string &line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_terminal) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
            return;
        }
        m_recent.push_back(line);
        if (m_recent.size() > 8)
            m_recent.pop_front();
    }

    // Builds two texts from the same list: block is what gets shown, plain is what gets compared
    // to decide whether plain output is due.
    void Status(const std::vector<bridge::PhoneStatus> &phones, bool udpHeld, uint16_t udpPort,
                const std::string &holders) {
        std::string block;
        std::string plain;  // what plain lines report: who is connected, not how fast
        for (const auto &p : phones) {
            char line[200];
            // A negative sinceLast means that the phone has sent nothing yet, so its hand is not
            // known and shows as "-".
            std::snprintf(line, sizeof(line), "phone %s %s %s%s\n", p.sinceLast < 0 ? "-" : (p.left ? "L" : "R"),
                          p.address.c_str(), p.websocket ? "websocket" : "post", p.live ? "" : " released");
            plain += line;
            if (p.sinceLast < 0)
                std::snprintf(line, sizeof(line), "phone %-15s %s  connected, nothing sent yet", p.address.c_str(),
                              p.websocket ? "websocket" : "post");
            else
                std::snprintf(line, sizeof(line), "phone %s %-15s %s  %3d/s  last %.1f s ago%s",
                              p.left ? "L" : "R", p.address.c_str(), p.websocket ? "websocket" : "post     ", p.rate,
                              p.sinceLast, p.live ? "" : "  (released)");
            block += line;
            block += '\n';
        }
        if (phones.empty())
            block += "no phone connected\n";
        const std::string port = std::to_string(udpPort);
        const std::string udp = udpHeld ? "UDP " + port + " is held" + (holders.empty() ? "" : " by " + holders) + "\n"
                                        : "nothing is listening on UDP " + port + ": is the runtime running?\n";
        block += udp;
        plain += udp;

        // Taken only after the texts are built, so a thread that logs waits for the output and not
        // for the formatting.
        std::lock_guard<std::mutex> lock(m_mutex);
        // A rate going from 58/s to 60/s leaves plain as it was and prints nothing, while a
        // release changes it and does. The first call does print, because m_lastPlain starts empty
        // and plain holds at least the UDP line.
        if (!m_terminal) {
            // Plain lines only when something changed.
            if (plain != m_lastPlain) {
                std::printf("status:\n%s", block.c_str());
                std::fflush(stdout);
                m_lastPlain = plain;
            }
            return;
        }
        std::string screen;
        // Each round moves the cursor up one line and clears it, so the previous drawing is gone
        // before the new one is written. The first call has nothing to erase.
        for (int i = 0; i < m_drawnLines; ++i)
            screen += "\x1b[1A\x1b[2K";
        std::string all = block;
        if (!m_recent.empty()) {
            all += "--- log\n";
            for (const auto &line : m_recent)
                all += line + "\n";
        }
        // Counts line ends, since that is how far the cursor has to climb next time. Two phones,
        // the UDP line, the log heading and eight log lines make 12. Anything printed past Console
        // while the display runs would throw this count off.
        m_drawnLines = 0;
        for (char c : all)
            m_drawnLines += c == '\n';
        screen += all;
        std::fputs(screen.c_str(), stdout);
        std::fflush(stdout);
    }

private:
    bool m_terminal;
    std::mutex m_mutex;
    std::deque<std::string> m_recent;
    std::string m_lastPlain;
    int m_drawnLines = 0;
};

}  // namespace

// Returns 2 for a bad flag or a destination that does not resolve, 1 when the setup fails and 0
// after a normal stop or --help.
static int Run(int argc, char **argv) {
    Options options;
    std::string error;
    if (!ParseFlags(argc, argv, &options, &error)) {
        std::fprintf(stderr, "zolvik-bridge: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (options.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    bridge::platform::PrepareConsole();
    const bool terminal = net::StdoutIsTerminal();
    if (terminal)
        net::EnableTerminalEscapes();
    if (!net::Startup(&error)) {
        std::fprintf(stderr, "zolvik-bridge: %s\n", error.c_str());
        return 1;
    }
    if (options.stateDir.empty())
        options.stateDir = bridge::platform::DefaultStateDir();
    if (options.stateDir.empty()) {
        std::fprintf(stderr, "zolvik-bridge: no home folder to keep the state in: give --state-dir DIR\n");
        return 1;
    }
    net::Address to;
    if (!net::Resolve(options.toHost, static_cast<uint16_t>(options.toPort), &to, &error)) {
        std::fprintf(stderr, "zolvik-bridge: --to %s: %s\n", options.toHost.c_str(), error.c_str());
        return 2;
    }

    std::vector<std::string> addresses = bridge::platform::Ipv4Addresses();
    std::vector<std::string> certAddresses = addresses;
    // Loopback joins the certificate's list and the printed addresses, but stays out of addresses,
    // which the test for a local destination searches.
    certAddresses.push_back("127.0.0.1");
    bridge::BridgeState state;
    if (!bridge::LoadState(options.stateDir, options.newToken, certAddresses, &state, &error)) {
        std::fprintf(stderr, "zolvik-bridge: %s\n", error.c_str());
        return 1;
    }

    // Declared before the log and the server because the log's function holds a reference to
    // console and the server a pointer to the log. Locals are destroyed in reverse, so the users
    // go first.
    Console console(terminal);
    bridge::Log log([&console](const std::string &line) { console.Log(line); });
    bridge::ServerOptions serverOptions;
    serverOptions.port = options.port;
    serverOptions.identityPath = state.identityPath;
    serverOptions.token = state.token;
    serverOptions.to = to;
    serverOptions.toPort = static_cast<uint16_t>(options.toPort);
    // The port is checked on this PC only when the datagrams stay on it.
    const std::string toAddress = to.text.substr(0, to.text.rfind(':'));
    serverOptions.toIsLocal = toAddress.compare(0, 4, "127.") == 0 ||
                              std::find(addresses.begin(), addresses.end(), toAddress) != addresses.end();

    // Has to come before the server uses civetweb, and is paired with mg_exit_library on the
    // failing path as well as at the end.
    mg_init_library(0);
    bridge::Server server(serverOptions, &log);
    if (!server.Start(&error)) {
        std::fprintf(stderr, "zolvik-bridge: %s\n", error.c_str());
        mg_exit_library();
        return 1;
    }
    net::InstallStopHandler();

    for (const std::string &note : state.notes)
        std::printf("%s\n", note.c_str());
    std::printf("open one of these on the phone (same network), then accept the certificate warning:\n");
    for (const std::string &address : certAddresses) {
        const std::string url = "https://" + address + ":" + std::to_string(options.port) + "/?k=" + state.token;
        std::printf("%s\n", url.c_str());
        if (terminal)
            bridge::platform::PrintUtf8(bridge::TerminalQr(url));
    }
    std::printf("certificate SHA-256 fingerprint: %s\n", state.fingerprint.c_str());
    std::printf("sending datagrams to %s\n", to.text.c_str());
    std::printf("ready\n");
    // Output to a pipe or a file is usually buffered in blocks, so without the flush a program
    // waiting for "ready" might not see it.
    std::fflush(stdout);

    // Ten ticks a second keep the 2 s release within 0.1 s; the display
    // (which looks through /proc for the port's holder) twice a second.
    for (int tick = 0; !net::StopRequested(); ++tick) {
        const double now = bridge::Now();
        server.Tick(now);
        // True at ticks 0, 5, 10 and so on: the first status comes at once, the next ones about
        // half a second apart.
        if (tick % 5 == 0) {
            const bool held = server.UdpHeld();
            // The lookup covers this PC's processes, so it is skipped when the datagrams go to
            // another one.
            const std::string holders =
                held && serverOptions.toIsLocal ? net::UdpPortHolders(serverOptions.toPort) : std::string();
            console.Status(server.Phones(now), held, serverOptions.toPort, holders);
        }
        // Ten short sleeps make up the tenth of a second, so a stop request is noticed after about
        // 10 ms.
        for (int i = 0; i < 10 && !net::StopRequested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The server stops while civetweb is still set up; the library is closed after it.
    server.Stop();
    mg_exit_library();
    std::printf("stopped\n");
    return 0;
}

int main(int argc, char **argv) {
    const int status = Run(argc, argv);
    if (status != 0)
        bridge::platform::HoldConsoleOnError();
    return status;
}
