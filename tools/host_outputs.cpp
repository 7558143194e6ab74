/*
 * Writes what the host sees to standard output in three forms. The JSON form answers the callbacks
 * it overrides at once and keeps no state. The plain and live forms draw controller state from
 * Tick, which reads the model's devices and holds output back until a time limit has passed,
 * unless the call is the final one. Shared helpers turn numbers, strings and inputs into text. The
 * plain form also clears the changed flag of devices it prints, so it writes to the model as well
 * as reading it.
 */
#include "host_outputs.h"

#include <phone_packet_keys.h>

#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>

#include "phone_datagram.h"

using simhost::Clock;
using simhost::Event;

namespace {

// Flushes after the line so that a reader at the other end of a pipe gets it at once, not when
// stdio's buffer fills.
void Line(const std::string &line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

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
    // 17 significant digits are enough to read back the same double: 0.1 prints as
    // 0.10000000000000001. The longest result has 24 characters, so it fits.
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "%.17g", v);
    return buffer;
}

std::string Number(float v) {
    if (!std::isfinite(v))
        return NonFinite(v);
    // 9 digits are enough for a float: 0.1f prints as 0.100000001, where the double overload would
    // show 0.10000000149011612.
    char buffer[40];
    std::snprintf(buffer, sizeof(buffer), "%.9g", static_cast<double>(v));
    return buffer;
}

// Declared apart from its definition because GCC does not accept the attribute after the
// parameters of a definition. With it the compiler checks the arguments against the format.
std::string Text(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
std::string Text(const char *format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    // A result longer than 511 characters is cut to that length and still terminated.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

// Holds no state and does no rate limiting: a callback becomes one line. Header, SystemButton and
// Tick are left to the base class.
class JsonOutput final : public HostOutput {
public:
    void Added(const Device &d) override {
        Line("{\"event\":\"added\",\"serial\":" + Quote(d.serial) + ",\"class\":" + std::to_string(d.deviceClass) +
             "}");
    }
    void Activated(const Device &d) override {
        Line("{\"event\":\"activated\",\"serial\":" + Quote(d.serial) + ",\"index\":" + std::to_string(d.index) + "}");
    }
    // d may be null, and then serial is null and the index alone tells the device. The rotation is
    // printed w first, the order in which Euler passes it on.
    void Pose(const Device *d, uint32_t index, const PoseRecord &now, bool listener) override {
        Line("{\"event\":\"pose\",\"serial\":" + SerialOf(d) + ",\"index\":" + std::to_string(index) +
             ",\"position\":[" + Number(now.position[0]) + "," + Number(now.position[1]) + "," +
             Number(now.position[2]) + "],\"rotation\":[" + Number(now.rotation[0]) + "," + Number(now.rotation[1]) +
             "," + Number(now.rotation[2]) + "," + Number(now.rotation[3]) + "],\"source\":\"" +
             (listener ? "listener" : "frame") + "\"}");
    }
    // Strings, 32-bit integers and booleans print their value. Any other tag puts a second member
    // into the object through the value text: tag 7 gives "value":null,"tag":7.
    void Property(const Device *d, const Event &e) override {
        std::string value;
        if (e.tag == vr::k_unStringPropertyTag)
            value = Quote(e.text);
        else if (e.tag == vr::k_unInt32PropertyTag)
            value = std::to_string(e.int32Value);
        else if (e.tag == vr::k_unBoolPropertyTag)
            value = e.boolValue ? "true" : "false";
        else
            value = "null,\"tag\":" + std::to_string(e.tag);
        Line("{\"event\":\"property\",\"serial\":" + SerialOf(d) + ",\"property\":" + std::to_string(e.prop) +
             ",\"value\":" + value + "}");
    }
    void Component(const Device *d, const Event &e) override {
        Line("{\"event\":\"component\",\"serial\":" + SerialOf(d) + ",\"path\":" + Quote(e.text) + ",\"kind\":\"" +
             (e.scalar ? "scalar" : "boolean") + "\"}");
    }
    void InputUpdate(const Device *d, const Input *in, const Event &e) override {
        // An update for an unknown input has no path to show, so the raw handle takes its place
        // under another member name.
        const std::string where = in ? ",\"path\":" + Quote(in->path) : ",\"handle\":" + std::to_string(e.handle);
        // The event's kind decides which field holds the value; any kind but kScalarUpdated is
        // printed from boolValue.
        const bool scalar = e.kind == Event::kScalarUpdated;
        Line("{\"event\":\"input\",\"serial\":" + SerialOf(d) + where +
             ",\"value\":" + (scalar ? Number(e.scalarValue) : std::string(e.boolValue ? "true" : "false")) + "}");
    }
    void LogLine(const std::string &line) override { Line("{\"event\":\"log\",\"line\":" + Quote(line) + "}"); }
    void Stopped() override { Line("{\"event\":\"stopped\"}"); }

private:
    static std::string SerialOf(const Device *d) { return d ? Quote(d->serial) : "null"; }
};

// What the plain lines and the live view both show of a controller.
std::string Mark(const Device &d, const char *path, const char *name) {
    // A released or unregistered input gives as many dashes as the name has letters, "click"
    // becoming "-----", so the columns after it stay in place.
    const Input *in = d.Find(path);
    return in && in->on ? name : std::string(std::strlen(name), '-');
}

float Value(const Device &d, const char *path) {
    // An input the device has not registered reads as 0, the same as one at rest.
    const Input *in = d.Find(path);
    return in ? in->value : 0.0f;
}

std::string Since(const Device &d, Clock::time_point now) {
    // Before the first datagram lastDatagram holds no arrival time, so the count is tested first.
    if (!d.datagrams)
        return "never";
    return Text("%.2f s ago", std::chrono::duration<double>(now - d.lastDatagram).count());
}

void Euler(const Device &d, double out[3]) {
    phone::EulerDegreesFromQuaternion(d.rotation[0], d.rotation[1], d.rotation[2], d.rotation[3], out);
    // 0.005 is half of the last digit that two decimals show: -0.003 becomes 0 and prints as 0.00.
    for (int i = 0; i < 3; ++i)
        if (std::fabs(out[i]) < 0.005)  // float noise would print as -0.00
            out[i] = 0.0;
}

// Movement is sampled by Tick, but system button changes get their own lines at once, so a press
// that begins and ends between two summaries still shows.
class PlainOutput final : public HostOutput {
public:
    void Header(const HostInfo &info) override {
        Line("zolvik-host: driver " + info.library + ", " + Text("%g", info.rate) + " frames a second; " +
             info.portNote);
        for (const std::string &note : info.runtimeNotes)
            Line("zolvik-host: " + note);
    }
    void Added(const Device &d) override {
        Line("added " + d.serial + " (device class " + std::to_string(d.deviceClass) + ")");
    }
    void Activated(const Device &d) override {
        Line("activated " + d.serial + " as device " + std::to_string(d.index));
    }
    void SystemButton(const Device &d, bool pressed) override {
        if (pressed)
            Line(d.serial + ": system PRESSED (pulse " + std::to_string(d.systemPulses) + ")");
        else
            Line(d.serial + ": system released");
    }
    void LogLine(const std::string &line) override { Line("log: " + line); }
    // A summary line for each changed controller, at most once a second.
    void Tick(HostModel &model, Clock::time_point now, bool final) override {
        if (!final && now - m_lastSummary < std::chrono::seconds(1))
            return;
        // Set even when no device has changed. After an idle Tick at 10.0 s, a change at 10.1 s is
        // printed by the first Tick from 11.0 s on.
        m_lastSummary = now;
        // The final call prints unchanged devices too, so the output ends with the last state of
        // all of them.
        for (Device &d : model.Devices())
            if (d.changed || final) {
                // Cleared in the model itself, which is why the loop takes devices by non-const
                // reference.
                d.changed = false;
                Line(Summary(d, now, model.Info().start));
            }
    }
    void Stopped() override { Line("stopped"); }

private:
    static std::string Summary(const Device &d, Clock::time_point now, Clock::time_point start) {
        double e[3];
        Euler(d, e);
        const double t = std::chrono::duration<double>(now - start).count();
        // The cast of the datagram count further down makes its type match %llu on every platform.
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

    // Starts at the clock's epoch, so the first Tick normally prints without waiting.
    Clock::time_point m_lastSummary;
};

// Callbacks for devices and inputs are not overridden: their effects show up when Draw next reads
// the model. Log lines are not in the model, so they are kept here.
class LiveOutput final : public HostOutput {
public:
    // Erases the screen once. Later frames overwrite the old text in place, which flickers less
    // than erasing each time.
    void Header(const HostInfo &) override { std::fputs("\x1b[2J", stdout); }
    void LogLine(const std::string &line) override {
        m_logLines.push_back(line);
        // One line comes in per call, so dropping one is enough to stay at the limit.
        if (m_logLines.size() > kLogLinesShown)
            m_logLines.pop_front();
    }
    // At most 20 times a second.
    void Tick(HostModel &model, Clock::time_point now, bool final) override {
        if (!final && now - m_lastDraw < std::chrono::milliseconds(50))
            return;
        m_lastDraw = now;
        Draw(model, now);
    }

private:
    void Draw(HostModel &model, Clock::time_point now) {
        const HostInfo &info = model.Info();
        // Moves the cursor to the top left. The frame is collected in s and written in one go, so
        // a half-built one is not shown.
        std::string s = "\x1b[H";
        // The escape before the newline erases the rest of the row; without it, the end of a
        // longer line from the last frame would remain.
        auto add = [&s](const std::string &line) { s += line + "\x1b[K\n"; };
        add(Text("zolvik-host  %.1f s  %g frames/s  (Ctrl-C stops)",
                 std::chrono::duration<double>(now - info.start).count(), info.rate));
        add("driver    " + info.library);
        add("UDP " + std::to_string(phone_keys::kPort) + "  " + info.portNote);
        for (const std::string &note : info.runtimeNotes)
            add(note);
        add("");
        if (model.Devices().empty())
            add("(no controllers registered yet)");
        for (const Device &d : model.Devices()) {
            double e[3];
            Euler(d, e);
            add(d.serial + (d.index == vr::k_unTrackedDeviceIndexInvalid ? "  (not active)"
                                                                         : "  device " + std::to_string(d.index)));
            // Fixed widths keep the numbers from jumping sideways as signs and digits change: -0.3
            // takes 8 columns as " -0.3000".
            add(Text("  position  x %8.4f  y %8.4f  z %8.4f", d.position[0], d.position[1], d.position[2]));
            add(Text("  rotation  w %7.4f  x %7.4f  y %7.4f  z %7.4f   euler %7.2f %7.2f %7.2f", d.rotation[0],
                     d.rotation[1], d.rotation[2], d.rotation[3], e[0], e[1], e[2]));
            add(Text("  trigger   %6.3f ", Value(d, "/input/trigger/value")) +
                Mark(d, "/input/trigger/click", "click") + Text("     grip %6.3f ", Value(d, "/input/grip/value")) +
                Mark(d, "/input/grip/click", "click"));
            add(Text("  stick     x %6.3f  y %6.3f  ", Value(d, "/input/joystick/x"), Value(d, "/input/joystick/y")) +
                Mark(d, "/input/joystick/click", "click") + " " + Mark(d, "/input/joystick/touch", "touch"));
            add("  menu      " + Mark(d, "/input/application_menu/click", "menu") + "     system " +
                (d.systemPressed ? "PRESSED" : "-------") + Text("  pulses %d", d.systemPulses));
            add(Text("  datagrams %llu   last update %s", static_cast<unsigned long long>(d.datagrams),
                     Since(d, now).c_str()));
            add("");
        }
        add("debug log (" + model.LogPlaces() + "), new lines:");
        for (const std::string &line : m_logLines)
            add("  " + line);
        // Erases everything below the cursor, for when this frame has fewer lines than the last.
        s += "\x1b[J";
        std::fputs(s.c_str(), stdout);
        std::fflush(stdout);
    }

    static const size_t kLogLinesShown = 12;
    std::deque<std::string> m_logLines;
    Clock::time_point m_lastDraw;
};

}  // namespace

// The caller owns the object; these factories are the way to reach classes that have no name
// outside this file.
std::unique_ptr<HostOutput> MakeJsonOutput() { return std::unique_ptr<HostOutput>(new JsonOutput); }
std::unique_ptr<HostOutput> MakePlainOutput() { return std::unique_ptr<HostOutput>(new PlainOutput); }
std::unique_ptr<HostOutput> MakeLiveOutput() { return std::unique_ptr<HostOutput>(new LiveOutput); }
