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

#include "cli.h"
#include "files.h"
#include "net.h"
#include "phone_packet_keys.h"
#include "edge/pc_server.h"
#include "program/pairing.h"
#include "program/pc_page.h"
#include "base/firewall.h"
#include "base/platform.h"
#include "program/problems.h"
#include "program/qr.h"
#include "program/reach.h"
#include "program/registration.h"
#include "session/server.h"
#include "program/state.h"

namespace {

// Reads the command line and either does one short task (driver status, registering,
// unregistering, firewall rules) or serves phones until a stop is requested. When serving, Run
// sets up the network, the state and the phones' server in that order, and a failure there ends
// the program; the PC page's listener comes after and may fail without stopping the rest. Console
// takes the server's log lines and the loop's phone list under one mutex. The loop also passes its
// UDP findings to the PC page, so both displays show the same result.
const char kUsage[] =
    "usage: zolvik-bridge [--port N] [--to HOST[:PORT]] [--state-dir DIR] [--new-token] [--pc-port N] [--open]\n"
    "                     [--keep-pc-key]\n"
    "       zolvik-bridge --status | --register [FOLDER] [--replace] | --unregister\n"
    "  --port N          HTTPS port for the phone's page, and the UDP port of its data channel (default 8443)\n"
    "  --to HOST[:PORT]  where the datagrams go (default 127.0.0.1:9999)\n"
    "  --state-dir DIR   folder for the token and the certificate\n"
#if defined(_WIN32)
    "                    (default %APPDATA%\\zolvik-bridge)\n"
#else
    "                    (default $XDG_CONFIG_HOME/zolvik-bridge or ~/.config/zolvik-bridge)\n"
#endif
    "  --new-token       replace the token: pages opened with the old address stop working\n"
    "  --pc-port N       port of the PC page, on 127.0.0.1 only (default: the --port number + 1, 8444)\n"
    "  --open            open the PC page in the default browser (a double-clicked bridge on Windows does)\n"
    "  --keep-pc-key     keep the PC page's address of the last start (it is new at every start otherwise)\n"
    "  --status          say whether the runtime finds the driver, then exit\n"
    "  --register [FOLDER]  register the driver folder with the runtime (default: the zolvik_controller\n"
    "                    folder of this download), then exit\n"
    "  --replace         with --register: remove other copies' entries without asking\n"
    "  --unregister      remove the driver's entries from the runtime's path registry, then exit\n";

struct Options {
    uint16_t port = 8443;
    std::string toHost = "127.0.0.1";
    uint16_t toPort = phone_keys::kPort;
    std::string stateDir;
    bool newToken = false;
    uint16_t pcPort = 0;  // the HTTPS port's number + 1
    bool open = false;
    bool keepPcKey = false;
    // kServe stands for no task flag given, which is also how the parser tells whether a task has
    // been chosen already.
    enum Task { kServe, kStatus, kRegister, kUnregister } task = kServe;
    std::string registerFolder;
    bool replace = false;
};

// The tools' strict reader: a bad flag throws, --help prints the usage.
Options ParseFlags(int argc, char **argv) {
    Options o;
    cli::Parser args(argc, argv, kUsage);
    while (args.Next()) {
        if (args.Is("--port")) {
            o.port = cli::Port("--port", args.Value());
        } else if (args.Is("--to")) {
            cli::Endpoint("--to", args.Value(), &o.toHost, &o.toPort);
        } else if (args.Is("--state-dir")) {
            o.stateDir = args.Value();
            // An empty folder means "use the default" to Run, so an empty value given by hand is
            // refused here instead of being taken for that.
            if (o.stateDir.empty())
                cli::Fail("--state-dir: empty");
        } else if (args.Is("--new-token")) {
            o.newToken = true;
        } else if (args.Is("--pc-port")) {
            o.pcPort = cli::Port("--pc-port", args.Value());
        } else if (args.Is("--open")) {
            o.open = true;
        } else if (args.Is("--keep-pc-key")) {
            o.keepPcKey = true;
        } else if (args.Is("--status") || args.Is("--register") || args.Is("--unregister")) {
            // Any second task flag is refused, even the same one twice, because the first has
            // already moved task away from kServe.
            if (o.task != Options::kServe)
                cli::Fail("one of --status, --register and --unregister at a time");
            o.task = args.Is("--status")     ? Options::kStatus
                     : args.Is("--register") ? Options::kRegister
                                             : Options::kUnregister;
            // The folder may be left out. An empty result leaves room for a later bare argument to
            // fill it.
            if (o.task == Options::kRegister)
                o.registerFolder = args.OptionalValue();
        } else if (args.Is("--replace")) {
            o.replace = true;
        } else if (o.task == Options::kRegister && o.registerFolder.empty() && !args.IsFlag()) {
            // Reached only while no folder is set, so a second one ends up in Unknown. A bare
            // argument before --register does too, as the task is still kServe at that point.
            o.registerFolder = args.Arg();  // after --replace: "--register --replace FOLDER"
        } else {
            args.Unknown();
        }
    }
    // Checked after the loop and not in the branch, so "--replace --register" is as good as the
    // other order.
    if (o.replace && o.task != Options::kRegister)
        cli::Fail("--replace goes with --register");
    return o;
}

// Log lines and the status display share standard output.
class Console {
public:
    explicit Console(bool terminal) : m_terminal(terminal) {}

    // With a terminal the line waits in m_recent for the next Status call to draw it; without one
    // it goes out at once. The oldest line is dropped once there are nine.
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

    // Collects the same facts twice: block with the rates and times for display, plain without
    // them to tell whether anything worth a new plain report has happened.
    void Status(const std::vector<bridge::PhoneStatus> &phones, bool udpHeld, uint16_t udpPort,
                const std::string &holders) {
        std::string block;
        std::string plain;  // what plain lines report: who is connected, not how fast
        for (const auto &p : phones) {
            char line[200];
            // The hand is "-" as long as sinceLast is negative, that is until the phone sends
            // something. Its first datagram therefore changes plain and brings a new report.
            std::snprintf(line, sizeof(line), "phone %s %s %s%s\n", p.sinceLast < 0 ? "-" : (p.left ? "L" : "R"),
                          p.address.c_str(), p.transport.c_str(), p.live ? "" : " released");
            plain += line;
            if (p.sinceLast < 0)
                std::snprintf(line, sizeof(line), "phone %-15s %s  connected, nothing sent yet", p.address.c_str(),
                              p.transport.c_str());
            else
                std::snprintf(line, sizeof(line), "phone %s %-15s %s  %3d/s  last %.1f s ago%s", p.left ? "L" : "R",
                              p.address.c_str(), (p.transport + "         ").substr(0, 9).c_str(), p.rate, p.sinceLast,
                              p.live ? "" : "  (released)");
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

        // The formatting above works on locals and needs no lock. From here on the members and
        // standard output are shared with Log.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_terminal) {
            // Plain lines only when something changed.
            if (plain != m_lastPlain) {
                // block is printed although plain was compared, so the report shows the rates of
                // this moment, while a change of rate alone does not cause one.
                std::printf("status:\n%s", block.c_str());
                std::fflush(stdout);
                m_lastPlain = plain;
            }
            return;
        }
        std::string screen;
        // Climbs over the lines of the last drawing, clearing each. m_drawnLines is 0 at first, so
        // what Run printed before the loop stays on the screen.
        for (int i = 0; i < m_drawnLines; ++i)
            screen += "\x1b[1A\x1b[2K";
        std::string all = block;
        if (!m_recent.empty()) {
            all += "--- log\n";
            for (const auto &line : m_recent)
                all += line + "\n";
        }
        // Recounted for the next call. One phone, the UDP line, the heading and three log lines
        // end in six line ends, so six lines are erased next time. Each part must end with a line
        // end for this to hold.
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

// What the firewall does to phones on the addresses a phone would be shown
// first; nothing when there is nothing worth saying.
void PrintFirewall(const std::vector<bridge::PairingAddress> &pairing, uint16_t tcpPort, uint16_t udpPort) {
    std::vector<std::string> addresses;
    // Keeps the first address whatever it is, so the list is empty only when pairing is, and after
    // it just those not marked unlikely. Unlikely, likely, unlikely gives the first two.
    for (const auto &a : pairing)
        if (!a.unlikely || addresses.empty())
            addresses.push_back(a.address);
    const bridge::firewall::Facts facts = bridge::firewall::Read(addresses);
    for (const std::string &line :
         bridge::reach::ConsoleLines(bridge::reach::JudgeAll(facts, addresses, tcpPort, udpPort)))
        std::printf("%s\n", line.c_str());
}

// The elevated step the PC page's button starts through the consent prompt:
// adds the firewall's rules, then ends. Its arguments are checked again here,
// whoever started it.
int AllowFirewall(const std::vector<std::string> &args) {
    // Ends with 2 when the arguments are refused and 3 when the rules could not be added, so the
    // caller can tell the two apart by the exit status.
    bridge::reach::AllowRequest request;
    std::string error;
    if (!bridge::reach::ParseAllow(args, &request, &error)) {
        std::fprintf(stderr, "zolvik-bridge: %s\n", error.c_str());
        return 2;
    }
    if (bridge::firewall::AddRules(request.profile, request.tcpPort, request.udpPort, &error) != 0) {
        std::fprintf(stderr, "zolvik-bridge: %s\n", error.c_str());
        return 3;
    }
    return 0;
}

}  // namespace

// Returns a task's own status, or for serving 2 for bad usage or a destination that does not
// resolve, 1 for a failed setup and 0 after a normal stop.
static int Run(int argc, char **argv) {
    Options options;
    // The parser reports by throwing, and this is the one place that catches a UsageError and
    // turns it into the message, the usage text and status 2.
    try {
        options = ParseFlags(argc, argv);
    } catch (const cli::UsageError &e) {
        std::fprintf(stderr, "zolvik-bridge: %s\n%s", e.message.c_str(), kUsage);
        return 2;
    }
    std::string error;
    bridge::platform::PrepareConsole();
    // The three short tasks return from here, before the network is started or the state folder is
    // touched, so they work beside a bridge that is already serving.
    switch (options.task) {
        case Options::kStatus:
            return bridge::PrintStatus();
        case Options::kRegister:
            return bridge::Register(options.registerFolder, options.replace, bridge::platform::InputIsTerminal());
        case Options::kUnregister:
            return bridge::Unregister();
        case Options::kServe:
            break;
    }
    const bool terminal = net::StdoutIsTerminal();
    if (terminal)
        net::EnableTerminalEscapes();
    if (!net::Startup(&error)) {
        std::fprintf(stderr, "zolvik-bridge: %s\n", error.c_str());
        return 1;
    }
    if (options.stateDir.empty()) {
        // An empty path means no such folder was found. stateDir then stays empty and the next
        // test asks for --state-dir.
        const std::string settings = files::UserFolderPath(files::UserFolder::kRoaming);
        if (!settings.empty())
            options.stateDir = files::Join(settings, "zolvik-bridge");
    }
    if (options.stateDir.empty()) {
        std::fprintf(stderr, "zolvik-bridge: no home folder to keep the state in: give --state-dir DIR\n");
        return 1;
    }
    net::Address to;
    if (!net::Resolve(options.toHost, options.toPort, &to, &error)) {
        std::fprintf(stderr, "zolvik-bridge: --to %s: %s\n", options.toHost.c_str(), error.c_str());
        return 2;
    }

    // The adapters are kept whole because OrderForPairing needs them further down. The plain
    // address list serves the certificate and the test for a local destination.
    const std::vector<bridge::platform::Adapter> adapters = bridge::platform::Ipv4Adapters();
    std::vector<std::string> addresses;
    for (const auto &adapter : adapters)
        addresses.push_back(adapter.address);
    std::vector<std::string> certAddresses = addresses;
    certAddresses.push_back("127.0.0.1");
    bridge::BridgeState state;
    if (!bridge::LoadState(options.stateDir, options.newToken, options.keepPcKey, certAddresses, &state, &error)) {
        std::fprintf(stderr, "zolvik-bridge: %s\n", error.c_str());
        return 1;
    }

    // console, log and problems live to the end of Run, since the functions given to the log refer
    // to them. The servers are declared later and so are destroyed before them.
    Console console(terminal);
    bridge::Log log([&console](const std::string &line) { console.Log(line); });
    bridge::Problems problems;
    log.SetWatch(
        [&problems](const std::string &key, const std::string *line, double now) { problems.Note(key, line, now); });
    bridge::ServerOptions serverOptions;
    serverOptions.port = options.port;
    serverOptions.identityPath = state.identityPath;
    serverOptions.token = state.token;
    serverOptions.to = to;
    serverOptions.toPort = options.toPort;
    serverOptions.addresses = certAddresses;
    // The port is checked on this PC only when the datagrams stay on it.
    const std::string toAddress = to.text.substr(0, to.text.rfind(':'));
    // Either a 127.x address or one of this PC's own. The result decides whether port holders are
    // looked up, whether the driver report is printed and what the PC page is told.
    serverOptions.toIsLocal = toAddress.compare(0, 4, "127.") == 0 ||
                              std::find(addresses.begin(), addresses.end(), toAddress) != addresses.end();

    // Whether the runtime will find the driver, asked before serving so that a
    // double-clicked bridge can offer to register it first.
    path_registry::Report driver = bridge::DriverReport();
    // Asks only when an answer can help: the datagrams stay here, the registry was read and lacks
    // the driver, the console belongs to this program, and there is a folder to register. A bridge
    // started from a shell goes straight on.
    if (serverOptions.toIsLocal && driver.state == path_registry::Report::kRead && driver.DriverMissing() &&
        bridge::platform::OwnConsole() && !bridge::DefaultDriverFolder().empty()) {
        for (const std::string &line : driver.Lines())
            std::printf("%s\n", line.c_str());
        if (bridge::AskYes("Register the driver with the runtime now? [Y/n] ")) {
            bridge::Register(std::string(), false, true);
            // Read again, because the lines printed below and SetDriverMissing must tell the state
            // after the registration and not before it.
            driver = bridge::DriverReport();
        }
    }

    // Comes before either server is started. The failing path below closes the library again
    // before it returns.
    mg_init_library(0);
    bridge::Server server(serverOptions, &log);
    if (!server.Start(&error)) {
        std::fprintf(stderr, "zolvik-bridge: %s\n", error.c_str());
        mg_exit_library();
        return 1;
    }
    net::InstallStopHandler();

    bridge::PcPageOptions pcOptions;
    pcOptions.stateDir = options.stateDir;
    pcOptions.port = options.port;
    pcOptions.token = state.token;
    pcOptions.fingerprint = state.fingerprint;
    pcOptions.addresses = bridge::OrderForPairing(adapters);
    pcOptions.udpPort = options.toPort;
    pcOptions.udpLocal = serverOptions.toIsLocal;
    pcOptions.started = bridge::Now();
    // The page is the handler behind pcServer, which keeps a plain pointer to it, so it has to be
    // declared first and outlive the listener.
    bridge::PcPage pcPage(pcOptions, &server, &problems, &log);
    bridge::PcServerOptions pcServerOptions;
    // 8443 gives 8444. For 65535 the sum would not fit in 16 bits and would wrap to 0, so 8444 is
    // used there. A pcPort of 0 means none was chosen.
    pcServerOptions.port =
        options.pcPort ? options.pcPort : static_cast<uint16_t>(options.port < 65535 ? options.port + 1 : 8444);
    pcServerOptions.key = state.pcKey;
    bridge::PcServer pcServer(pcServerOptions, &pcPage, &log);
    std::string pcError;
    // A failure here is kept and not returned: the phones are served all the same, and pcError is
    // printed further down where the page's address would have been.
    const bool pcServing = pcServer.Start(&pcError);

    for (const std::string &note : state.notes)
        std::printf("%s\n", note.c_str());
    std::printf("open one of these on the phone (same network), then accept the certificate warning:\n");
    for (const std::string &address : certAddresses) {
        const std::string url = "https://" + address + ":" + std::to_string(options.port) + "/?k=" + state.token;
        std::printf("%s\n", url.c_str());
        if (terminal)
            bridge::platform::PrintUtf8(bridge::TerminalQr(url));
    }
    // A UDP port of 0 tells the firewall check that the data channel is not running.
    PrintFirewall(pcOptions.addresses, options.port, server.ChannelRunning() ? server.ChannelPort() : 0);
    std::printf("certificate SHA-256 fingerprint: %s\n", state.fingerprint.c_str());
    std::printf("sending datagrams to %s\n", to.text.c_str());
    if (server.ChannelRunning())
        std::printf(
            "phones also send on UDP port %u: allow TCP %u and UDP %u through the firewall, on private "
            "networks only\n",
            server.ChannelPort(), static_cast<unsigned>(options.port), server.ChannelPort());
    if (serverOptions.toIsLocal) {
        // The runtime on another PC keeps its own registry.
        for (const std::string &line : driver.Lines())
            std::printf("%s\n", line.c_str());
        // Set only for a local destination; for another PC the report here says nothing about the
        // runtime that matters.
        server.SetDriverMissing(driver.DriverMissing());
    }
    if (pcServing)
        std::printf("PC page (this PC only; pairs phones, shows them and what is wrong): %s\n", pcServer.Url().c_str());
    else
        std::printf("%s\n", pcError.c_str());
    std::printf("ready\n");
    // Pushes everything out before the browser is opened and the loop begins, also when the output
    // is a pipe that would otherwise hold it back.
    std::fflush(stdout);
    std::string opener;
    // The conditions are tested from the left, so OpenPcPage runs only when the page is served and
    // wanted, and the message appears only when that attempt failed.
    if (pcServing && (options.open || bridge::platform::OwnConsole()) &&
        !bridge::OpenPcPage(options.stateDir, pcServer.Url(), &opener))
        std::printf("could not open a browser: open %s yourself\n", pcServer.Url().c_str());

    // Ten ticks a second keep the 2 s release within 0.1 s; the display
    // (which looks through /proc for the port's holder) twice a second.
    for (int tick = 0; !net::StopRequested(); ++tick) {
        const double now = bridge::Now();
        server.Tick(now);
        if (tick % 5 == 0) {
            // Refreshed just before UdpHeld is read, so the console and the page get a result from
            // this round.
            server.RefreshUdpHeld();
            const bool held = server.UdpHeld();
            // Names of processes on this PC would mislead when the datagrams go elsewhere, so
            // holders stays empty then.
            const std::string holders =
                held && serverOptions.toIsLocal ? net::UdpPortHolders(serverOptions.toPort) : std::string();
            console.Status(server.Phones(now), held, serverOptions.toPort, holders);
            pcPage.SetUdp(held, holders);
        }
        // Sleeps a tenth of a second in slices of 10 ms, so a stop request does not wait for the
        // whole tick.
        for (int i = 0; i < 10 && !net::StopRequested(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Each server takes a moment to stop: the phones' hands are let go
    // first, and the PC page's listener stops meanwhile.
    std::thread pcStop([&pcServer] { pcServer.Stop(); });
    server.Stop();
    // The thread uses pcServer by reference and must be finished before that goes out of scope;
    // destroying a thread that was not joined ends the program. The library is closed only after
    // both servers have stopped.
    pcStop.join();
    // opener was filled in by OpenPcPage and names a file that is of no use once the page is gone.
    // It stays empty when no browser was to be opened.
    if (!opener.empty())
        bridge::platform::RemoveFile(opener);
    net::StopDone();
    mg_exit_library();
    std::printf("stopped\n");
    return 0;
}

// Looks for the elevated step first, as its flag is not one that ParseFlags knows. The flag itself
// is passed on with the rest: for a count of 4, AllowFirewall gets three strings.
int main(int argc, char **argv) {
    files::Utf8Args args(argc, argv);  // paths outside the system's code page too
    // Started hidden, with nobody to press a key: never held open.
    if (args.Count() > 1 && std::string(args.Values()[1]) == bridge::reach::kAllowFlag)
        return AllowFirewall(std::vector<std::string>(args.Values() + 1, args.Values() + args.Count()));
    const int status = Run(args.Count(), args.Values());
    if (status != 0)
        bridge::platform::HoldConsoleOnError();
    return status;
}
