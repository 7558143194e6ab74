/*
 * Checks a STUN Binding request and writes the answer to it, byte by byte in network order.
 * ParseBinding walks the attributes once, noting where the integrity and fingerprint values stand,
 * and then verifies them over the raw bytes before them, using the password that belongs to the
 * user name. BuildSuccess takes the Binding that results and lays out its attributes in the same
 * order, since each check covers what precedes it. Integrity and Crc32 serve both directions, and
 * no state is kept between calls.
 */
#include "transport/stun.h"

#include <mbedtls/md.h>

#include <cstring>

namespace stun {

namespace {

constexpr uint32_t kCookie = 0x2112A442;
constexpr uint16_t kBindingRequest = 0x0001;
constexpr uint16_t kBindingSuccess = 0x0101;
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kIntegrity = 0x0008;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kPriority = 0x0024;
constexpr uint16_t kUseCandidate = 0x0025;
constexpr uint16_t kFingerprint = 0x8028;
constexpr uint32_t kFingerprintXor = 0x5354554e;
constexpr size_t kIntegrityBytes = 20;
constexpr size_t kMaxUsername = 513;

uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
void Put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t *p, uint32_t v) {
    Put16(p, static_cast<uint16_t>(v >> 16));
    Put16(p + 2, static_cast<uint16_t>(v));
}

// The usual reflected CRC-32, with the register inverted at the start and the end: the text
// 123456789 gives 0xCBF43926. The table is built on the first call, and C++ makes that
// initialisation thread-safe.
uint32_t Crc32(const uint8_t *data, size_t size) {
    static const auto kTable = [] {
        struct Table {
            uint32_t v[256];
        } t;
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t.v[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i)
        c = kTable.v[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// HMAC-SHA1 over the message up to an attribute at `end`, with the header's
// length as if the message ended `tail` bytes after that attribute's start.
bool Integrity(const uint8_t *message, size_t end, size_t tail, const std::string &key, uint8_t out[20]) {
    uint8_t header[kHeaderBytes];
    std::memcpy(header, message, kHeaderBytes);
    // The length is changed in a copy, because the MAC is defined as if the message ended with
    // MESSAGE-INTEGRITY. In BuildSuccess end is 32 and tail 24, so 36 is hashed although the real
    // header says 44, FINGERPRINT included.
    Put16(header + 2, static_cast<uint16_t>(end - kHeaderBytes + tail));
    const mbedtls_md_info_t *sha1 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA1);
    mbedtls_md_context_t ctx;
    // Initialised before the chain of calls, so that freeing it is valid wherever the chain stops.
    mbedtls_md_init(&ctx);
    const bool ok =
        sha1 && mbedtls_md_setup(&ctx, sha1, 1) == 0 &&
        mbedtls_md_hmac_starts(&ctx, reinterpret_cast<const unsigned char *>(key.data()), key.size()) == 0 &&
        mbedtls_md_hmac_update(&ctx, header, kHeaderBytes) == 0 &&
        mbedtls_md_hmac_update(&ctx, message + kHeaderBytes, end - kHeaderBytes) == 0 &&
        mbedtls_md_hmac_finish(&ctx, out) == 0;
    mbedtls_md_free(&ctx);
    return ok;
}

// Goes through all the bytes even after a difference, so the time taken does not tell how much of
// a guessed MAC was right. The volatile keeps the compiler from adding an early exit.
bool SameInConstantTime(const uint8_t *a, const uint8_t *b, size_t size) {
    volatile uint8_t diff = 0;
    for (size_t i = 0; i < size; ++i)
        diff = diff | static_cast<uint8_t>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

const char *VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::kOk:
            return "ok";
        case Verdict::kNotStun:
            return "not STUN";
        case Verdict::kMalformed:
            return "malformed";
        case Verdict::kNotBindingRequest:
            return "not a Binding request";
        case Verdict::kNoIntegrity:
            return "no MESSAGE-INTEGRITY";
        case Verdict::kUnknownUser:
            return "no session with that user name";
        case Verdict::kBadIntegrity:
            return "wrong MESSAGE-INTEGRITY";
        case Verdict::kBadFingerprint:
            return "wrong FINGERPRINT";
    }
    // Reached only by a value outside the enum, as each named verdict returns above.
    return "unknown";
}

bool LooksLikeStun(const uint8_t *data, size_t size) {
    // The size is tested first because the cookie is read from bytes 4 to 7. A first byte below 4
    // means the top six bits are zero; DTLS records start at 20 or above.
    return size >= kHeaderBytes && data[0] < 4 && Get32(data + 4) == kCookie;
}

// Cheap checks of form come first, then the checksum, and the password lookup and HMAC last.
Verdict ParseBinding(const uint8_t *data, size_t size, const Passwords &passwords, Binding *out) {
    if (!LooksLikeStun(data, size))
        return Verdict::kNotStun;
    // The header's length leaves out the header itself and must match the datagram exactly, so
    // neither trailing bytes nor a cut message get through.
    if (Get16(data + 2) != size - kHeaderBytes || size % 4 != 0)
        return Verdict::kMalformed;
    if (Get16(data) != kBindingRequest)
        return Verdict::kNotBindingRequest;
    // Filled in locally and copied to out only on success: after any other verdict out is
    // unchanged.
    Binding b;
    std::memcpy(b.transaction, data + 8, sizeof(b.transaction));
    // Zero can stand for not seen, since attributes start at offset 20 at the earliest.
    size_t integrityAt = 0;
    size_t fingerprintAt = 0;
    bool haveUser = false;
    for (size_t at = kHeaderBytes; at < size;) {
        if (size - at < 4 || fingerprintAt)
            return Verdict::kMalformed;  // a cut attribute, or one after FINGERPRINT
        const uint16_t type = Get16(data + at);
        const size_t length = Get16(data + at + 2);
        // Values are padded to four bytes, but the length field counts without padding: 9 becomes
        // 12, and the walk moves on by 16.
        const size_t padded = (length + 3) & ~size_t(3);
        // The subtraction cannot wrap, as at least four bytes were found to be left. Once past
        // this check the whole value lies inside the datagram.
        if (padded > size - at - 4)
            return Verdict::kMalformed;
        const uint8_t *value = data + at + 4;
        if (type == kFingerprint) {
            if (length != 4)
                return Verdict::kMalformed;
            fingerprintAt = at;
        } else if (integrityAt) {
            // Only FINGERPRINT may follow MESSAGE-INTEGRITY; the rest is not
            // covered by it and is ignored.
        } else if (type == kIntegrity) {
            if (length != kIntegrityBytes)
                return Verdict::kMalformed;
            integrityAt = at;
        } else if (type == kUsername) {
            if (length == 0 || length > kMaxUsername)
                return Verdict::kMalformed;
            // A view into data, not a copy, so the Binding is usable only while the datagram's
            // buffer is. If the attribute is repeated the last one counts.
            b.username = std::string_view(reinterpret_cast<const char *>(value), length);
            haveUser = true;
        } else if (type == kPriority) {
            if (length != 4)
                return Verdict::kMalformed;
            b.priority = Get32(value);
        } else if (type == kUseCandidate) {
            b.useCandidate = true;
        } else if (type < 0x8000) {
            return Verdict::kMalformed;  // one we would have to understand
        }
        at += 4 + padded;
    }
    // Covers everything before the attribute, with the header's length as received, which already
    // counts FINGERPRINT. The attribute is optional, so its absence is no error.
    if (fingerprintAt && (Crc32(data, fingerprintAt) ^ kFingerprintXor) != Get32(data + fingerprintAt + 4))
        return Verdict::kBadFingerprint;
    if (!integrityAt)
        return Verdict::kNoIntegrity;
    // For ab12:cd34 the part before the colon, ab12, picks the session. A missing name, a missing
    // colon and an empty first part all end as an unknown user.
    const size_t colon = haveUser ? b.username.find(':') : std::string_view::npos;
    if (colon == std::string_view::npos || colon == 0)
        return Verdict::kUnknownUser;
    b.localUfrag = b.username.substr(0, colon);
    const std::string *password = passwords.For(b.localUfrag);
    if (!password)
        return Verdict::kUnknownUser;
    uint8_t mac[kIntegrityBytes];
    // The tail of 24 is the attribute's four-byte head and its 20-byte MAC.
    if (!Integrity(data, integrityAt, 4 + kIntegrityBytes, *password, mac) ||
        !SameInConstantTime(mac, data + integrityAt + 4, kIntegrityBytes))
        return Verdict::kBadIntegrity;
    *out = b;
    return Verdict::kOk;
}

size_t BuildSuccess(const Binding &request, uint32_t ipv4, uint16_t port, const std::string &password, uint8_t *out,
                    size_t limit) {
    if (limit < kSuccessBytes)
        return 0;
    uint8_t *p = out;
    Put16(p, kBindingSuccess);
    // The final length, 64 - 20 = 44, is written at once: the fingerprint needs it as it will be
    // sent, and Integrity puts in its own.
    Put16(p + 2, static_cast<uint16_t>(kSuccessBytes - kHeaderBytes));
    Put32(p + 4, kCookie);
    std::memcpy(p + 8, request.transaction, sizeof(request.transaction));
    p += kHeaderBytes;
    Put16(p, kXorMappedAddress);
    Put16(p + 2, 8);
    p[4] = 0;
    p[5] = 1;  // IPv4
    // The port is XORed with the cookie's upper half: 5000 is 0x1388 and goes out as 0x329A.
    Put16(p + 6, static_cast<uint16_t>(port ^ (kCookie >> 16)));
    Put32(p + 8, ipv4 ^ kCookie);
    p += 12;
    const size_t integrityAt = static_cast<size_t>(p - out);
    Put16(p, kIntegrity);
    Put16(p + 2, kIntegrityBytes);
    // Needs everything before offset 32 in place. On failure out is left partly written, and the 0
    // returned says not to send it.
    if (!Integrity(out, integrityAt, 4 + kIntegrityBytes, password, p + 4))
        return 0;
    p += 4 + kIntegrityBytes;
    const size_t fingerprintAt = static_cast<size_t>(p - out);
    Put16(p, kFingerprint);
    Put16(p + 2, 4);
    // Comes last because it covers the MAC as well: the first 56 of the 64 bytes.
    Put32(p + 4, Crc32(out, fingerprintAt) ^ kFingerprintXor);
    return kSuccessBytes;
}

}  // namespace stun
