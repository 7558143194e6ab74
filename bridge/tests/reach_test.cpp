// What the bridge says about the firewall in front of phones, from made-up
// facts: Windows' networks, profiles and rules, and ufw's files; and the
// elevated step's command line and its strict reading.
#include <gtest/gtest.h>

#include "program/reach.h"

namespace {

using bridge::firewall::Category;
using bridge::firewall::Facts;
using bridge::firewall::Rule;
using bridge::reach::Reach;

// The path has a space in it, which the command line test needs to see the program quoted.
const char kProgram[] = "C:\\Program Files\\Zolvik\\zolvik-bridge.exe";

// A rule tied to the bridge's program, on every port and from every address, so only the action,
// profile and protocol decide the outcome. Protocol 6 is TCP, 17 is UDP and 256 is either.
Rule ProgramRule(bool allow, uint32_t profiles, int protocol) {
    Rule r;
    r.name = "zolvik-bridge.exe";
    r.enabled = true;
    r.inbound = true;
    r.allow = allow;
    r.profiles = profiles;
    r.protocol = protocol;
    r.localPorts = "*";
    r.application = "c:/program files/zolvik/ZOLVIK-BRIDGE.EXE";  // written another way, the same file
    r.remoteAddresses = "*";
    r.interfaceTypes = "All";
    return r;
}

// A rule tied to ports instead of a program: application stays unset, so it holds for the bridge
// as for any other program. Its remote address is LocalSubnet, which has to count as letting
// phones in, or the case with rules for both ports by number would fail.
Rule PortRule(int protocol, const char *ports, uint32_t profiles) {
    Rule r;
    r.name = "a port";
    r.enabled = true;
    r.inbound = true;
    r.allow = true;
    r.profiles = profiles;
    r.protocol = protocol;
    r.localPorts = ports;
    r.remoteAddresses = "LocalSubnet";
    return r;
}

Facts Windows(Category category, std::vector<Rule> rules) {
    Facts f;
    f.system = Facts::System::kWindows;
    f.policyRead = true;
    f.program = kProgram;
    f.rules = std::move(rules);
    f.networks.push_back({"192.168.1.20", category, "HomeWifi", "Wireless"});
    return f;
}

TEST(Reach, WindowsNetworkProfileAndRules) {
    // Profiles are bits in a mask, so one rule can cover several: 2 is Private, 4 is Public, and
    // 0x7fffffff has both bits set and so matches either network.
    const uint32_t kPub = 4, kPriv = 2, kAll = 0x7fffffff;
    struct Case {
        const char *what;
        Facts facts;
        Reach::State state;
        bool canAllow;
        uint32_t profile;
        size_t ways;  // with "make this network Private" first when 2
        const char *says;  // a part of what
    };
    // A home Wi-Fi Windows classed as Public, after the first-listen prompt
    // was answered for private networks: allow on Private, block on Public.
    Facts prompted = Windows(Category::kPublic, {ProgramRule(true, kPriv, 6), ProgramRule(true, kPriv, 17),
                                                 ProgramRule(false, kPub, 6), ProgramRule(false, kPub, 17)});
    // The same four rules with only the category changed. On Private the block rules, which carry
    // bit 4 alone, no longer apply and the two allow rules decide.
    Facts privatePrompted = prompted;
    privatePrompted.networks[0].category = Category::kPrivate;
    Facts off = Windows(Category::kPublic, {});
    off.publicProfile.enabled = false;
    // The allow rule covers every profile and protocol, yet the answer is still blocked:
    // blockAllInbound outranks rules. That is why canAllow is false in this case, as one more
    // allow rule would change nothing.
    Facts blockAll = Windows(Category::kPublic, {ProgramRule(true, kAll, 256)});
    blockAll.publicProfile.blockAllInbound = true;
    Facts defaultAllow = Windows(Category::kPrivate, {});
    defaultAllow.privateProfile.inboundAllowed = true;
    // No rules at all here, so the allowed result can come only from the profile's default for
    // incoming connections.
    Facts unread = Windows(Category::kPrivate, {});
    unread.policyRead = false;
    Facts disabled = Windows(Category::kPrivate, {ProgramRule(true, kAll, 256)});
    disabled.rules[0].enabled = false;
    Facts otherProgram = Windows(Category::kPrivate, {ProgramRule(true, kAll, 256)});
    otherProgram.rules[0].application = "C:\\Games\\other.exe";
    // The ports and profile would do, but the rule admits a single remote address. A phone may
    // have any address on the network, so this must not count as letting phones in.
    Facts someAddresses = Windows(Category::kPrivate, {PortRule(256, "", kAll)});
    someAddresses.rules[0].remoteAddresses = "192.168.1.5";
    Facts service = Windows(Category::kPrivate, {PortRule(256, "", kAll)});
    service.rules[0].service = "Spooler";
    // Both rules match the port, one for TCP and one for UDP, so the interface type is all that
    // keeps them from applying: they say Lan and the network is Wireless.
    Facts wired = Windows(Category::kPrivate, {PortRule(6, "8443", kAll), PortRule(17, "8443", kAll)});
    wired.rules[0].interfaceTypes = wired.rules[1].interfaceTypes = "Lan";
    Facts outbound = Windows(Category::kPrivate, {ProgramRule(true, kAll, 256)});
    outbound.rules[0].inbound = false;
    // No rule on either profile, so moving the network to Private would leave phones just as
    // blocked. Only one way is offered, the button. When a Private rule does let the bridge in,
    // the move is offered first and there are two.
    Facts publicWithPrivateShut = Windows(Category::kPublic, {});
    // The address is still listed but its category is not known, so no profile can be picked and
    // the result must be kUnknown, neither blocked nor allowed.
    Facts noNetwork = Windows(Category::kPrivate, {});
    noNetwork.networks[0].category = Category::kUnknown;

    const Case cases[] = {
        {"Public, the prompt's rules: a block rule wins, so Private is the way", prompted, Reach::State::kBlocked,
         false, kPub, 2, "the rule \"zolvik-bridge.exe\" blocks the bridge on Public networks"},
        {"the same on a Private network", privatePrompted, Reach::State::kAllows, false, kPriv, 0, "allows phones"},
        {"Public, no rule: make it Private is no help, the button is", publicWithPrivateShut, Reach::State::kBlocked,
         true, kPub, 1, "no rule lets the bridge in on Public networks"},
        {"the firewall off for the profile", off, Reach::State::kAllows, false, kPub, 0, "allows phones"},
        {"block all incoming on Public", blockAll, Reach::State::kBlocked, false, kPub, 2,
         "blocks every incoming connection on Public networks"},
        {"a profile whose default lets in", defaultAllow, Reach::State::kAllows, false, kPriv, 0, "allows phones"},
        {"rules for both ports by number",
         Windows(Category::kPrivate, {PortRule(6, "8000-9000", kPriv), PortRule(17, "80, 8443", kPriv)}),
         Reach::State::kAllows, false, kPriv, 0, "allows phones"},
        {"TCP only: the data channel is shut", Windows(Category::kPrivate, {PortRule(6, "8443", kAll)}),
         Reach::State::kUdpBlocked, true, kPriv, 1, "not its data channel (UDP 8443)"},
        {"a rule for another port", Windows(Category::kPrivate, {PortRule(256, "8444", kAll)}), Reach::State::kBlocked,
         true, kPriv, 1, "no rule"},
        {"a keyword port list", Windows(Category::kPrivate, {PortRule(6, "RPC", kAll), PortRule(17, "RPC", kAll)}),
         Reach::State::kBlocked, true, kPriv, 1, "no rule"},
        {"the rule for another profile", Windows(Category::kPrivate, {ProgramRule(true, kPub, 256)}),
         Reach::State::kBlocked, true, kPriv, 1, "no rule"},
        {"a disabled rule", disabled, Reach::State::kBlocked, true, kPriv, 1, "no rule"},
        {"an outbound rule", outbound, Reach::State::kBlocked, true, kPriv, 1, "no rule"},
        {"another program's rule", otherProgram, Reach::State::kBlocked, true, kPriv, 1, "no rule"},
        {"a rule for some remote addresses", someAddresses, Reach::State::kBlocked, true, kPriv, 1, "no rule"},
        {"a service's rule", service, Reach::State::kBlocked, true, kPriv, 1, "no rule"},
        {"a wired-only rule on the Wi-Fi", wired, Reach::State::kBlocked, true, kPriv, 1, "no rule"},
        {"the policy unread (Wine)", unread, Reach::State::kUnknown, false, kPub, 0,
         "could not tell whether the firewall lets phones in"},
        {"an address on no known network", noNetwork, Reach::State::kUnknown, false, kPub, 0, "could not tell"},
    };
    // Judge takes the facts, the address a phone would use, then the TCP port and the UDP port.
    // Every row asks about the same address with 8443 for both, so rows differ only in their
    // facts.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Reach r = bridge::reach::Judge(c.facts, "192.168.1.20", 8443, 8443);
        EXPECT_EQ(r.state, c.state);
        EXPECT_NE(r.what.find(c.says), std::string::npos) << r.what;
        EXPECT_EQ(r.canAllow, c.canAllow);
        EXPECT_EQ(r.ways.size(), c.ways);
        // The profile is compared only when something is blocked, since that is when it names what
        // to open. In the other rows the table's value is not checked: the unread policy row lists
        // kPub although its network is Private.
        if (c.state == Reach::State::kBlocked || c.state == Reach::State::kUdpBlocked) {
            EXPECT_EQ(static_cast<uint32_t>(r.profile), c.profile);
        }
        // The order matters as well as the count: the move to Private comes first and names the
        // network, and the second way starts with "or " so that the two read as one sentence.
        if (c.ways == 2) {
            EXPECT_EQ(r.ways[0],
                      "make this network Private: Settings → Network & internet → HomeWifi → "
                      "Network profile type: Private");
            EXPECT_EQ(r.ways[1].rfind("or ", 0), 0u) << r.ways[1];
        }
        // The last way must name the button whenever canAllow is set, so the advice and the
        // offered step agree. With two ways it comes second, with one it stands alone.
        if (c.canAllow) {
            EXPECT_NE(r.ways.back().find("Allow phones through the firewall"), std::string::npos);
        }
    }
}

// A UDP port of 0 means there is no data channel. The rule here admits TCP 8443 only, which gives
// kUdpBlocked in the table above where UDP 8443 is asked for too; with 0 it is enough.
TEST(Reach, NoDataChannelNoUdpRule) {
    const Reach r =
        bridge::reach::Judge(Windows(Category::kPrivate, {PortRule(6, "8443", 2)}), "192.168.1.20", 8443, 0);
    EXPECT_EQ(r.state, Reach::State::kAllows);
}

// For ufw the facts are the raw text of its files, and Judge parses them. A command is given only
// if all three files were read, ufw is on, incoming is dropped by default and no rule the user
// wrote already settles the port. Everything else ends in kQuiet with an empty command.
TEST(Reach, UfwSaysTheCommandOnlyWhenItKnows) {
    const char kEnabled[] = "# /etc/ufw/ufw.conf\nENABLED=yes\nLOGLEVEL=low\n";
    const char kDrop[] = "IPV6=yes\nDEFAULT_INPUT_POLICY=\"DROP\"\nDEFAULT_OUTPUT_POLICY=\"ACCEPT\"\n";
    const std::string head = "*filter\n### RULES ###\n\n";
    // A rule as ufw stores it: a tuple comment, then the iptables line made from it. Several rows
    // below give the tuple line alone and still expect it to count, so that line must be enough
    // for the parser. Its fields run action, protocol, port, destination, source port, source,
    // direction.
    const std::string ssh =
        "### tuple ### allow tcp 22 0.0.0.0/0 any 0.0.0.0/0 in\n-A ufw-user-input -p tcp "
        "--dport 22 -j ACCEPT\n\n";
    // The three flags say which files could be read: ufw.conf, the defaults, then the rules. The
    // expected command depends on which ports are shut: one plain number when TCP and UDP share
    // it, two commands joined by && when they differ, and a /udp suffix when TCP is already open.
    struct Case {
        const char *what;
        bool confRead, defaultRead, rulesRead;
        const char *conf, *defaults;
        std::string rules;
        uint16_t udp;
        Reach::State state;
        const char *command;
    } cases[] = {
        {"only ssh open", true, true, true, kEnabled, kDrop, head + ssh, 8443, Reach::State::kBlocked,
         "sudo ufw allow 8443"},
        {"another data channel port", true, true, true, kEnabled, kDrop, head + ssh, 9000, Reach::State::kBlocked,
         "sudo ufw allow 8443/tcp && sudo ufw allow 9000/udp"},
        {"TCP open, UDP not", true, true, true, kEnabled, kDrop,
         head + "### tuple ### allow tcp 8443 0.0.0.0/0 any 0.0.0.0/0 in\n", 8443, Reach::State::kUdpBlocked,
         "sudo ufw allow 8443/udp"},
        {"both, by one rule", true, true, true, kEnabled, kDrop,
         head + "### tuple ### allow any 8443 0.0.0.0/0 any 0.0.0.0/0 in\n", 8443, Reach::State::kQuiet, ""},
        {"a range and a list", true, true, true, kEnabled, kDrop,
         head + "### tuple ### allow tcp 8000:9000 0.0.0.0/0 any 0.0.0.0/0 in\n"
                "### tuple ### limit udp 53,8443 0.0.0.0/0 any 0.0.0.0/0 in\n",
         8443, Reach::State::kQuiet, ""},
        {"the LAN let in whole", true, true, true, kEnabled, kDrop,
         head + "### tuple ### allow any any 0.0.0.0/0 any 192.168.1.0/24 in\n", 8443, Reach::State::kQuiet, ""},
        {"denied by the user's own rule first", true, true, true, kEnabled, kDrop,
         head + "### tuple ### deny any 8443 0.0.0.0/0 any 0.0.0.0/0 in\n"
                "### tuple ### allow any 8443 0.0.0.0/0 any 0.0.0.0/0 in\n",
         8443, Reach::State::kQuiet, ""},
        {"an outgoing rule", true, true, true, kEnabled, kDrop,
         head + "### tuple ### allow any 8443 0.0.0.0/0 any 0.0.0.0/0 out\n", 8443, Reach::State::kBlocked,
         "sudo ufw allow 8443"},
        {"ufw not enabled", true, true, true, "ENABLED=no\n", kDrop, head + ssh, 8443, Reach::State::kQuiet, ""},
        {"incoming accepted by default", true, true, true, kEnabled, "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n", head + ssh,
         8443, Reach::State::kQuiet, ""},
        {"user.rules root's alone", true, true, false, kEnabled, kDrop, "", 8443, Reach::State::kQuiet, ""},
        {"no /etc/default/ufw", true, false, true, kEnabled, "", head + ssh, 8443, Reach::State::kQuiet, ""},
        {"no ufw", false, false, false, "", "", "", 8443, Reach::State::kQuiet, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Facts f;
        // Whether ufw.conf was read also decides the system here, so the "no ufw" row tests kNone
        // rather than a ufw with nothing readable.
        f.system = c.confRead ? Facts::System::kUfw : Facts::System::kNone;
        f.ufwConfRead = c.confRead;
        f.ufwDefaultRead = c.defaultRead;
        f.ufwRulesRead = c.rulesRead;
        f.ufwConf = c.conf;
        f.ufwDefault = c.defaults;
        f.ufwRules = c.rules;
        const Reach r = bridge::reach::Judge(f, "192.168.1.20", 8443, c.udp);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.command, c.command);
        // The button belongs to the Windows step; with ufw the user gets a command to type
        // instead, so canAllow stays false even when a port is shut.
        EXPECT_FALSE(r.canAllow);
        // Said once, however many addresses.
        const std::vector<std::string> lines =
            bridge::reach::ConsoleLines(bridge::reach::JudgeAll(f, {"192.168.1.20", "10.0.0.5"}, 8443, c.udp));
        // Two addresses are judged, yet a blocked result gives two lines in total, not two for
        // each, because ufw's answer is the same for both. A quiet result prints nothing.
        EXPECT_EQ(lines.size(), c.state == Reach::State::kQuiet ? 0u : 2u);
    }
}

// On Windows each address can sit on a network with its own profile, so each gets its own heading.
// The first is blocked and takes three lines, a heading and two ways; the second is allowed and
// takes one, which makes four.
TEST(Reach, ConsoleLines) {
    Facts f = Windows(Category::kPublic, {});
    f.networks.push_back({"10.0.0.5", Category::kPrivate, "Office", "Lan"});
    // The rule carries only the Private bit. It lets the Office address in, and it also makes the
    // move to Private worth offering for HomeWifi, which is why the first address has two ways.
    f.rules.push_back(PortRule(256, "8443", 2));
    const std::vector<std::string> lines =
        bridge::reach::ConsoleLines(bridge::reach::JudgeAll(f, {"192.168.1.20", "10.0.0.5"}, 8443, 8443));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "firewall (192.168.1.20, Public network \"HomeWifi\"): blocks phones: no rule lets the "
              "bridge in on Public networks");
    EXPECT_EQ(lines[1].rfind("  make this network Private: ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("  or allow the bridge on Public networks: ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "firewall (10.0.0.5, Private network \"Office\"): allows phones");

    // With the policy unread the answer no longer depends on the network, so both addresses
    // collapse into one line without an address in it.
    f.policyRead = false;
    EXPECT_EQ(bridge::reach::ConsoleLines(bridge::reach::JudgeAll(f, {"192.168.1.20", "10.0.0.5"}, 8443, 8443)),
              std::vector<std::string>{"firewall: could not tell whether the firewall lets phones in"});
}

// One parser serves both sources, so a range may be written with a dash as on Windows or a colon
// as in ufw. Entries compare as whole numbers: 84430 does not match 8443, but 08443 does. A
// reversed range such as 9000-8000 holds nothing, and one with an end left out is not read as
// open-ended.
TEST(Reach, PortLists) {
    const struct {
        const char *list;
        uint16_t port;
        bool has;
    } cases[] = {
        {"*", 8443, true},        {"8443", 8443, true},      {"8443", 8444, false},      {"80,8443", 8443, true},
        {"80, 8443", 8443, true}, {"8000-9000", 8443, true}, {"9000-8000", 8443, false}, {"8000:9000", 8443, true},
        {"RPC", 8443, false},     {"", 8443, false},         {"08443", 8443, true},      {"84430", 8443, false},
        {"-8443", 8443, false},   {"8443-", 8443, false},    {"any", 8443, true},        {"65535", 65535, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bridge::reach::PortListHas(c.list, c.port), c.has) << "\"" << c.list << "\" " << c.port;
}

// The request crosses to the elevated program as text, so writing, quoting and reading are tested
// together: AllowParameters writes the profile bit and both ports, CommandLine puts the quoted
// program in front, and ParseAllow has to accept what was written.
TEST(Reach, ElevatedCommandLine) {
    bridge::reach::AllowRequest request;
    request.profile = bridge::firewall::kPublic;
    request.tcpPort = 8443;
    request.udpPort = 9000;
    EXPECT_EQ(bridge::reach::AllowParameters(request), "--allow-firewall 4 8443 9000");
    EXPECT_EQ(bridge::reach::CommandLine(kProgram, bridge::reach::AllowParameters(request)),
              "\"C:\\Program Files\\Zolvik\\zolvik-bridge.exe\" --allow-firewall 4 8443 9000");
    // Backslashes are doubled only where a quote follows, as Windows splits arguments. In the
    // fourth row two backslashes before a quote become four, plus one to escape the quote, five in
    // all. A path without spaces stays bare, while an empty argument needs its quotes or it would
    // vanish.
    const struct {
        const char *in, *out;
    } quoted[] = {
        {"C:\\Zolvik\\zolvik-bridge.exe", "C:\\Zolvik\\zolvik-bridge.exe"},
        {"C:\\My Games\\", "\"C:\\My Games\\\\\""},  // the last backslash doubled, else it escapes the quote
        {"a \"b\"", "\"a \\\"b\\\"\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"", "\"\""},
    };
    for (const auto &q : quoted)
        EXPECT_EQ(bridge::reach::QuoteArgument(q.in), q.out) << q.in;

    // What the elevated program takes: only what the bridge writes.
    const struct {
        // The profile must be exactly one bit, so 1, 2 and 4 pass while 3, 7 and the all-profiles
        // mask are refused. Ports are plain decimal from 1 to 65535. A leading zero is refused
        // here although PortListHas accepts it, because the bridge never writes one.
        std::vector<std::string> args;
        bool ok;
    } parsed[] = {
        {{"--allow-firewall", "4", "8443", "9000"}, true},
        {{"--allow-firewall", "1", "1", "65535"}, true},
        {{"--allow-firewall", "2", "8443", "8443"}, true},
        {{"--allow-firewall", "3", "8443", "8443"}, false},
        {{"--allow-firewall", "7", "8443", "8443"}, false},
        {{"--allow-firewall", "2147483647", "8443", "8443"}, false},
        {{"--allow-firewall", "2", "0", "8443"}, false},
        {{"--allow-firewall", "2", "65536", "8443"}, false},
        {{"--allow-firewall", "2", "08443", "8443"}, false},
        {{"--allow-firewall", "2", "+8443", "8443"}, false},
        {{"--allow-firewall", "2", "8443 ", "8443"}, false},
        {{"--allow-firewall", "2", "8443", ""}, false},
        {{"--allow-firewall", "2", "8443"}, false},
        {{"--allow-firewall", "2", "8443", "8443", "--port"}, false},
        {{"--allow-firewall=2", "8443", "8443", "8443"}, false},
    };
    // The failure message reads args[1] and args[2], so each row needs at least three entries,
    // even one that tests a missing argument.
    for (const auto &p : parsed) {
        bridge::reach::AllowRequest r;
        std::string error;
        EXPECT_EQ(bridge::reach::ParseAllow(p.args, &r, &error), p.ok) << p.args[1] << " " << p.args[2];
        // Writing the parsed request again must give the same text, which shows that each number
        // landed in its own field: swapped ports would pass the check above but fail here for 8443
        // and 9000.
        if (p.ok) {
            EXPECT_EQ(bridge::reach::AllowParameters(r),
                      p.args[0] + " " + p.args[1] + " " + p.args[2] + " " + p.args[3]);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

}  // namespace

namespace {

// The step itself: on Windows (Wine too, which asks no one) this program
// started again through "runas" and waited for; elsewhere refused plainly.
TEST(Firewall, ElevatedStepIsWaitedFor) {
    // The program started is this test binary. The filter matches no test, so the second copy runs
    // nothing and ends at once; without it, it would reach this test again and start yet another
    // copy.
    const bridge::firewall::Elevated e =
        bridge::firewall::RunElevated("--gtest_filter=None.Here", [] { return false; });
    // An empty program path is how the test tells that there is no elevated step on this system,
    // so one test covers both platforms without a preprocessor branch.
    if (bridge::firewall::ProgramPath().empty()) {
        EXPECT_EQ(e.outcome, bridge::firewall::Elevated::Outcome::kNotHere);
        EXPECT_EQ(e.detail, "only on Windows");
    } else {
        // Once started, the step must come back as kDone; the detail is printed on failure because
        // it may say why it did not.
        EXPECT_EQ(e.outcome, bridge::firewall::Elevated::Outcome::kDone) << e.detail;
    }
}

}  // namespace
