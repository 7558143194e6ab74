// Windows' table of IPv4 adapters, for the platform layer and the firewall's
// look-up alike.
#pragma once

#include <vector>

namespace bridge {
namespace platform {

// GetAdaptersAddresses' IP_ADAPTER_ADDRESSES list (the first at data()),
// without anycast, multicast and DNS server entries; empty when Windows
// gives none.
std::vector<unsigned char> Ipv4AdapterTable();

}  // namespace platform
}  // namespace bridge
