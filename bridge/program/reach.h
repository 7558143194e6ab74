// Whether the firewall lets phones reach the bridge on each of its
// addresses, and what to tell the user when it does not: decided from the
// facts base/firewall.h gathers, so that every case can be tested anywhere.
// Also the elevated step's command line, built here and checked again by the
// program it starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/firewall.h"

namespace bridge {
namespace reach {

struct Reach {
    enum class State {
        kQuiet,  // nothing worth saying (no firewall known, or not known well enough on Linux)
        kAllows,
        kUnknown,  // Windows could not tell
        kBlocked,  // phones cannot open the page
        kUdpBlocked,  // the page opens, its data channel does not
    } state = State::kQuiet;
    std::string address;
    std::string category;  // "Public", "Private", "Domain" or empty
    std::string network;  // its name, or empty
    std::string what;  // one plain line: what is so, or what blocks phones
    std::vector<std::string> ways;  // the ways out, each a plain line
    std::string command;  // Linux: the one command that opens the ports
    bool canAllow = false;  // the PC page's button would let phones in
    firewall::Profile profile = firewall::kPublic;  // the button's profile
};

// tcpPort: the page's; udpPort: the data channel's, 0 when it is not running.
Reach Judge(const firewall::Facts &facts, const std::string &address, uint16_t tcpPort, uint16_t udpPort);
std::vector<Reach> JudgeAll(const firewall::Facts &facts, const std::vector<std::string> &addresses, uint16_t tcpPort,
                            uint16_t udpPort);

// The lines the terminal shows at the start, each said once.
std::vector<std::string> ConsoleLines(const std::vector<Reach> &all);

// Whether a Windows rule's port list ("*", "8443", "8000-9000,8443", "RPC")
// or a ufw rule's ("any", "8443", "8000:9000", "80,443") holds the port.
bool PortListHas(const std::string &list, uint16_t port);

// The elevated step: its arguments, and the whole command line as Windows
// would split it (for the log).
struct AllowRequest {
    firewall::Profile profile = firewall::kPublic;
    uint16_t tcpPort = 0, udpPort = 0;
};
constexpr char kAllowFlag[] = "--allow-firewall";
std::string AllowParameters(const AllowRequest &request);
std::string CommandLine(const std::string &program, const std::string &parameters);
// One argument quoted the way CommandLineToArgvW reads it back.
std::string QuoteArgument(const std::string &argument);
// The elevated program's check of what it was given (after argv[0]): the flag,
// a profile's number and two port numbers, digits only, nothing else.
bool ParseAllow(const std::vector<std::string> &args, AllowRequest *request, std::string *error);

}  // namespace reach
}  // namespace bridge
