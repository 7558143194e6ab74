/*
 * Decides from facts gathered beforehand whether phones can reach the bridge's ports, and words
 * the answer. JudgeAll hands each address to Judge, which picks the Windows or the ufw reasoning;
 * both put the page's TCP port and the data channel's UDP port through the rules separately, then
 * fill one Reach. ConsoleLines turns the results into terminal text. Apart from that,
 * AllowParameters writes the arguments of the elevated step and ParseAllow reads them back, so the
 * two must change together.
 */
#include "program/reach.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace bridge {
namespace reach {

namespace {

using firewall::Category;
using firewall::Facts;
using firewall::Profile;
using firewall::Rule;

constexpr int kTcp = 6, kUdp = 17;

std::string Lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string Trim(const std::string &text) {
    const size_t a = text.find_first_not_of(" \t\r\n");
    // Blank text must leave here: substr would throw with npos as its start.
    if (a == std::string::npos)
        return "";
    return text.substr(a, text.find_last_not_of(" \t\r\n") - a + 1);
}

bool Digits(const std::string &text, size_t maxLength) {
    return !text.empty() && text.size() <= maxLength &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A port number as Windows and ufw write it: digits, 1 to 65535.
bool ParsePort(const std::string &text, long *port) {
    // Five digits at most, so stol cannot overflow. 70000 gets through here and is turned down by
    // the range check, but *port then already holds it: callers must go by the result.
    if (!Digits(text, 5))
        return false;
    *port = std::stol(text);
    return *port >= 1 && *port <= 65535;
}

// "Public" as Settings names it.
const char *CategoryName(Category c) {
    switch (c) {
        case Category::kPublic:
            return "Public";
        case Category::kPrivate:
            return "Private";
        case Category::kDomain:
            return "Domain";
        case Category::kUnknown:
            break;
    }
    return "";
}

// Anything but Private and Domain falls to Public, kUnknown too, so JudgeWindows sorts out
// kUnknown before it calls this.
Profile ProfileOf(Category c) {
    return c == Category::kPrivate  ? firewall::kPrivate
           : c == Category::kDomain ? firewall::kDomain
                                    : firewall::kPublic;
}

const firewall::ProfileState &StateOf(const Facts &facts, Profile p) {
    return p == firewall::kPrivate ? facts.privateProfile : p == firewall::kDomain ? facts.domain : facts.publicProfile;
}

// Gives the spelling to compare, not a verdict: C:/Apps/Bridge.exe and c:\apps\bridge.exe both
// become the latter.
std::string SamePath(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return Lower(path);
}

bool ListHasWord(const std::string &list, const std::string &word) {
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ','))
        if (Lower(Trim(item)) == Lower(word))
            return true;
    return false;
}

// Whether a rule speaks of phones on the LAN reaching this program's port.
// A rule for some remote addresses only, or for a service, is left out either
// way: it neither lets every phone in nor keeps every phone out.
bool Applies(const Rule &r, const Facts &facts, Profile profile, const std::string &interfaceType, int protocol,
             uint16_t port) {
    if (!r.enabled || !r.inbound || !(r.profiles & profile))
        return false;
    if (r.protocol != 256 && r.protocol != protocol)
        return false;
    // No list or * means every port. A word such as RPC is no number, so PortListHas finds nothing
    // and the rule is left out.
    const std::string ports = Trim(r.localPorts);
    if (!ports.empty() && ports != "*" && !PortListHas(ports, port))
        return false;
    if (!r.application.empty() && r.application != "*" && SamePath(r.application) != SamePath(facts.program))
        return false;
    if (!r.service.empty())
        return false;
    // LocalSubnet anywhere in the list is enough, even beside single addresses, as it covers
    // phones on the LAN.
    const std::string remote = Trim(r.remoteAddresses);
    if (!remote.empty() && remote != "*" && !ListHasWord(remote, "LocalSubnet"))
        return false;
    // A network whose interface type is not known passes, so a rule for certain types still counts
    // there.
    const std::string types = Trim(r.interfaceTypes);
    if (!types.empty() && !ListHasWord(types, "All") && !interfaceType.empty() && !ListHasWord(types, interfaceType))
        return false;
    return true;
}

// kOpen is the default, so an empty Gate{} means nothing stands in the way; Through and
// JudgeWindows rely on that.
struct Gate {
    enum Kind { kOpen, kClosed, kRuleBlocks, kAllBlocked } kind = kOpen;
    std::string rule;  // kRuleBlocks: its name
};

// Windows' order: a block rule wins over any allow rule; with neither, the
// profile's default.
Gate Through(const Facts &facts, Profile profile, const std::string &interfaceType, int protocol, uint16_t port) {
    const firewall::ProfileState &s = StateOf(facts, profile);
    if (!s.enabled)
        return {};
    // Comes before the rules because this setting overrides allow rules too.
    if (s.blockAllInbound)
        return {Gate::kAllBlocked, ""};
    // An allow rule only raises this and the loop goes on, since a block rule further down still
    // wins: with a default of false, an allow rule followed by a block rule ends in kRuleBlocks,
    // the allow rule alone in kOpen.
    bool allowed = s.inboundAllowed;
    for (const Rule &r : facts.rules) {
        if (!Applies(r, facts, profile, interfaceType, protocol, port))
            continue;
        if (!r.allow)
            return {Gate::kRuleBlocks, r.name};
        allowed = true;
    }
    return {allowed ? Gate::kOpen : Gate::kClosed, ""};
}

std::string Why(const Gate &g, const std::string &category) {
    switch (g.kind) {
        case Gate::kClosed:
            return "no rule lets the bridge in on " + category + " networks";
        case Gate::kRuleBlocks:
            return "the rule \"" + g.rule + "\" blocks the bridge on " + category + " networks";
        case Gate::kAllBlocked:
            return "it blocks every incoming connection on " + category + " networks";
        case Gate::kOpen:
            break;
    }
    return "";
}

// Finds the address's network, turns its category into a profile and tests both ports under it.
// TCP decides first: without the page the data channel is of no use, so a shut TCP port gives
// kBlocked whatever UDP does, and kUdpBlocked implies that TCP is open.
Reach JudgeWindows(const Facts &facts, const std::string &address, uint16_t tcpPort, uint16_t udpPort) {
    Reach r;
    r.address = address;
    firewall::Network network;
    for (const firewall::Network &n : facts.networks)
        if (n.address == address)
            network = n;
    r.category = CategoryName(network.category);
    r.network = network.name;
    // Must come before ProfileOf, which would judge an unknown category as Public.
    if (!facts.policyRead || network.category == Category::kUnknown) {
        r.state = Reach::State::kUnknown;
        r.what = "could not tell whether the firewall lets phones in";
        return r;
    }
    r.profile = ProfileOf(network.category);
    const Gate tcp = Through(facts, r.profile, network.interfaceType, kTcp, tcpPort);
    // Port 0 means no data channel runs, and the default open Gate keeps it from spoiling the
    // result.
    const Gate udp = udpPort ? Through(facts, r.profile, network.interfaceType, kUdp, udpPort) : Gate{};
    if (tcp.kind == Gate::kOpen && udp.kind == Gate::kOpen) {
        r.state = Reach::State::kAllows;
        r.what = "allows phones";
        return r;
    }
    const Gate &shut = tcp.kind != Gate::kOpen ? tcp : udp;
    if (tcp.kind != Gate::kOpen) {
        r.state = Reach::State::kBlocked;
        r.what = "blocks phones: " + Why(tcp, r.category);
    } else {
        r.state = Reach::State::kUdpBlocked;
        r.what = "lets phones open the page but not its data channel (UDP " + std::to_string(udpPort) +
                 "), so their updates go over WebSocket, which can stall on a lost packet: " + Why(udp, r.category);
    }
    // Private networks are what the bridge is for: the first way out, when
    // the firewall lets phones in there.
    const bool privateOpen =
        network.category == Category::kPublic &&
        Through(facts, firewall::kPrivate, network.interfaceType, kTcp, tcpPort).kind == Gate::kOpen &&
        (!udpPort || Through(facts, firewall::kPrivate, network.interfaceType, kUdp, udpPort).kind == Gate::kOpen);
    const std::string name = network.name.empty() ? "the network" : network.name;
    if (privateOpen)
        r.ways.push_back("make this network Private: Settings → Network & internet → " + name +
                         " → Network profile type: Private");
    // An allow rule changes nothing while a block rule or "block all" holds.
    r.canAllow = tcp.kind != Gate::kRuleBlocks && tcp.kind != Gate::kAllBlocked && udp.kind != Gate::kRuleBlocks &&
                 udp.kind != Gate::kAllBlocked;
    // Each way is printed on its own line, so a second one starts with "or" to read as an
    // alternative.
    const std::string or_ = r.ways.empty() ? "" : "or ";
    if (r.canAllow)
        r.ways.push_back(or_ + "allow the bridge on " + r.category +
                         " networks: the PC page's button \"Allow phones through the firewall\" (Windows asks for "
                         "the administrator's consent)");
    else if (shut.kind == Gate::kRuleBlocks)
        r.ways.push_back(or_ + "turn off or delete the rule \"" + shut.rule +
                         "\": Windows Defender Firewall → Advanced settings → Inbound Rules");
    else
        r.ways.push_back(or_ + "let connections in on " + r.category +
                         " networks: Windows Security → Firewall & network protection → " + r.category +
                         " network → Incoming connections");
    return r;
}

// A key's value in a shell-style settings file (KEY=value or KEY="value").
std::string Setting(const std::string &text, const std::string &key) {
    // The key must open the trimmed line, so a line commented out with # does not match. The loop
    // runs to the end and the last assignment wins, as in a shell; a key not found gives an empty
    // value.
    std::stringstream in(text);
    std::string line, value;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.compare(0, key.size() + 1, key + "=") != 0)
            continue;
        value = Trim(line.substr(key.size() + 1));
        if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
            value = value.substr(1, value.size() - 2);
    }
    return value;
}

enum class UfwPort { kOpen, kClosed, kDenied };

// ufw's own record of its rules, "### tuple ### ACTION PROTO DPORT DST SPORT
// SRC [APPS] DIRECTION", first match wins. A rule for some sources or one
// interface counts as open: a phone may be among them, and nothing is said
// on a guess; nor after a rule of the user's own that denies the port.
UfwPort UfwThrough(const std::string &rules, const std::string &protocol, uint16_t port) {
    static const std::string kTuple = "### tuple ###";
    std::stringstream in(rules);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, kTuple.size(), kTuple) != 0)
            continue;
        // Numbered from 0, the words are f[0] action, f[1] protocol, f[2] port, f[3] destination,
        // f[5] source, and the last one the direction. An inbound line that starts "allow_log tcp
        // 8000:9000" thus opens TCP 8443 and is skipped for UDP.
        std::stringstream words(line.substr(kTuple.size()));
        std::vector<std::string> f;
        for (std::string w; words >> w;)
            f.push_back(w);
        // Seven words are the least a full tuple has, and the indexes below need them. The prefix
        // also takes an inbound rule bound to one interface, such as in_eth0.
        if (f.size() < 7 || f.back().compare(0, 2, "in") != 0)
            continue;
        const std::string action = f[0].substr(0, f[0].find('_'));
        if (f[1] != "any" && f[1] != protocol)
            continue;
        if (f[2] != "any" && !PortListHas(f[2], port))
            continue;
        if (action == "allow" || action == "limit")
            return UfwPort::kOpen;
        // A denial for some sources, one destination or one interface does not settle the matter,
        // and the search goes on to later rules.
        const bool everyone = f[3] == "0.0.0.0/0" && f[5] == "0.0.0.0/0" && f.back() == "in";
        if ((action == "deny" || action == "reject") && everyone)
            return UfwPort::kDenied;
    }
    return UfwPort::kClosed;
}

// Each early return leaves the default kQuiet with just the address filled in. A sentence and a
// command come only when ufw is on, its three files were read, input is refused by default, no
// needed port is denied to everyone and at least one has no rule opening it.
Reach JudgeUfw(const Facts &facts, const std::string &address, uint16_t tcpPort, uint16_t udpPort) {
    Reach r;
    r.address = address;
    if (!facts.ufwConfRead || !facts.ufwDefaultRead || !facts.ufwRulesRead ||
        Lower(Setting(facts.ufwConf, "ENABLED")) != "yes")
        return r;
    const std::string policy = Setting(facts.ufwDefault, "DEFAULT_INPUT_POLICY");
    if (policy != "DROP" && policy != "REJECT")
        return r;
    const UfwPort tcpGate = UfwThrough(facts.ufwRules, "tcp", tcpPort);
    const UfwPort udpGate = udpPort ? UfwThrough(facts.ufwRules, "udp", udpPort) : UfwPort::kOpen;
    if (tcpGate == UfwPort::kDenied || udpGate == UfwPort::kDenied)
        return r;
    const bool tcpShut = tcpGate == UfwPort::kClosed, udpShut = udpGate == UfwPort::kClosed;
    if (!tcpShut && !udpShut)
        return r;
    const std::string tcp = std::to_string(tcpPort), udp = std::to_string(udpPort);
    // A port without a protocol opens both in ufw, so equal ports need one command: 8443 twice
    // gives "sudo ufw allow 8443", while 8443 and 8444 give two, joined by && so that the second
    // runs only if the first succeeded.
    if (tcpShut && udpShut)
        r.command = tcpPort == udpPort ? "sudo ufw allow " + tcp
                                       : "sudo ufw allow " + tcp + "/tcp && sudo ufw allow " + udp + "/udp";
    else
        r.command = tcpShut ? "sudo ufw allow " + tcp + "/tcp" : "sudo ufw allow " + udp + "/udp";
    if (tcpShut) {
        r.state = Reach::State::kBlocked;
        r.what = "ufw blocks phones: TCP " + tcp + (udpShut ? " and UDP " + udp + " are" : " is") + " not open";
    } else {
        r.state = Reach::State::kUdpBlocked;
        r.what = "ufw lets phones open the page but not its data channel: UDP " + udp + " is not open";
    }
    r.ways.push_back("open " + std::string(tcpShut && udpShut ? "them" : "it") + ": " + r.command);
    return r;
}

}  // namespace

// Both ends of a range count as inside, and the first item that holds the port settles it: in
// "8000-9000,8443" port 8443 is found by the range. Items that are neither numbers nor ranges are
// passed over.
bool PortListHas(const std::string &list, uint16_t port) {
    std::string items = list;
    std::stringstream in(items);
    std::string item;
    while (std::getline(in, item, ',')) {
        item = Trim(item);
        if (item == "*" || item == "any")
            return true;
        const size_t dash = item.find_first_of("-:");
        long a = 0, b = 0;
        if (dash == std::string::npos) {
            if (ParsePort(item, &a) && a == port)
                return true;
        } else if (ParsePort(item.substr(0, dash), &a) && ParsePort(item.substr(dash + 1), &b) && a <= port &&
                   port <= b) {
            return true;
        }
    }
    return false;
}

Reach Judge(const Facts &facts, const std::string &address, uint16_t tcpPort, uint16_t udpPort) {
    switch (facts.system) {
        case Facts::System::kWindows:
            return JudgeWindows(facts, address, tcpPort, udpPort);
        case Facts::System::kUfw:
            return JudgeUfw(facts, address, tcpPort, udpPort);
        case Facts::System::kNone:
            break;
    }
    Reach r;
    r.address = address;
    return r;
}

std::vector<Reach> JudgeAll(const Facts &facts, const std::vector<std::string> &addresses, uint16_t tcpPort,
                            uint16_t udpPort) {
    std::vector<Reach> out;
    for (const std::string &address : addresses)
        out.push_back(Judge(facts, address, tcpPort, udpPort));
    return out;
}

std::vector<std::string> ConsoleLines(const std::vector<Reach> &all) {
    std::vector<std::string> out;
    auto add = [&out](const std::string &line) {
        if (std::find(out.begin(), out.end(), line) == out.end())
            out.push_back(line);
    };
    for (const Reach &r : all) {
        // JudgeUfw leaves the category empty, so its sentences carry no address and, being the
        // same for every address, shrink to one.
        std::string where;
        if (!r.category.empty())
            where = " (" + r.address + ", " + r.category + " network" +
                    (r.network.empty() ? "" : " \"" + r.network + "\"") + ")";
        switch (r.state) {
            case Reach::State::kQuiet:
                break;
            case Reach::State::kAllows:
                add("firewall" + where + ": " + r.what);
                break;
            case Reach::State::kUnknown:  // the same for every address
                add("firewall: " + r.what);
                break;
            case Reach::State::kBlocked:
            case Reach::State::kUdpBlocked:
                add("firewall" + where + ": " + r.what);
                for (const std::string &way : r.ways)
                    add("  " + way);
                break;
        }
    }
    return out;
}

// Profile number 2 with ports 8443 and 8444 gives "--allow-firewall 2 8443 8444". Nothing here can
// hold a blank, so no quoting is needed. ParseAllow refuses port 0, so both ports must be set.
std::string AllowParameters(const AllowRequest &request) {
    return std::string(kAllowFlag) + " " + std::to_string(static_cast<unsigned>(request.profile)) + " " +
           std::to_string(request.tcpPort) + " " + std::to_string(request.udpPort);
}

std::string QuoteArgument(const std::string &argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos)
        return argument;
    std::string out = "\"";
    for (size_t i = 0;; ++i) {
        size_t backslashes = 0;
        while (i < argument.size() && argument[i] == '\\') {
            ++backslashes;
            ++i;
        }
        if (i == argument.size()) {
            out.append(backslashes * 2, '\\');  // the closing quote stays a quote
            break;
        }
        if (argument[i] == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        out += argument[i];
    }
    return out + "\"";
}

// The parameters must come already quoted where needed; quoting them here would fuse them into one
// argument.
std::string CommandLine(const std::string &program, const std::string &parameters) {
    return QuoteArgument(program) + " " + parameters;
}

// The request is written only after every check has passed, so on failure it keeps its content and
// *error says what was wrong.
bool ParseAllow(const std::vector<std::string> &args, AllowRequest *request, std::string *error) {
    if (args.size() != 4 || args[0] != kAllowFlag) {
        *error = std::string(kAllowFlag) + " takes exactly a profile and two ports";
        return false;
    }
    // Exactly one profile: a sum such as 3, for two at once, is refused.
    if (args[1] != "1" && args[1] != "2" && args[1] != "4") {
        *error = "not a profile: " + args[1];
        return false;
    }
    long tcp = 0, udp = 0;
    for (size_t i = 2; i < 4; ++i) {
        long *port = i == 2 ? &tcp : &udp;
        // No sign, no leading zero, no spaces: only what the bridge writes.
        if (args[i].size() > 1 && args[i][0] == '0')
            *port = 0;
        else if (!ParsePort(args[i], port))
            *port = 0;
        // 0 marks every refusal in one way: 08443 for its leading zero, 70000 for its range, 0
        // itself for being below 1.
        if (*port == 0) {
            *error = "not a port: " + args[i];
            return false;
        }
    }
    request->profile = static_cast<firewall::Profile>(std::stoul(args[1]));
    request->tcpPort = static_cast<uint16_t>(tcp);
    request->udpPort = static_cast<uint16_t>(udp);
    return true;
}

}  // namespace reach
}  // namespace bridge
