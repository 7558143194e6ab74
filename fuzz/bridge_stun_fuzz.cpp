// Arbitrary bytes on the bridge's UDP port, read as a connectivity check for
// a live session: never a read outside the datagram, and an answer only to a
// check that carries the session's integrity, never larger than the check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/stun.h"

namespace {

class OneSession : public stun::Passwords {
public:
    const std::string password = "fuzzPasswordOf22chars!";
    const std::string *For(std::string_view ufrag) const override { return ufrag == "fUzZ" ? &password : nullptr; }
};

void Check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const OneSession session;
    stun::Binding binding;
    const stun::Verdict verdict = stun::ParseBinding(data, size, session, &binding);
    if (verdict != stun::Verdict::kOk)
        return 0;
    Check(binding.localUfrag == "fUzZ" && size >= stun::kHeaderBytes + 24);
    uint8_t reply[stun::kSuccessBytes];
    const size_t n = stun::BuildSuccess(binding, 0x0A000001, 50000, session.password, reply, size);
    Check(n <= size && (n == 0 || n == stun::kSuccessBytes));
    return 0;
}
