// Which addresses a phone is shown first on the PC page.
#include <gtest/gtest.h>

#include "program/pairing.h"

namespace {

// LikelyNotWifi gets a single string: the bare interface name on Linux, the name with its
// description in brackets on Windows. The word Ethernet alone settles nothing, since it stands in
// both likely and unlikely rows. In "Ethernet 2 (VirtualBox Host-Only Ethernet Adapter)" only the
// bracketed part gives the virtual adapter away.
TEST(Pairing, AdaptersUnlikelyToBeTheWifi) {
    const struct {
        const char *name;
        bool unlikely;
    } cases[] = {
        // Linux
        {"wlan0", false},
        {"wlp2s0", false},
        {"eth0", false},
        {"enp3s0", false},
        {"docker0", true},
        {"br-5f2a9c", true},
        {"veth12ab", true},
        {"virbr0", true},
        {"vboxnet0", true},
        {"tun0", true},
        {"wg0", true},
        {"tailscale0", true},
        // Windows: the name, then the description
        {"Wi-Fi (Intel(R) Wi-Fi 6 AX201 160MHz)", false},
        {"Ethernet (Realtek PCIe GbE Family Controller)", false},
        {"vEthernet (WSL) (Hyper-V Virtual Ethernet Adapter)", true},
        {"Ethernet 2 (VirtualBox Host-Only Ethernet Adapter)", true},
        {"VMware Network Adapter VMnet8 (VMware Virtual Ethernet Adapter for VMnet8)", true},
        {"Ethernet 3 (TAP-Windows Adapter V9)", true},
        {"Local Area Connection (WireGuard Tunnel)", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bridge::LikelyNotWifi(c.name), c.unlikely) << c.name;
}

TEST(Pairing, LikelyAddressesFirstInTheSystemsOrder) {
    // Unlikely and likely adapters alternate here, so a plain copy or a reversal would fail. The
    // two likely ones move to the front as 2nd, 4th, then the others follow as 1st, 3rd, each
    // group keeping its input order.
    const std::vector<bridge::platform::Adapter> adapters = {
        {"172.17.0.1", "docker0"}, {"192.168.1.20", "wlan0"}, {"10.8.0.2", "tun0"}, {"192.168.56.1", "eth0"}};
    const std::vector<bridge::PairingAddress> order = bridge::OrderForPairing(adapters);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0].address, "192.168.1.20");
    EXPECT_EQ(order[1].address, "192.168.56.1");
    EXPECT_EQ(order[2].address, "172.17.0.1");
    EXPECT_TRUE(order[2].unlikely);
    EXPECT_EQ(order[3].address, "10.8.0.2");
}

}  // namespace
