// Datagrams from a checked address, before and during the DTLS handshake:
// the ClientHello's fragments put together, and whatever else mbedTLS gets.
// Input: datagrams, each after its two-byte length. Never a read or write
// outside them, and never a channel open without a real handshake.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/cert.h"
#include "transport/dtls.h"

namespace {

const dtls::Context &Bridge() {
    static dtls::Context *context = [] {
        auto *c = new dtls::Context;
        bridge::Identity id;
        std::string error;
        if (!bridge::MakeIdentity({"10.0.0.1"}, &id, &error) || !c->Load(id.keyPem + id.certPem, &error))
            std::abort();
        return c;
    }();
    return *context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t sent = 0;
    dtls::Endpoint endpoint(
        Bridge(), "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF",
        [&sent](const uint8_t *, size_t n) { sent += n; });
    size_t at = 0;
    while (size - at >= 2) {
        const size_t n = static_cast<size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        const size_t take = n < size - at ? n : size - at;
        endpoint.Input(data + at, take, [](const uint8_t *, size_t) { std::abort(); });
        at += take;
    }
    if (endpoint.Current() == dtls::State::kOpen)
        std::abort();
    return 0;
}
