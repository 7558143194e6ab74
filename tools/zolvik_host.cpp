// zolvik-host: the runtime's side, simulated. Loads a driver as the runtime
// does, runs its frames, and shows what it tells the runtime.
#include <phone_packet_keys.h>
#include <running_driver.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "host_model.h"
#include "host_outputs.h"
#include "driver_manifest.h"
#include "files.h"
#include "net.h"
#include "path_registry.h"

using simhost::Clock;
using simhost::Event;

namespace {

// The defaults quoted in this text are typed by hand. A change to the initial values in Args, such
// as the rate of 90, has to be repeated here.
const char kUsage[] =
    "Usage: zolvik-host [--rate HZ] [--duration SECONDS] [--json] DRIVER\n"
    "Loads a driver the way the runtime does and shows its controllers live.\n"
    "\n"
    "  DRIVER               a driver folder (holding driver.vrdrivermanifest) or a driver library file\n"
    "  --rate HZ            frames a second (default 90)\n"
    "  --duration SECONDS   stop after this long (default: at Ctrl-C)\n"
    "  --json               one JSON object per line for each event instead of the live view\n"
    "  --help               this text\n"
    "\n"
    "Diagnostic options:\n"
    "  --withhold VERSION            the host answers no to this interface (e.g. IVRSettings_003)\n"
    "  --provider-interface VERSION  ask the factory for this instead of IServerTrackedDeviceProvider_004\n";

// Filled by ParseArgs and only read by Run. The interface name starts from the header's constant,
// so an ordinary run asks the factory for the version this tool was built with.
struct Args {
    double rate = 90.0;
    double duration = 0.0;  // 0: until stopped
    bool json = false;
    std::string driver;
    std::vector<std::string> withhold;
    std::string providerInterface = vr::IServerTrackedDeviceProvider_Version;
};

// Zero is refused as well as negatives: a rate of 0 has no frame period, and a duration of 0 is
// how Args says that no limit was given.
double Positive(const std::string &flag, const std::string &text) {
    const double v = cli::Number(flag, text);
    if (v <= 0.0)
        cli::Fail(flag + ": must be above 0");
    return v;
}

Args ParseArgs(int argc, char **argv) {
    Args a;
    cli::Parser p(argc, argv, kUsage);
    while (p.Next()) {
        const std::string &flag = p.Arg();
        if (p.Is("--rate")) {
            a.rate = Positive(flag, p.Value());
            // The ceiling keeps the frame period at 100 microseconds or more.
            if (a.rate > 10000.0)
                cli::Fail(flag + ": at most 10000");
        } else if (p.Is("--duration")) {
            a.duration = Positive(flag, p.Value());
        } else if (p.Is("--json")) {
            a.json = true;
        } else if (p.Is("--withhold")) {
            // The option may be repeated; each use adds one more interface to refuse.
            a.withhold.push_back(p.Value());
        } else if (p.Is("--provider-interface")) {
            a.providerInterface = p.Value();
        } else if (p.IsFlag()) {
            // The known options were tested above, so a flag that gets this far is an unknown one,
            // and what remains below is the driver's path.
            p.Unknown();
        } else if (!a.driver.empty()) {
            cli::Fail("one DRIVER only (got '" + a.driver + "' and '" + flag + "')");
        } else {
            a.driver = flag;
        }
    }
    // Checked after the loop because DRIVER may stand before, between or after the options.
    if (a.driver.empty())
        cli::Fail("no DRIVER given");
    return a;
}

// Takes an int so that both the factory's raw return code and an EVRInitError fit. Callers print
// the number beside the name, so a code that ends in the default case can still be identified.
const char *InitErrorName(int code) {
    switch (code) {
        case vr::VRInitError_None:
            return "VRInitError_None";
        case vr::VRInitError_Unknown:
            return "VRInitError_Unknown";
        case vr::VRInitError_Init_FactoryNotFound:
            return "VRInitError_Init_FactoryNotFound";
        case vr::VRInitError_Init_InterfaceNotFound:
            return "VRInitError_Init_InterfaceNotFound";
        case vr::VRInitError_Init_InvalidInterface:
            return "VRInitError_Init_InvalidInterface";
        case vr::VRInitError_Init_HmdNotFound:
            return "VRInitError_Init_HmdNotFound";
        case vr::VRInitError_Init_NotInitialized:
            return "VRInitError_Init_NotInitialized";
        case vr::VRInitError_Init_Internal:
            return "VRInitError_Init_Internal";
        case vr::VRInitError_Driver_Failed:
            return "VRInitError_Driver_Failed";
        case vr::VRInitError_Driver_Unknown:
            return "VRInitError_Driver_Unknown";
        case vr::VRInitError_Driver_NotLoaded:
            return "VRInitError_Driver_NotLoaded";
        case vr::VRInitError_Driver_TrackedDeviceInterfaceUnknown:
            return "VRInitError_Driver_TrackedDeviceInterfaceUnknown";
        default:
            return "unknown error";
    }
}

// Takes one driver through its life: find, load, Init, frames, Stop, Unload. A failure before the
// frame loop is printed to stderr and returns 1; once the loop has been entered the result is 0,
// however it ends.
int Run(const Args &args) {
    std::string library, error;
    if (!FindDriverLibrary(args.driver, &library, &error)) {
        std::fprintf(stderr, "zolvik-host: %s\n", error.c_str());
        return 1;
    }
    if (!net::Startup(&error)) {
        std::fprintf(stderr, "zolvik-host: %s\n", error.c_str());
        return 1;
    }

    // The driver stays silent when another program has its port: say who.
    std::string portNote = "was free when the driver started";
    // Tested before the driver is loaded, since afterwards the driver's own listener would make
    // the port look taken. The answer is kept because it also decides whether the listener may be
    // probed after Init.
    const bool portFree = net::UdpPortFree(phone_keys::kPort);
    if (!portFree) {
        std::string holders = net::UdpPortHolders(phone_keys::kPort);
        if (holders.empty())
            holders = "another program (not visible to this user)";
        std::fprintf(stderr,
                     "zolvik-host: warning: UDP port %u is already in use, held by %s; the driver will run but "
                     "receive no datagrams\n",
                     phone_keys::kPort, holders.c_str());
        portNote = "IN USE by " + holders + ": the driver receives nothing";
    }

    // Whether the real runtime would find this folder: the bridge's check.
    std::vector<std::string> runtimeNotes;
    // A driver given as a library file gets no registry notes, because the check compares folders.
    // An empty registry location leaves the notes empty too.
    if (files::IsFolder(args.driver)) {
        const std::string registry = path_registry::Location();
        if (!registry.empty()) {
            runtimeNotes.push_back("the runtime's path registry: " + registry);
            for (const std::string &line : path_registry::Check(registry, files::Normal(args.driver)).Lines())
                runtimeNotes.push_back(line);
        }
    }

    // --json wins even on a terminal. Without it, output that is piped or redirected gets the
    // plain form, so no terminal escapes are switched on for it.
    std::unique_ptr<HostOutput> output;
    if (args.json) {
        output = MakeJsonOutput();
    } else if (net::StdoutIsTerminal()) {
        net::EnableTerminalEscapes();
        output = MakeLiveOutput();
    } else {
        output = MakePlainOutput();
    }
    // Locals are destroyed in reverse order, so on an early return the driver goes first, then the
    // model, then the host and the output the model was built from. Keep the declarations in this
    // order.
    simhost::SimHost host;
    host.SetRecording(false);  // the model keeps what it needs; a long run must not grow without end
    HostModel model(host, *output, HostInfo{library, portNote, runtimeNotes, args.rate, Clock::now()});
    model.Start();  // before loading: the factory writes the first log line

    // Refusals are in place before Load, so they already hold when the driver first asks for an
    // interface.
    for (const std::string &version : args.withhold)
        host.Withhold(version);
    host.SetObserver([&model](const Event &e) { model.OnEvent(e); });

    simhost::RunningDriver driver(host);
    // Load can succeed while the factory still hands out no provider. The two cases are reported
    // separately, the second with the factory's own return code.
    if (!driver.Load(library, &error, args.providerInterface.c_str())) {
        std::fprintf(stderr, "zolvik-host: cannot load %s: %s\n", library.c_str(), error.c_str());
        return 1;
    }
    // Comes before the provider check, so it also happens on the path that gives up; the call
    // after Init is placed the same way.
    model.TailLog();
    if (!driver.Provider()) {
        const int code = driver.FactoryCode();
        std::fprintf(stderr, "zolvik-host: HmdDriverFactory refused %s: return code %d (%s)\n",
                     args.providerInterface.c_str(), code, InitErrorName(code));
        return 1;
    }

    const vr::EVRInitError init = driver.Init();
    model.TailLog();
    if (init != vr::VRInitError_None) {
        std::fprintf(stderr, "zolvik-host: Init failed: %d (%s)\n", static_cast<int>(init), InitErrorName(init));
        return 1;
    }
    // Probing a port someone else holds would send them empty datagrams.
    if (portFree)
        driver.WaitForListener();

    // From here Ctrl-C is seen through StopRequested and ends the loop, so the orderly shutdown
    // below still runs.
    net::InstallStopHandler();
    // The host reports each activation to the model; failures go here.
    auto activationFailed = [](uint32_t index, vr::EVRInitError rc) {
        if (rc != vr::VRInitError_None)
            std::fprintf(stderr, "zolvik-host: Activate(%u) returned %d (%s)\n", index, static_cast<int>(rc),
                         InitErrorName(rc));
    };

    const Clock::time_point start = Clock::now();
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / args.rate));
    // With no duration this equals start, which is why each test against it is guarded by
    // args.duration <= 0.0.
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args.duration));
    Clock::time_point next = start;
    while (!net::StopRequested() && (args.duration <= 0.0 || Clock::now() < end)) {
        driver.RunFrame(activationFailed);
        model.Tick(false);
        // The schedule advances from the planned time, not from now, so small delays don't add up.
        // At 90 Hz frames are due at 0, 11.1 and 22.2 ms; if the first takes 15 ms, the second
        // runs at once and the third is on time again.
        next += period;
        const Clock::time_point now = Clock::now();
        // At 90 Hz, a frame that ends at 50 ms when the next was due at 11.1 is more than a period
        // late. The schedule restarts at 50 and the missed frames are dropped.
        if (next < now - period)  // fell behind: no burst of catch-up frames
            next = now;
        // Sleeps in slices of at most 50 ms, so a stop request or the end time is noticed soon
        // even at 0.5 Hz, where a period lasts two seconds.
        while (!net::StopRequested() && Clock::now() < next && (args.duration <= 0.0 || Clock::now() < end))
            std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
    }

    // The observer stays attached during Stop so that its events still reach the model, and is
    // removed before the library is unloaded.
    driver.Stop();
    host.SetObserver(nullptr);
    driver.Unload();
    model.Tick(true);
    model.Stopped();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Args args;
    files::Utf8Args utf8(argc, argv);  // a driver folder outside the code page too
    // Only parsing is covered by the handler; Run reports its own failures through its return
    // value.
    try {
        args = ParseArgs(utf8.Count(), utf8.Values());
    } catch (const cli::UsageError &e) {
        return cli::UsageFailure("zolvik-host", e);
    }
    return Run(args);
}
