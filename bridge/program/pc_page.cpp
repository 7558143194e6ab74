#include "program/pc_page.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "program/qr.h"
#include "program/registration.h"
#include "program/state.h"

namespace bridge {

namespace {

using Json = nlohmann::ordered_json;

constexpr double kDriverSeconds = 2.0;  // how often the registry is read again while a page is open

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

std::string Dump(const Json &json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

PcPage::PcPage(const PcPageOptions &options, Server *server, Problems *problems, Log *log)
    : m_options(options), m_server(server), m_problems(problems), m_log(log), m_token(options.token) {}

void PcPage::SetUdp(bool held, const std::string &holders) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_udpHeld = held;
    m_udpHolders = holders;
}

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
    std::lock_guard<std::mutex> lock(m_mutex);
    return Dump({{"version", m_pairingVersion},
                 {"fingerprint", m_options.fingerprint},
                 {"port", m_options.port},
                 {"channelPort", m_server->ChannelRunning() ? m_server->ChannelPort() : 0},
                 {"addresses", addresses}});
}

Json PcPage::Driver(double now) {
    std::lock_guard<std::mutex> lock(m_mutex);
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
        Json phone = {{"id", std::to_string(p.id)},
                      {"hand", p.sinceLast < 0 ? ""
                               : p.left        ? "left"
                                               : "right"},
                      {"address", p.address},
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
    for (const ProblemCount &c : m_problems->Snapshot())
        problems.push_back({{"kind", ProblemName(c.kind)},
                            {"count", c.count},
                            {"firstAgo", now - c.first},
                            {"lastAgo", now - c.last},
                            {"line", c.line}});
    const Json driver = Driver(now);
    std::lock_guard<std::mutex> lock(m_mutex);
    return Dump({{"pairingVersion", m_pairingVersion},
                 {"uptime", now - m_options.started},
                 {"reached", m_server->Reached()},
                 {"unreachedAfter", kUnreachedSeconds},
                 {"phones", phones},
                 {"udp", {{"port", m_options.udpPort}, {"held", m_udpHeld}, {"holders", m_udpHolders}}},
                 {"channel", {{"running", m_server->ChannelRunning()}, {"port", m_server->ChannelPort()}}},
                 {"driver", driver},
                 {"problems", problems}});
}

std::string PcPage::Pose(uint64_t *version) {
    const uint64_t sent = m_server->Core().Sent();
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
    std::lock_guard<std::mutex> act(m_actMutex);
    *status = 200;
    if (name == "disconnect") {
        char *end = nullptr;
        const unsigned long long id = std::strtoull(body.c_str(), &end, 10);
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
        if (!LoadSecret(m_options.stateDir, "token", true, &token, &made, &error)) {
            *status = 500;
            return Dump({{"ok", false}, {"lines", {error}}});
        }
        m_server->SetToken(token);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_token = token;
            ++m_pairingVersion;
        }
        m_log->Line("new token from the PC page: pages opened with the old address no longer connect");
        return Dump({{"ok", true}});
    }
    *status = 404;
    return Dump({{"ok", false}});
}

}  // namespace bridge
