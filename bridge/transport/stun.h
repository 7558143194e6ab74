// STUN (RFC 8489) as far as an ICE-lite agent (RFC 8445 §2.5) needs it: a
// Binding request checked against a live session's short-term password, and
// the success response that tells the browser its address. Plain functions
// over bytes: the UDP room owns the socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace stun {

constexpr size_t kHeaderBytes = 20;
// XOR-MAPPED-ADDRESS (IPv4), MESSAGE-INTEGRITY and FINGERPRINT.
constexpr size_t kSuccessBytes = kHeaderBytes + 12 + 24 + 8;

struct Binding {
    uint8_t transaction[12] = {};
    std::string_view username;  // "OURS:THEIRS", pointing into the request
    std::string_view localUfrag;  // OURS: which session the check is for
    uint32_t priority = 0;
    bool useCandidate = false;
};

enum class Verdict {
    kOk,
    kNotStun,  // another protocol on the same port (DTLS, say)
    kMalformed,
    kNotBindingRequest,
    kNoIntegrity,
    kUnknownUser,  // no live session has that ufrag
    kBadIntegrity,
    kBadFingerprint,
};
const char *VerdictName(Verdict verdict);

// By its first byte and the magic cookie (RFC 7983's demultiplexing).
bool LooksLikeStun(const uint8_t *data, size_t size);

// The password of the live session whose ufrag is given; nullptr if none.
class Passwords {
public:
    virtual ~Passwords() = default;
    virtual const std::string *For(std::string_view localUfrag) const = 0;
};

// Never reads outside [data, data + size). kOk only for a Binding request
// whose MESSAGE-INTEGRITY is valid for its user's password (and whose
// FINGERPRINT, when present, matches).
Verdict ParseBinding(const uint8_t *data, size_t size, const Passwords &passwords, Binding *out);

// The success response for a checked request from ipv4:port (host order),
// signed with the same password. Writes kSuccessBytes into out and returns
// that, or 0 when limit is smaller: a reply is never larger than its
// request, so the port cannot amplify anything.
size_t BuildSuccess(const Binding &request, uint32_t ipv4, uint16_t port, const std::string &password, uint8_t *out,
                    size_t limit);

}  // namespace stun
