/*
 * Builds the JSON behind the PC page and carries out its buttons. Pairing gives the addresses with
 * their QR codes, State the general picture, Pose the last hands sent, and Act changes the
 * registry, the token or the firewall. Registry and firewall readings are cached with a time,
 * which a button sets far into the past after a change so that the next State reads again. m_mutex
 * guards the token, its version, the UDP facts and the driver cache; it is not recursive, so a
 * method that locks it must not be called with it held.
 */
#include "program/pc_page.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "base/firewall.h"
#include "base/platform.h"
#include "files.h"
#include "net.h"
#include "program/qr.h"
#include "program/reach.h"
#include "program/registration.h"
#include "program/state.h"

namespace bridge {

namespace {

using Json = nlohmann::ordered_json;

constexpr double kDriverSeconds = 2.0;  // how often the registry is read again while a page is open
constexpr double kFirewallSeconds = 10.0;  // and the firewall's rules, which take longer to read

Json Inputs(const phone::State &s) {
    return Json{{"trigger", s.trigger},
                {"triggerClick", s.triggerClick},
                {"grip", s.grip},
                {"menu", s.menu},
                {"system", s.system},
                {"stick", {s.stickX, s.stickY}},
                {"stickClick", s.stickClick}};
}

Json Hand(const phone::State &s, double age) {
    Json hand = Inputs(s);
    hand["q"] = {s.quat[0], s.quat[1], s.quat[2], s.quat[3]};
    hand["p"] = {s.pos[0], s.pos[1], s.pos[2]};
    hand["age"] = age;
    return hand;
}

// A page's own words, as the PC page reads them.
Json Steps(const PageSteps &p, double now) {
    // The tables are indexed by the enumerators' values, so their order must follow the enums: a
    // stage added in the middle there would shift the words here.
    static const char *const kStage[] = {"open", "started"};
    static const char *const kMotion[] = {"wait", "ok", "refused", "none"};
    static const char *const kView[] = {"shown", "hidden", "closed"};
    return Json{{"page", p.id},
                {"address", p.address},
                {"stage", kStage[static_cast<int>(p.report.stage)]},
                {"motion", kMotion[static_cast<int>(p.report.motion)]},
                {"view", kView[static_cast<int>(p.report.view)]},
                {"wsRefused", p.report.link == PageLink::kWebSocketRefused},
                {"openedAgo", now - p.opened}};
}

// Compact, on one line. Bytes that are not valid UTF-8 are replaced: with the default handler dump
// would throw, and names that come from the system need not be UTF-8.
std::string Dump(const Json &json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// The script moves on first; the meta refresh and the link serve a browser that runs no script.
bool OpenPcPage(const std::string &stateDir, const std::string &url, std::string *file) {
    *file = files::Join(stateDir, "pc-page.html");
    // replace(): the history keeps the page, not this file's step to it.
    const std::string page =
        "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Zolvik bridge</title>\n"
        "<script>location.replace(\"" +
        url + "\");</script>\n<meta http-equiv=\"refresh\" content=\"0; url=" + url + "\">\n<p><a href=\"" + url +
        "\">The PC page</a></p>\n";
    std::string error;
    return files::Replace(*file, page, &error, files::Access::kOwnerOnly) && platform::OpenInBrowser(*file);
}

// The token is copied out of the options because Act replaces m_token, while m_options stays as
// given and is read without m_mutex. The three pointers are kept, not owned, and must outlive the
// page.
PcPage::PcPage(const PcPageOptions &options, Server *server, Problems *problems, Log *log)
    : m_options(options), m_server(server), m_problems(problems), m_log(log), m_token(options.token) {}

void PcPage::SetUdp(bool held, const std::string &holders) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_udpHeld = held;
    m_udpHolders = holders;
}

// One URL for each of m_options.addresses, in the same order: Pairing matches the two by index.
// The lock is for m_token, which the new-token button may be replacing.
std::vector<std::string> PcPage::PhoneUrls() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const PairingAddress &a : m_options.addresses)
        out.push_back("https://" + a.address + ":" + std::to_string(m_options.port) + "/?k=" + m_token);
    return out;
}

std::string PcPage::Pairing() {
    const std::vector<std::string> urls = PhoneUrls();
    Json addresses = Json::array();
    for (size_t i = 0; i < urls.size(); ++i) {
        const PairingAddress &a = m_options.addresses[i];
        addresses.push_back({{"address", a.address},
                             {"adapter", a.adapter},
                             {"unlikely", a.unlikely},
                             {"url", urls[i]},
                             {"svg", SvgQr(urls[i])}});
    }
    // Not taken earlier: PhoneUrls locks m_mutex itself, and one thread must not lock a std::mutex
    // twice.
    std::lock_guard<std::mutex> lock(m_mutex);
    return Dump({{"version", m_pairingVersion},
                 {"fingerprint", m_options.fingerprint},
                 {"port", m_options.port},
                 {"channelPort", m_server->ChannelRunning() ? m_server->ChannelPort() : 0},
                 {"addresses", addresses}});
}

Json PcPage::Driver(double now) {
    // Held over the registry reading too: a second page asking meanwhile waits and then gets the
    // fresh copy.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read at 10.0, the report still serves at 11.9 and is read again at 12.0, since 2.0 is not
    // below the limit.
    if (now - m_driverAt < kDriverSeconds && !m_driver.is_null())
        return m_driver;
    Json driver;
    if (m_options.udpLocal) {
        const path_registry::Report report = DriverReport();
        Json lines = Json::array();
        for (const std::string &line : report.Lines())
            lines.push_back(line);
        driver = {{"local", true},
                  {"registry", report.path},
                  {"missing", report.DriverMissing()},
                  {"canRegister", !DefaultDriverFolder().empty()},
                  {"lines", lines}};
    } else {
        driver = {{"local", false}};
    }
    m_driver = driver;
    m_driverAt = now;
    return m_driver;
}

std::string PcPage::State(double now) {
    Json phones = Json::array();
    for (const PhoneStatus &p : m_server->Phones(now, true)) {
        // The id goes out as text and comes back as text with the disconnect button: a JavaScript
        // number is exact only up to 2^53. The hand stays empty while sinceLast is negative.
        Json phone = {{"id", std::to_string(p.id)},
                      {"hand", p.sinceLast < 0 ? ""
                               : p.left        ? "left"
                                               : "right"},
                      {"address", p.address},
                      {"page", p.page},
                      {"transport", p.transport},
                      {"live", p.live},
                      {"rate", p.rate},
                      {"since", p.sinceLast},
                      {"roundTripMs", p.roundTripMs},
                      {"predictMs", p.predictMs},
                      {"gaps", p.gaps}};
        if (p.sentAny)
            phone["inputs"] = Inputs(p.state);
        phones.push_back(phone);
    }
    Json problems = Json::array();
    // Times leave as ages, so the page need not share the bridge's clock: now 50 and last 47 give
    // lastAgo 3.
    for (const ProblemCount &c : m_problems->Snapshot())
        problems.push_back({{"kind", ProblemName(c.kind)},
                            {"count", c.count},
                            {"firstAgo", now - c.first},
                            {"lastAgo", now - c.last},
                            {"line", c.line}});
    Json pages = Json::array();
    for (const PageSteps &p : m_server->PageStepsNow(now))
        pages.push_back(Steps(p, now));
    Json timeline = Json::array();
    for (const TimelineEvent &e : m_problems->Timeline())
        timeline.push_back({{"kind", e.kind}, {"text", e.text}, {"ago", now - e.at}, {"count", e.count}});
    // Both before the lock below: Driver takes m_mutex itself, and a slow firewall reading would
    // hold up the other callers that need it.
    const Json driver = Driver(now);
    const Json walls = Firewall(now);
    std::lock_guard<std::mutex> lock(m_mutex);
    return Dump({{"pairingVersion", m_pairingVersion},
                 {"uptime", now - m_options.started},
                 {"reached", m_server->Reached()},
                 {"unreachedAfter", kUnreachedSeconds},
                 {"phones", phones},
                 {"pages", pages},
                 {"timeline", timeline},
                 {"udp", {{"port", m_options.udpPort}, {"held", m_udpHeld}, {"holders", m_udpHolders}}},
                 {"channel", {{"running", m_server->ChannelRunning()}, {"port", m_server->ChannelPort()}}},
                 {"driver", driver},
                 {"problems", problems},
                 {"firewall", walls}});
}

std::string PcPage::Pose(uint64_t *version) {
    // The count is read before the poses. A pose sent in between then goes out early under the old
    // count, and the next call sees a higher one and answers again; read the other way round, it
    // could be missed.
    const uint64_t sent = m_server->Core().Sent();
    // Empty text means nothing new since the caller's *version, which moves on just when a new
    // answer is made.
    if (sent == *version)
        return "";
    *version = sent;
    const double now = Now();
    Json hands = Json::object();
    for (const bool left : {false, true}) {
        phone::State s;
        double at = 0.0;
        hands[left ? "left" : "right"] = m_server->Core().LastSent(left, &s, &at) ? Hand(s, now - at) : Json();
    }
    return Dump({{"version", sent}, {"hands", hands}});
}

std::string PcPage::Act(const std::string &name, const std::string &body, int *status) {
    // The consent prompt may stay open for minutes: the other buttons go on meanwhile.
    if (name == "allow-firewall")
        return AllowFirewall(body, status);
    // Held to the end of the button's work, so two pages cannot change the registry or the token
    // at once. State does not take this mutex and goes on answering.
    std::lock_guard<std::mutex> act(m_actMutex);
    *status = 200;
    if (name == "disconnect") {
        char *end = nullptr;
        const unsigned long long id = std::strtoull(body.c_str(), &end, 10);
        // The whole body must be a number: "12" ends at the terminator, "12x" stops at the x and
        // gives 404, as does an id for which Disconnect returns false.
        const bool done = !body.empty() && end && *end == '\0' && m_server->Disconnect(id, Now());
        if (!done)
            *status = 404;
        return Dump({{"ok", done}});
    }
    if (name == "register" || name == "replace" || name == "unregister") {
        if (!m_options.udpLocal) {
            *status = 400;
            return Dump({{"ok", false}, {"lines", {"the datagrams go to another PC: register the driver there"}}});
        }
        Lines lines;
        const int rc = name == "unregister" ? Unregister(&lines) : Register("", name == "replace", false, &lines);
        // Read after a failed change as well, so the server learns what the registry holds now
        // rather than what was asked for.
        const path_registry::Report report = DriverReport();
        m_server->SetDriverMissing(report.DriverMissing());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_driverAt = -1e9;  // shown at once
        }
        for (const std::string &line : lines)
            m_log->Line("PC page: " + line);
        return Dump({{"ok", rc == 0}, {"lines", lines}});
    }
    if (name == "new-token") {
        std::string token, error;
        const char *made = nullptr;
        // When this fails, the server and the page go on with the token they have.
        if (!LoadSecret(m_options.stateDir, "token", true, &token, &made, &error)) {
            *status = 500;
            return Dump({{"ok", false}, {"lines", {error}}});
        }
        m_server->SetToken(token, Now());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_token = token;
            // Raised together with the token, under one lock. State reports the number, by which
            // an open page can tell that its codes are out of date.
            ++m_pairingVersion;
        }
        m_log->Line("new token from the PC page: pages opened with the old address are ended and no longer connect");
        return Dump({{"ok", true}});
    }
    *status = 404;
    return Dump({{"ok", false}});
}

namespace {

const char *StateName(reach::Reach::State state) {
    switch (state) {
        case reach::Reach::State::kAllows:
            return "allows";
        case reach::Reach::State::kUnknown:
            return "unknown";
        case reach::Reach::State::kBlocked:
            return "blocked";
        case reach::Reach::State::kUdpBlocked:
            return "udp-blocked";
        case reach::Reach::State::kQuiet:
            break;
    }
    return "quiet";
}

}  // namespace

Json PcPage::Firewall(double now) {
    // One mutex for the whole reading, apart from m_mutex, so a slow one holds up neither Pairing
    // nor SetUdp.
    std::lock_guard<std::mutex> lock(m_firewallMutex);
    // A caller with now = 100 that waited for a reading finished at 103 gets 100 - 103 = -3, below
    // 10, and so takes the new copy instead of reading again.
    if (now - m_firewallAt < kFirewallSeconds)
        return m_firewall;
    std::vector<std::string> addresses;
    for (const PairingAddress &a : m_options.addresses)
        addresses.push_back(a.address);
    const uint16_t udp = m_server->ChannelRunning() ? m_server->ChannelPort() : 0;
    Json out = Json::array();
    for (const reach::Reach &r : reach::JudgeAll(firewall::Read(addresses), addresses, m_options.port, udp))
        out.push_back({{"address", r.address},
                       {"state", StateName(r.state)},
                       {"category", r.category},
                       {"network", r.network},
                       {"what", r.what},
                       {"ways", r.ways},
                       {"command", r.command},
                       {"canAllow", r.canAllow}});
    m_firewall = out;
    // Now(), not now: a reading of 4 seconds would otherwise use up 4 of the copy's 10.
    m_firewallAt = Now();
    return m_firewall;
}

// The button beside a code: the body names the code's address, and all
// else (the profile, the ports, the program) is the bridge's own.
std::string PcPage::AllowFirewall(const std::string &address, int *status) {
    *status = 400;
    // Tried, not waited for: a second press is answered at once instead of queuing another prompt.
    // The lock lasts to the end of the method, past the prompt.
    std::unique_lock<std::mutex> one(m_allowMutex, std::try_to_lock);
    if (!one.owns_lock())
        return Dump({{"ok", false}, {"lines", {"already waiting for the administrator's consent"}}});
    bool ours = false;
    for (const PairingAddress &a : m_options.addresses)
        ours = ours || a.address == address;
    if (!ours)
        return Dump({{"ok", false}, {"lines", {"not one of this PC's addresses"}}});
    // Without a running channel the UDP rule takes the HTTPS port's number: with 8443, both rules
    // name 8443.
    const uint16_t udp = m_server->ChannelRunning() ? m_server->ChannelPort() : m_options.port;
    const firewall::Facts facts = firewall::Read({address});
    if (facts.system != firewall::Facts::System::kWindows)
        return Dump({{"ok", false}, {"lines", {"only on Windows"}}});
    const reach::Reach before = reach::Judge(facts, address, m_options.port, udp);
    if (before.state == reach::Reach::State::kAllows) {
        *status = 200;
        return Dump({{"ok", true}, {"lines", {"the firewall already lets phones in on this network"}}});
    }
    if (before.state == reach::Reach::State::kUnknown)
        return Dump({{"ok", false}, {"lines", {before.what}}});
    if (!before.canAllow) {
        Json lines = Json::array({before.what});
        for (const std::string &way : before.ways)
            lines.push_back(way);
        return Dump({{"ok", false}, {"lines", lines}});
    }
    reach::AllowRequest request;
    request.profile = before.profile;
    request.tcpPort = m_options.port;
    request.udpPort = udp;
    const std::string parameters = reach::AllowParameters(request);
    m_log->Line("PC page: asking for the administrator's consent to run " +
                reach::CommandLine(firewall::ProgramPath(), parameters));
    const firewall::Elevated done = firewall::RunElevated(parameters, [] { return net::StopRequested(); });
    Json lines = Json::array();
    switch (done.outcome) {
        case firewall::Elevated::Outcome::kDone:
            lines.push_back("added the rules \"Zolvik bridge (TCP " + std::to_string(request.tcpPort) +
                            ")\" and \"Zolvik bridge (UDP " + std::to_string(request.udpPort) + ")\" on " +
                            before.category + " networks");
            break;
        case firewall::Elevated::Outcome::kNotHere:
            lines.push_back("only on Windows");
            break;
        case firewall::Elevated::Outcome::kRefused:
            lines.push_back("the administrator's consent was refused");
            break;
        case firewall::Elevated::Outcome::kFailed:
            lines.push_back("the rules could not be added: " + done.detail);
            break;
    }
    // Checked again, and shown at once.
    const reach::Reach after = reach::Judge(firewall::Read({address}), address, m_options.port, udp);
    lines.push_back(after.state == reach::Reach::State::kUnknown ? "now: " + after.what
                                                                 : "now the firewall " + after.what);
    {
        // Waits for a reading under way, which would otherwise store its own time over the reset.
        std::lock_guard<std::mutex> lock(m_firewallMutex);
        m_firewallAt = -1e9;
    }
    for (const Json &line : lines)
        m_log->Line("PC page: " + line.get<std::string>());
    // The run's outcome alone decides ok and the status; how the firewall was judged afterwards is
    // told in the lines.
    const bool ok = done.outcome == firewall::Elevated::Outcome::kDone;
    *status = ok ? 200 : 400;
    return Dump({{"ok", ok}, {"lines", lines}});
}

}  // namespace bridge
