/*
 * Judges network adapters by name alone and sorts the PC's addresses by that verdict.
 * OrderForPairing marks each address through LikelyNotWifi and moves the marked ones to the end,
 * dropping none.
 */
#include "program/pairing.h"

#include <algorithm>
#include <cctype>

namespace bridge {

namespace {

std::string Lower(std::string text) {
    // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
    // hence the cast.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool StartsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

bool LikelyNotWifi(const std::string &adapterName) {
    const std::string name = Lower(adapterName);
    // Linux interface names of containers, bridges for virtual machines,
    // tunnels and VPNs.
    static const char *const kPrefixes[] = {"docker",  "br-",    "veth",      "virbr", "vboxnet", "vmnet", "tun",
                                            "tap",     "wg",     "tailscale", "zt",    "lxc",     "lxd",   "cni",
                                            "flannel", "podman", "ppp",       "utun",  "ipsec",   "vnet"};
    for (const char *prefix : kPrefixes)
        if (StartsWith(name, prefix))
            return true;
    // Windows adapter names and descriptions.
    static const char *const kWords[] = {
        "virtualbox", "vmware",    "hyper-v",   "vethernet",        "wsl",    "vpn",
        "tap-",       "wireguard", "tailscale", "zerotier",         "docker", "loopback",
        "npcap",      "openvpn",   "fortinet",  "cisco anyconnect", "tunnel"};
    // These may stand anywhere in the name: "office vpn link" matches no prefix but contains
    // "vpn".
    for (const char *word : kWords)
        if (name.find(word) != std::string::npos)
            return true;
    return false;
}

std::vector<PairingAddress> OrderForPairing(const std::vector<platform::Adapter> &adapters) {
    std::vector<PairingAddress> out;
    for (const platform::Adapter &a : adapters)
        out.push_back({a.address, a.name, LikelyNotWifi(a.name)});
    // Stable, so docker0, eth0, wlan0 becomes eth0, wlan0, docker0; a plain partition could swap
    // eth0 and wlan0.
    std::stable_partition(out.begin(), out.end(), [](const PairingAddress &p) { return !p.unlikely; });
    return out;
}

}  // namespace bridge
