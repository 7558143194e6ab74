// What the system says about the firewall in front of the bridge's ports,
// as plain data: program/reach.cpp decides what to tell the user, and the
// tests hand it made-up facts. firewall_win32.cpp asks the network list
// manager and the firewall's policy objects; firewall_posix.cpp reads ufw's
// files where an ordinary user may. Paths and names are UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bridge {
namespace firewall {

// The firewall's profiles, numbered as Windows numbers them
// (NET_FW_PROFILE2_*), so the number goes to the elevated step as is.
enum Profile : uint32_t { kDomain = 1, kPrivate = 2, kPublic = 4 };

enum class Category { kUnknown, kPublic, kPrivate, kDomain };

// One of Windows' firewall rules, as INetFwRule gives it.
struct Rule {
    std::string name;
    bool enabled = false;
    bool inbound = false;
    bool allow = false;
    uint32_t profiles = 0;  // Profile bits
    int protocol = 256;  // 6 TCP, 17 UDP, 256 any
    std::string localPorts;  // empty or "*": any; "8443", "8000-9000,8443", or keywords such as "RPC"
    std::string application;  // empty: any program; environment variables expanded
    std::string service;  // empty: any process; else services only
    std::string remoteAddresses;  // empty or "*": anyone; "LocalSubnet", or addresses
    std::string interfaceTypes;  // empty or "All"; else "Wireless", "Lan", "RemoteAccess"
};

struct ProfileState {
    bool enabled = true;
    bool blockAllInbound = false;
    bool inboundAllowed = false;  // the default action for what no rule names
};

// The network behind one of the bridge's addresses.
struct Network {
    std::string address;
    Category category = Category::kUnknown;
    std::string name;  // "HomeWifi", as Settings shows it
    std::string interfaceType;  // "Wireless", "Lan", "RemoteAccess"; empty when not known
};

struct Facts {
    enum class System { kNone, kWindows, kUfw } system = System::kNone;

    // Windows. policyRead: every profile and every rule was read.
    bool policyRead = false;
    ProfileState domain, privateProfile, publicProfile;
    std::vector<Rule> rules;
    std::string program;  // this program's path
    std::vector<Network> networks;

    // ufw, each file's text when an ordinary user may read it.
    bool ufwConfRead = false, ufwDefaultRead = false, ufwRulesRead = false;
    std::string ufwConf;  // /etc/ufw/ufw.conf
    std::string ufwDefault;  // /etc/default/ufw
    std::string ufwRules;  // /etc/ufw/user.rules
};

// What the system says about these addresses now. Never fails: what it
// could not read is left out (policyRead false, a network kUnknown).
Facts Read(const std::vector<std::string> &addresses);

// The elevated step, started by the bridge that serves.
struct Elevated {
    enum class Outcome { kDone, kNotHere, kRefused, kFailed } outcome = Outcome::kFailed;
    std::string detail;
};
// This program's own path (Windows), or empty.
std::string ProgramPath();
// Runs this program again with these arguments through the system's consent
// prompt and waits for it to end, or for giveUp() to say so.
Elevated RunElevated(const std::string &parameters, const std::function<bool()> &giveUp);
// In the elevated program: adds (or widens to this profile) the inbound
// rules that let this program's TCP and UDP ports in. 0 when done.
int AddRules(Profile profile, uint16_t tcpPort, uint16_t udpPort, std::string *error);

}  // namespace firewall
}  // namespace bridge
