// What the PC page shows and what its buttons do: pairing, the phones, the
// poses sent to the driver, the driver's registration and the problems seen.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

#include "edge/pc_server.h"
#include "path_registry.h"
#include "program/pairing.h"
#include "program/problems.h"
#include "session/server.h"

namespace bridge {

struct PcPageOptions {
    std::string stateDir;
    uint16_t port = 8443;  // the phones' HTTPS port
    std::string token;
    std::string fingerprint;
    std::vector<PairingAddress> addresses;
    uint16_t udpPort = 9999;  // where the datagrams go
    bool udpLocal = true;  // the runtime is on this PC, so is its registry
    double started = 0.0;
};

// Opens the PC page in the default browser through an owner-only file in the
// state folder that sends it on: the browser's command line, which any user of
// the PC may read, then names that file, not the key. *file: the file, to be
// removed at the end (set even when no browser opened).
bool OpenPcPage(const std::string &stateDir, const std::string &url, std::string *file);

class PcPage : public PcHandler {
public:
    // Seconds after the start with nothing reached, before the page lists
    // what keeps a phone from reaching the PC.
    static constexpr double kUnreachedSeconds = 20.0;

    PcPage(const PcPageOptions &options, Server *server, Problems *problems, Log *log);

    // From the program's loop, which looks the port's holder up anyway.
    void SetUdp(bool held, const std::string &holders);
    // The phone page's address on each of the PC's addresses.
    std::vector<std::string> PhoneUrls();

    std::string Pairing() override;
    std::string State(double now) override;
    std::string Pose(uint64_t *version) override;
    std::string Act(const std::string &name, const std::string &body, int *status) override;

private:
    nlohmann::ordered_json Driver(double now);
    // Whether the firewall lets phones in on each address, read again now
    // and then (the user may change the network's profile meanwhile).
    nlohmann::ordered_json Firewall(double now);
    std::string AllowFirewall(const std::string &address, int *status);

    PcPageOptions m_options;
    Server *m_server;
    Problems *m_problems;
    Log *m_log;
    std::mutex m_mutex;  // what follows
    std::string m_token;
    int m_pairingVersion = 1;
    bool m_udpHeld = false;
    std::string m_udpHolders;
    nlohmann::ordered_json m_driver;  // refreshed now and then, and after a change
    double m_driverAt = -1e9;
    std::mutex m_actMutex;  // one registry change at a time
    std::mutex m_allowMutex;  // one consent prompt at a time
    std::mutex m_firewallMutex;  // one reading at a time; what follows
    nlohmann::ordered_json m_firewall;
    double m_firewallAt = -1e9;
};

}  // namespace bridge
