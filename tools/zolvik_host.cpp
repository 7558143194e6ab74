// zolvik-host: the runtime's side, simulated. Loads a driver as the runtime
// does, runs its frames, and shows what it tells the runtime.
#include <sim_host.h>

#include <phone_packet_keys.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "manifest.h"
#include "net.h"
#include "phone_datagram.h"

namespace fs = std::filesystem;
using simhost::Clock;
using simhost::Event;

namespace {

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

struct UsageError {
    std::string message;
};

struct Args {
    double rate = 90.0;
    double duration = 0.0;  // 0: until stopped
    bool json = false;
    std::string driver;
    std::vector<std::string> withhold;
    std::string providerInterface = vr::IServerTrackedDeviceProvider_Version;
};

double ParsePositive(const std::string &flag, const std::string &text) {
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v))
        throw UsageError{flag + ": '" + text + "' is not a number"};
    if (v <= 0.0)
        throw UsageError{flag + ": must be above 0"};
    return v;
}

Args ParseArgs(int argc, char **argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw UsageError{flag + " needs a value"};
            return argv[++i];
        };
        if (flag == "--help" || flag == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (flag == "--rate") {
            a.rate = ParsePositive(flag, value());
            if (a.rate > 10000.0)
                throw UsageError{flag + ": at most 10000"};
        } else if (flag == "--duration") {
            a.duration = ParsePositive(flag, value());
        } else if (flag == "--json") {
            a.json = true;
        } else if (flag == "--withhold") {
            a.withhold.push_back(value());
        } else if (flag == "--provider-interface") {
            a.providerInterface = value();
        } else if (flag.size() > 1 && flag[0] == '-') {
            throw UsageError{"unknown option '" + flag + "'"};
        } else if (!a.driver.empty()) {
            throw UsageError{"one DRIVER only (got '" + a.driver + "' and '" + flag + "')"};
        } else {
            a.driver = flag;
        }
    }
    if (a.driver.empty())
        throw UsageError{"no DRIVER given"};
    return a;
}

const char *InitErrorName(int code) {
    switch (code) {
    case vr::VRInitError_None: return "VRInitError_None";
    case vr::VRInitError_Unknown: return "VRInitError_Unknown";
    case vr::VRInitError_Init_FactoryNotFound: return "VRInitError_Init_FactoryNotFound";
    case vr::VRInitError_Init_InterfaceNotFound: return "VRInitError_Init_InterfaceNotFound";
    case vr::VRInitError_Init_InvalidInterface: return "VRInitError_Init_InvalidInterface";
    case vr::VRInitError_Init_HmdNotFound: return "VRInitError_Init_HmdNotFound";
    case vr::VRInitError_Init_NotInitialized: return "VRInitError_Init_NotInitialized";
    case vr::VRInitError_Init_Internal: return "VRInitError_Init_Internal";
    case vr::VRInitError_Driver_Failed: return "VRInitError_Driver_Failed";
    case vr::VRInitError_Driver_Unknown: return "VRInitError_Driver_Unknown";
    case vr::VRInitError_Driver_NotLoaded: return "VRInitError_Driver_NotLoaded";
    case vr::VRInitError_Driver_TrackedDeviceInterfaceUnknown: return "VRInitError_Driver_TrackedDeviceInterfaceUnknown";
    default: return "unknown error";
    }
}

// The library to load: the argument itself, or the one a driver folder's
// manifest leads to for this platform.
bool FindLibrary(const std::string &arg, std::string *library, std::string *error) {
    std::error_code ec;
    const fs::path path(arg);
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) {
        *error = arg + ": no such file or folder";
        return false;
    }
    if (ec) {
        *error = "cannot read " + arg + ": " + ec.message();
        return false;
    }
    if (!fs::is_directory(status)) {
        // A bare file name would send the loader searching its own paths.
        *library = fs::absolute(path, ec).string();
        return true;
    }
    const fs::path manifestPath = path / "driver.vrdrivermanifest";
    if (!fs::exists(manifestPath, ec)) {
        *error = arg + " is a folder without driver.vrdrivermanifest: not a driver folder";
        return false;
    }
    std::ifstream in(manifestPath, std::ios::binary);
    std::stringstream text;
    if (!(in && text << in.rdbuf())) {
        *error = "cannot read " + manifestPath.string();
        return false;
    }
    DriverManifest manifest;
    std::string why;
    if (!ParseDriverManifest(text.str(), &manifest, &why)) {
        *error = manifestPath.string() + " is not valid JSON: " + why;
        return false;
    }
    if (manifest.resourceOnly) {
        *error = manifestPath.string() + " says resourceOnly: the driver has no library to load";
        return false;
    }
    const fs::path folder = manifest.directory.empty() ? path : path / fs::path(manifest.directory);
    const fs::path lib = folder / "bin" / simhost::DriverPlatformFolder() / simhost::DriverLibraryFileName();
    if (!fs::exists(lib, ec)) {
        *error = arg + " has no library for " + simhost::DriverPlatformFolder() + ": " + lib.string() + " is missing";
        return false;
    }
    *library = fs::absolute(lib, ec).string();
    return true;
}

// New lines of the driver's debug log, from every place the driver may write it.
class LogTail {
public:
    void Start() {
        for (const char *const *p = net::DriverLogPaths(); *p; ++p)
            m_files.push_back({*p, Size(*p), std::string()});
    }
    std::vector<std::string> NewLines() {
        std::vector<std::string> lines;
        for (File &f : m_files) {
            const uintmax_t size = Size(f.path);
            if (size == f.offset)
                continue;
            if (size < f.offset)  // truncated or replaced: read it afresh
                f.offset = 0, f.partial.clear();
            std::ifstream in(f.path, std::ios::binary);
            in.seekg(static_cast<std::streamoff>(f.offset));
            std::string chunk(static_cast<size_t>(size - f.offset), '\0');
            in.read(&chunk[0], static_cast<std::streamsize>(chunk.size()));
            chunk.resize(static_cast<size_t>(in.gcount()));
            f.offset += chunk.size();
            f.partial += chunk;
            std::string::size_type nl;
            while ((nl = f.partial.find('\n')) != std::string::npos) {
                std::string line = f.partial.substr(0, nl);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                lines.push_back(line);
                f.partial.erase(0, nl + 1);
            }
        }
        return lines;
    }
    std::string Describe() const {
        std::string out;
        for (const File &f : m_files)
            out += (out.empty() ? "" : " or ") + f.path;
        return out;
    }

private:
    struct File {
        std::string path;
        uintmax_t offset;
        std::string partial;  // a line still being written
    };
    static uintmax_t Size(const std::string &path) {
        std::error_code ec;
        const uintmax_t size = fs::file_size(path, ec);
        return ec ? 0 : size;
    }
    std::vector<File> m_files;
};

// JSON text pieces.
std::string Quote(const std::string &s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\u%04x", static_cast<unsigned>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// NaN and the infinities are no JSON numbers: they print as the strings
// "nan", "inf" and "-inf".
std::string NonFinite(double v) { return std::isnan(v) ? "\"nan\"" : v > 0 ? "\"inf\"" : "\"-inf\""; }

std::string Number(double v) {
    if (!std::isfinite(v))
        return NonFinite(v);
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "%.17g", v);
    return buffer;
}

std::string Number(float v) {
    if (!std::isfinite(v))
        return NonFinite(v);
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "%.9g", static_cast<double>(v));
    return buffer;
}

std::string Text(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
std::string Text(const char *format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

struct Input {
    std::string path;
    bool scalar = false;
    bool seen = false;
    float value = 0.0f;
    bool on = false;
};

struct Device {
    std::string serial;
    int deviceClass = 0;
    vr::ITrackedDeviceServerDriver *driver = nullptr;
    bool accepted = false;
    uint32_t index = vr::k_unTrackedDeviceIndexInvalid;
    bool havePose = false;
    double position[3] = {0, 0, 0};
    double rotation[4] = {1, 0, 0, 0};  // w, x, y, z
    uint64_t datagrams = 0;             // poses published from the listener
    Clock::time_point lastDatagram;
    std::vector<Input> inputs;
    int systemPulses = 0;
    bool systemPressed = false;
    bool changed = false;  // since the last plain summary line

    const Input *Find(const char *path) const {
        for (const Input &in : inputs)
            if (in.path == path)
                return &in;
        return nullptr;
    }
};

struct PoseRecord {
    double position[3];
    double rotation[4];
};

// Everything the host has seen, fed by the observer from the listener and
// frame threads and read by the main thread; one lock guards it all.
class View {
public:
    enum Mode { kJson, kLive, kPlain };

    View(Mode mode, const simhost::SimHost &host)
        : m_mode(mode), m_host(host), m_frameThread(std::this_thread::get_id()), m_start(Clock::now()) {}

    void StartLog() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_log.Start();
    }

    void SetHeader(const std::string &library, const std::string &port, double rate) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_library = library;
        m_portNote = port;
        m_rate = rate;
        if (m_mode == kPlain)
            Line("zolvik-host: driver " + library + ", " + Text("%g", rate) + " frames a second; " + port);
    }

    void OnEvent(const Event &e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        TailLogLocked();  // lines the driver wrote before this call come first
        switch (e.kind) {
        case Event::kDeviceAdded: Added(e); break;
        case Event::kPoseUpdated: Pose(e); break;
        case Event::kPropertyWritten: Property(e); break;
        case Event::kComponentCreated: Component(e); break;
        case Event::kBooleanUpdated:
        case Event::kScalarUpdated: InputUpdate(e); break;
        case Event::kInterfaceRequest: break;
        }
    }

    // The next device the driver registered and the host accepted that is
    // not active yet, given the next index and announced before it activates.
    bool NextNewDevice(vr::ITrackedDeviceServerDriver **driver, uint32_t *index) {
        std::lock_guard<std::mutex> lock(m_mutex);
        TailLogLocked();
        for (Device &d : m_devices) {
            if (!d.accepted || d.index != vr::k_unTrackedDeviceIndexInvalid)
                continue;
            d.index = m_nextIndex++;
            *driver = d.driver;
            *index = d.index;
            if (m_mode == kJson)
                Line("{\"event\":\"activated\",\"serial\":" + Quote(d.serial) + ",\"index\":" + std::to_string(d.index) + "}");
            else if (m_mode == kPlain)
                Line("activated " + d.serial + " as device " + std::to_string(d.index));
            return true;
        }
        return false;
    }

    void TailLog() {
        std::lock_guard<std::mutex> lock(m_mutex);
        TailLogLocked();
    }

    // The live view at most 20 times a second; in plain mode, a summary line
    // for each changed controller at most once a second.
    void Tick(bool final) {
        std::lock_guard<std::mutex> lock(m_mutex);
        TailLogLocked();
        const Clock::time_point now = Clock::now();
        if (m_mode == kLive && (final || now - m_lastDraw >= std::chrono::milliseconds(50))) {
            m_lastDraw = now;
            Draw(now);
        } else if (m_mode == kPlain && (final || now - m_lastSummary >= std::chrono::seconds(1))) {
            m_lastSummary = now;
            for (Device &d : m_devices)
                if (d.changed || final) {
                    d.changed = false;
                    Line(Summary(d, now));
                }
        }
    }

    void Stopped() {
        std::lock_guard<std::mutex> lock(m_mutex);
        TailLogLocked();
        if (m_mode == kJson)
            Line("{\"event\":\"stopped\"}");
        else if (m_mode == kPlain)
            Line("stopped");
    }

private:
    void Line(const std::string &line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    void TailLogLocked() {
        for (const std::string &line : m_log.NewLines()) {
            if (m_mode == kJson) {
                Line("{\"event\":\"log\",\"line\":" + Quote(line) + "}");
            } else if (m_mode == kPlain) {
                Line("log: " + line);
            } else {
                m_logLines.push_back(line);
                if (m_logLines.size() > kLogLinesShown)
                    m_logLines.pop_front();
            }
        }
    }

    Device *ByIndex(uint32_t index) {
        for (Device &d : m_devices)
            if (d.index == index)
                return &d;
        return nullptr;
    }
    Device *ByContainer(vr::PropertyContainerHandle_t container) {
        for (Device &d : m_devices)
            if (d.index != vr::k_unTrackedDeviceIndexInvalid && m_host.ContainerOf(d.index) == container)
                return &d;
        return nullptr;
    }
    static std::string SerialOf(const Device *d) { return d ? Quote(d->serial) : "null"; }

    void Added(const Event &e) {
        Device d;
        d.serial = e.text;
        d.deviceClass = e.deviceClass;
        d.driver = e.device;
        d.accepted = e.answer;
        m_devices.push_back(d);
        if (m_mode == kJson)
            Line("{\"event\":\"added\",\"serial\":" + Quote(e.text) + ",\"class\":" + std::to_string(e.deviceClass) + "}");
        else if (m_mode == kPlain)
            Line("added " + e.text + " (device class " + std::to_string(e.deviceClass) + ")");
    }

    void Pose(const Event &e) {
        Device *d = ByIndex(e.deviceIndex);
        const bool listener = e.thread != m_frameThread;
        const vr::DriverPose_t &p = e.pose;
        PoseRecord now = {{p.vecPosition[0], p.vecPosition[1], p.vecPosition[2]},
                          {p.qRotation.w, p.qRotation.x, p.qRotation.y, p.qRotation.z}};
        if (d) {
            d->havePose = true;
            std::memcpy(d->position, now.position, sizeof(now.position));
            std::memcpy(d->rotation, now.rotation, sizeof(now.rotation));
            d->changed = true;
            if (listener) {
                ++d->datagrams;
                d->lastDatagram = e.time;
            }
        }
        // Each frame republishes the pose: only a change is news.
        auto last = m_lastPose.find(e.deviceIndex);
        const bool same = last != m_lastPose.end() && std::memcmp(&last->second, &now, sizeof(now)) == 0;
        if (!listener && same)
            return;
        m_lastPose[e.deviceIndex] = now;
        if (m_mode != kJson)
            return;
        Line("{\"event\":\"pose\",\"serial\":" + SerialOf(d) + ",\"index\":" + std::to_string(e.deviceIndex) +
             ",\"position\":[" + Number(now.position[0]) + "," + Number(now.position[1]) + "," +
             Number(now.position[2]) + "],\"rotation\":[" + Number(now.rotation[0]) + "," + Number(now.rotation[1]) +
             "," + Number(now.rotation[2]) + "," + Number(now.rotation[3]) + "],\"source\":\"" +
             (listener ? "listener" : "frame") + "\"}");
    }

    void Property(const Event &e) {
        if (m_mode != kJson)
            return;
        std::string value;
        if (e.tag == vr::k_unStringPropertyTag)
            value = Quote(e.text);
        else if (e.tag == vr::k_unInt32PropertyTag)
            value = std::to_string(e.int32Value);
        else if (e.tag == vr::k_unBoolPropertyTag)
            value = e.boolValue ? "true" : "false";
        else
            value = "null,\"tag\":" + std::to_string(e.tag);
        Line("{\"event\":\"property\",\"serial\":" + SerialOf(ByContainer(e.container)) +
             ",\"property\":" + std::to_string(e.prop) + ",\"value\":" + value + "}");
    }

    void Component(const Event &e) {
        Device *d = ByContainer(e.container);
        if (d) {
            Input in;
            in.path = e.text;
            in.scalar = e.scalar;
            d->inputs.push_back(in);
            m_handles[e.handle] = {d->serial, d->inputs.size() - 1};
        }
        if (m_mode == kJson)
            Line("{\"event\":\"component\",\"serial\":" + SerialOf(d) + ",\"path\":" + Quote(e.text) +
                 ",\"kind\":\"" + (e.scalar ? "scalar" : "boolean") + "\"}");
    }

    void InputUpdate(const Event &e) {
        const bool scalar = e.kind == Event::kScalarUpdated;
        Device *d = nullptr;
        Input *in = nullptr;
        auto it = m_handles.find(e.handle);
        if (it != m_handles.end()) {
            for (Device &candidate : m_devices)
                if (candidate.serial == it->second.first && it->second.second < candidate.inputs.size())
                    d = &candidate, in = &candidate.inputs[it->second.second];
        }
        if (in) {
            in->seen = true;
            in->value = e.scalarValue;
            in->on = e.boolValue;
            d->changed = true;
            if (in->path == "/input/system/click" && !scalar) {
                // The driver turns a held button into short pulses: count them.
                if (e.boolValue && !d->systemPressed) {
                    d->systemPressed = true;
                    ++d->systemPulses;
                    if (m_mode == kPlain)
                        Line(d->serial + ": system PRESSED (pulse " + std::to_string(d->systemPulses) + ")");
                } else if (!e.boolValue && d->systemPressed) {
                    d->systemPressed = false;
                    if (m_mode == kPlain)
                        Line(d->serial + ": system released");
                }
            }
        }
        if (m_mode != kJson)
            return;
        const std::string where = in ? ",\"path\":" + Quote(in->path) : ",\"handle\":" + std::to_string(e.handle);
        Line("{\"event\":\"input\",\"serial\":" + SerialOf(d) + where +
             ",\"value\":" + (scalar ? Number(e.scalarValue) : std::string(e.boolValue ? "true" : "false")) + "}");
    }

    static std::string Mark(const Device &d, const char *path, const char *name) {
        const Input *in = d.Find(path);
        return in && in->on ? name : std::string(std::strlen(name), '-');
    }
    static float Value(const Device &d, const char *path) {
        const Input *in = d.Find(path);
        return in ? in->value : 0.0f;
    }
    static std::string Since(const Device &d, Clock::time_point now) {
        if (!d.datagrams)
            return "never";
        return Text("%.2f s ago", std::chrono::duration<double>(now - d.lastDatagram).count());
    }
    static void Euler(const Device &d, double out[3]) {
        phone::EulerDegreesFromQuaternion(d.rotation[0], d.rotation[1], d.rotation[2], d.rotation[3], out);
        for (int i = 0; i < 3; ++i)
            if (std::fabs(out[i]) < 0.005)  // float noise would print as -0.00
                out[i] = 0.0;
    }

    std::string Summary(const Device &d, Clock::time_point now) const {
        double e[3];
        Euler(d, e);
        const double t = std::chrono::duration<double>(now - m_start).count();
        return Text("[%6.1f s] %s #%u pos %.3f %.3f %.3f euler %.2f %.2f %.2f", t, d.serial.c_str(), d.index,
                    d.position[0], d.position[1], d.position[2], e[0], e[1], e[2]) +
               Text(" trigger %.3f ", Value(d, "/input/trigger/value")) + Mark(d, "/input/trigger/click", "click") +
               Text(" grip %.3f ", Value(d, "/input/grip/value")) + Mark(d, "/input/grip/click", "click") +
               Text(" stick %.2f %.2f ", Value(d, "/input/joystick/x"), Value(d, "/input/joystick/y")) +
               Mark(d, "/input/joystick/click", "click") + " " + Mark(d, "/input/joystick/touch", "touch") + " " +
               Mark(d, "/input/application_menu/click", "menu") + " " + (d.systemPressed ? "SYSTEM" : "------") +
               Text(" pulses %d datagrams %llu last %s", d.systemPulses, static_cast<unsigned long long>(d.datagrams),
                    Since(d, now).c_str());
    }

    void Draw(Clock::time_point now) {
        std::string s = "\x1b[H";
        auto add = [&s](const std::string &line) { s += line + "\x1b[K\n"; };
        add(Text("zolvik-host  %.1f s  %g frames/s  (Ctrl-C stops)",
                 std::chrono::duration<double>(now - m_start).count(), m_rate));
        add("driver    " + m_library);
        add("UDP " + std::to_string(phone_keys::kPort) + "  " + m_portNote);
        add("");
        if (m_devices.empty())
            add("(no controllers registered yet)");
        for (const Device &d : m_devices) {
            double e[3];
            Euler(d, e);
            add(d.serial + (d.index == vr::k_unTrackedDeviceIndexInvalid ? "  (not active)"
                                                                           : "  device " + std::to_string(d.index)));
            add(Text("  position  x %8.4f  y %8.4f  z %8.4f", d.position[0], d.position[1], d.position[2]));
            add(Text("  rotation  w %7.4f  x %7.4f  y %7.4f  z %7.4f   euler %7.2f %7.2f %7.2f", d.rotation[0],
                     d.rotation[1], d.rotation[2], d.rotation[3], e[0], e[1], e[2]));
            add(Text("  trigger   %6.3f ", Value(d, "/input/trigger/value")) + Mark(d, "/input/trigger/click", "click") +
                Text("     grip %6.3f ", Value(d, "/input/grip/value")) + Mark(d, "/input/grip/click", "click"));
            add(Text("  stick     x %6.3f  y %6.3f  ", Value(d, "/input/joystick/x"), Value(d, "/input/joystick/y")) +
                Mark(d, "/input/joystick/click", "click") + " " + Mark(d, "/input/joystick/touch", "touch"));
            add("  menu      " + Mark(d, "/input/application_menu/click", "menu") + "     system " +
                (d.systemPressed ? "PRESSED" : "-------") + Text("  pulses %d", d.systemPulses));
            add(Text("  datagrams %llu   last update %s", static_cast<unsigned long long>(d.datagrams),
                     Since(d, now).c_str()));
            add("");
        }
        add("debug log (" + m_log.Describe() + "), new lines:");
        for (const std::string &line : m_logLines)
            add("  " + line);
        s += "\x1b[J";
        std::fputs(s.c_str(), stdout);
        std::fflush(stdout);
    }

    static const size_t kLogLinesShown = 12;

    std::mutex m_mutex;
    const Mode m_mode;
    const simhost::SimHost &m_host;
    const std::thread::id m_frameThread;  // the one that runs frames; any other is the listener
    const Clock::time_point m_start;
    std::string m_library, m_portNote;
    double m_rate = 0;
    LogTail m_log;
    std::deque<std::string> m_logLines;
    std::vector<Device> m_devices;
    uint32_t m_nextIndex = 1;  // 0 is the headset's
    std::map<uint32_t, PoseRecord> m_lastPose;
    std::map<vr::VRInputComponentHandle_t, std::pair<std::string, size_t>> m_handles;
    Clock::time_point m_lastDraw, m_lastSummary;
};

int Run(const Args &args) {
    std::string library, error;
    if (!FindLibrary(args.driver, &library, &error)) {
        std::fprintf(stderr, "zolvik-host: %s\n", error.c_str());
        return 1;
    }
    if (!net::Startup(&error)) {
        std::fprintf(stderr, "zolvik-host: %s\n", error.c_str());
        return 1;
    }

    // The driver stays silent when another program has its port: say who.
    std::string portNote = "was free when the driver started";
    if (!net::UdpPortFree(phone_keys::kPort)) {
        std::string holders = net::UdpPortHolders(phone_keys::kPort);
        if (holders.empty())
            holders = "another program (not visible to this user)";
        std::fprintf(stderr,
                     "zolvik-host: warning: UDP port %u is already in use, held by %s; the driver will run but "
                     "receive no datagrams\n",
                     phone_keys::kPort, holders.c_str());
        portNote = "IN USE by " + holders + ": the driver receives nothing";
    }

    View::Mode mode = args.json ? View::kJson : net::StdoutIsTerminal() ? View::kLive : View::kPlain;
    if (mode == View::kLive) {
        net::EnableTerminalEscapes();
        std::fputs("\x1b[2J", stdout);
    }
    simhost::SimHost host;
    host.SetRecording(false);  // the view keeps what it needs; a long run must not grow without end
    View view(mode, host);
    view.SetHeader(library, portNote, args.rate);
    view.StartLog();  // before loading: the factory writes the first line

    for (const std::string &version : args.withhold)
        host.Withhold(version);
    host.SetObserver([&view](const Event &e) { view.OnEvent(e); });

    simhost::DriverLibrary driver;
    if (!driver.Load(library, &error)) {
        std::fprintf(stderr, "zolvik-host: cannot load %s: %s\n", library.c_str(), error.c_str());
        return 1;
    }
    int code = vr::VRInitError_None;
    auto *provider = static_cast<vr::IServerTrackedDeviceProvider *>(driver.Factory(args.providerInterface.c_str(), &code));
    view.TailLog();
    if (!provider) {
        std::fprintf(stderr, "zolvik-host: HmdDriverFactory refused %s: return code %d (%s)\n",
                     args.providerInterface.c_str(), code, InitErrorName(code));
        return 1;
    }

    const vr::EVRInitError init = provider->Init(host.Context());
    view.TailLog();
    if (init != vr::VRInitError_None) {
        std::fprintf(stderr, "zolvik-host: Init failed: %d (%s)\n", static_cast<int>(init), InitErrorName(init));
        return 1;
    }

    net::InstallStopHandler();
    auto activateNew = [&] {
        // As the runtime does after a registration; never under the view's lock,
        // since the driver reports back from inside Activate.
        vr::ITrackedDeviceServerDriver *device;
        uint32_t index;
        while (view.NextNewDevice(&device, &index)) {
            const vr::EVRInitError rc = host.Activate(device, index);
            if (rc != vr::VRInitError_None)
                std::fprintf(stderr, "zolvik-host: Activate(%u) returned %d (%s)\n", index, static_cast<int>(rc),
                             InitErrorName(rc));
        }
    };
    activateNew();

    const Clock::time_point start = Clock::now();
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / args.rate));
    const Clock::time_point end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(args.duration));
    Clock::time_point next = start;
    while (!net::StopRequested() && (args.duration <= 0.0 || Clock::now() < end)) {
        provider->RunFrame();
        activateNew();
        view.Tick(false);
        next += period;
        const Clock::time_point now = Clock::now();
        if (next < now - period)  // fell behind: no burst of catch-up frames
            next = now;
        while (!net::StopRequested() && Clock::now() < next && (args.duration <= 0.0 || Clock::now() < end))
            std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
    }

    provider->Cleanup();
    host.SetObserver(nullptr);
    driver.Unload();
    view.Tick(true);
    view.Stopped();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Args args;
    try {
        args = ParseArgs(argc, argv);
    } catch (const UsageError &e) {
        std::fprintf(stderr, "zolvik-host: %s\nTry 'zolvik-host --help'.\n", e.message.c_str());
        return 2;
    }
    return Run(args);
}
