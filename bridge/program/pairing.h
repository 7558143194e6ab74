// Which of the PC's addresses a phone should be shown first: the ones on
// adapters that are likely the Wi-Fi or the wired network, before those of
// virtual machines, containers and VPNs, which a phone can rarely reach.
#pragma once

#include <string>
#include <vector>

#include "base/platform.h"

namespace bridge {

// By the adapter's name as the system gives it (Linux: "docker0", "wg0";
// Windows: "vEthernet (WSL) (Hyper-V Virtual Ethernet Adapter)").
bool LikelyNotWifi(const std::string &adapterName);

struct PairingAddress {
    std::string address;
    std::string adapter;
    bool unlikely = false;  // LikelyNotWifi
};

// Likely ones first, each group in the system's order.
std::vector<PairingAddress> OrderForPairing(const std::vector<platform::Adapter> &adapters);

}  // namespace bridge
