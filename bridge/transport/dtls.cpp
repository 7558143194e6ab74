/*
 * Runs the server side of DTLS for one page per Endpoint, with mbedTLS doing the protocol and the
 * caller supplying both the datagrams and the clock. A Context must be loaded before endpoints are
 * built on it, because they share its certificate, key and random generator. Input first gathers
 * the page's ClientHello into one piece, then lends each datagram to mbedTLS through m_in; Step
 * advances the handshake, checks the peer's fingerprint and hands decrypted records to the caller.
 * Tick must be called regularly during the handshake, or lost messages are not resent. Once an
 * endpoint is closed it stays closed.
 */
#include "transport/dtls.h"

#include <mbedtls/error.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "base/cert.h"
#include "base/platform.h"

namespace dtls {

namespace {

// Chromium's and Safari's DTLS 1.2 suites for an ECDSA certificate.
const int kSuites[] = {
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,
#if defined(MBEDTLS_CHACHAPOLY_C)
    MBEDTLS_TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256,
#endif
    0,
};

// Leaves room for DTLS's and UDP's headers on any Wi-Fi.
constexpr uint16_t kMtu = 1200;

constexpr size_t kRecordHeader = 13;  // type, version, epoch, sequence number, length
constexpr size_t kHandshakeHeader = 12;  // type, length, message sequence, fragment offset and length
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kClientHello = 1;
constexpr size_t kMaxHello = 8192;  // today's browsers send under 2 KB
// Version, random, empty session id and cookie, one suite, one compression.
constexpr size_t kMinHello = 2 + 32 + 1 + 1 + 2 + 2 + 1 + 1;

size_t Get16(const uint8_t *p) { return static_cast<size_t>(p[0]) << 8 | p[1]; }
size_t Get24(const uint8_t *p) { return static_cast<size_t>(p[0]) << 16 | static_cast<size_t>(p[1]) << 8 | p[2]; }
void Put24(uint8_t *p, size_t v) {
    p[0] = static_cast<uint8_t>(v >> 16);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v);
}

// Each record of a datagram: fn(record, its size); false if they do not fit.
template <typename Fn>
bool EachRecord(const uint8_t *data, size_t size, Fn fn) {
    size_t at = 0;
    while (at < size) {
        if (size - at < kRecordHeader)
            return false;
        // The length field sits in bytes 11 and 12 and excludes the header: a value of 80 makes a
        // record of 93 bytes. Comparing with size - at, not adding to at, keeps the check free of
        // overflow.
        const size_t length = kRecordHeader + Get16(data + at + 11);
        if (length > size - at)
            return false;
        fn(data + at, length);
        at += length;
    }
    return true;
}

// Epoch 0 means the record is not encrypted yet, so its handshake type can be read. The size test
// comes first because the last one reads the byte just past the record header.
bool IsHelloRecord(const uint8_t *record, size_t size) {
    return size >= kRecordHeader + kHandshakeHeader && record[0] == kHandshake && record[3] == 0 && record[4] == 0 &&
           record[kRecordHeader] == kClientHello;
}

double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// mbedTLS takes 0 as success; anything else makes seeding fail, and Load with it.
int Entropy(void *, unsigned char *out, size_t size) { return bridge::platform::RandomBytes(out, size) ? 0 : -1; }

std::string Described(const char *what, int code) {
    char text[160];
    std::snprintf(text, sizeof(text), "%s (mbedTLS -0x%04x)", what, static_cast<unsigned>(-code));
    return text;
}

}  // namespace

// Hex digits match in either case. Two empty strings do not match, so a missing fingerprint can't
// pass for an equal one.
bool SameFingerprint(const std::string &a, const std::string &b) {
    if (a.size() != b.size() || a.empty())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// True only when the records fill the datagram exactly and each has a nonzero epoch. An empty
// datagram, a cut-off record or a single plaintext record among protected ones gives false.
bool OnlyProtected(const uint8_t *data, size_t size) {
    bool protectedOnly = size > 0;
    const bool whole = EachRecord(data, size, [&protectedOnly](const uint8_t *record, size_t) {
        protectedOnly = protectedOnly && (record[3] != 0 || record[4] != 0);
    });
    return whole && protectedOnly;
}

// Initialising everything here lets the destructor free all four even if Load was never called or
// stopped halfway.
Context::Context() {
    mbedtls_ssl_config_init(&m_config);
    mbedtls_x509_crt_init(&m_cert);
    mbedtls_pk_init(&m_key);
    mbedtls_ctr_drbg_init(&m_drbg);
}

Context::~Context() {
    mbedtls_ssl_config_free(&m_config);
    mbedtls_x509_crt_free(&m_cert);
    mbedtls_pk_free(&m_key);
    mbedtls_ctr_drbg_free(&m_drbg);
}

bool Context::Load(const std::string &pem, std::string *error) {
    // The same PEM text is parsed twice, for the certificate and for the key. mbedTLS recognises
    // PEM only when the length includes the terminating zero, hence size() + 1.
    const auto *text = reinterpret_cast<const unsigned char *>(pem.c_str());
    int rc;
    if ((rc = mbedtls_x509_crt_parse(&m_cert, text, pem.size() + 1)) != 0) {
        *error = Described("reading the certificate", rc);
        return false;
    }
    if ((rc = mbedtls_pk_parse_key(&m_key, text, pem.size() + 1, nullptr, 0)) != 0) {
        *error = Described("reading the key", rc);
        return false;
    }
    if ((rc = mbedtls_ctr_drbg_seed(&m_drbg, Entropy, nullptr, nullptr, 0)) != 0) {
        *error = Described("seeding the random generator", rc);
        return false;
    }
    rc = mbedtls_ssl_config_defaults(&m_config, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                     MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0 || (rc = mbedtls_ssl_conf_own_cert(&m_config, &m_cert, &m_key)) != 0) {
        *error = Described("setting DTLS up", rc);
        return false;
    }
    mbedtls_ssl_conf_rng(&m_config, mbedtls_ctr_drbg_random, &m_drbg);
    mbedtls_ssl_conf_min_version(&m_config, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_ciphersuites(&m_config, kSuites);
    // No CA signs a page's certificate: the handshake asks for it, and the
    // endpoint then compares its fingerprint with the promised one.
    mbedtls_ssl_conf_authmode(&m_config, MBEDTLS_SSL_VERIFY_OPTIONAL);
    // The peer's address passed a check signed with the session's password:
    // a cookie round trip would prove nothing more.
    mbedtls_ssl_conf_dtls_cookies(&m_config, nullptr, nullptr, nullptr);
    // Milliseconds: the wait before a resend starts at 400 and doubles, 800, 1600, 3200, up to
    // 6400, after which the handshake times out.
    mbedtls_ssl_conf_handshake_timeout(&m_config, 400, 6400);
    // Taken over the certificate's DER bytes, as Step does for the page's certificate.
    m_fingerprint = bridge::Fingerprint(m_cert.raw.p, m_cert.raw.len);
    return true;
}

// mbedTLS keeps pointers to the context's configuration and to this object, so the context must
// outlive the endpoint and the endpoint must stay at one address.
Endpoint::Endpoint(const Context &context, std::string peerFingerprint, Send send)
    : m_peerFingerprint(std::move(peerFingerprint)), m_send(std::move(send)) {
    mbedtls_ssl_init(&m_ssl);
    const int rc = mbedtls_ssl_setup(&m_ssl, context.Config());
    if (rc != 0) {
        Fail("setting a DTLS session up", rc);
        return;
    }
    mbedtls_ssl_set_bio(&m_ssl, this, OnSend, OnReceive, nullptr);
    mbedtls_ssl_set_timer_cb(&m_ssl, this, OnSetTimer, OnGetTimer);
    mbedtls_ssl_set_mtu(&m_ssl, kMtu);
}

Endpoint::~Endpoint() { mbedtls_ssl_free(&m_ssl); }

int Endpoint::OnSend(void *self, const unsigned char *data, size_t size) {
    static_cast<Endpoint *>(self)->m_send(data, size);
    return static_cast<int>(size);  // a lost datagram is DTLS's to resend
}

// Hands over the lent datagram once, then reports that nothing is waiting. This is what makes the
// handshake and read loops in Step return instead of blocking.
int Endpoint::OnReceive(void *self, unsigned char *data, size_t size) {
    Endpoint *e = static_cast<Endpoint *>(self);
    if (!e->m_in)
        return MBEDTLS_ERR_SSL_WANT_READ;
    const size_t n = e->m_inSize < size ? e->m_inSize : size;
    for (size_t i = 0; i < n; ++i)
        data[i] = e->m_in[i];
    e->m_in = nullptr;
    e->m_inSize = 0;
    return static_cast<int>(n);
}

void Endpoint::OnSetTimer(void *self, uint32_t intermediateMs, uint32_t finalMs) {
    Endpoint *e = static_cast<Endpoint *>(self);
    e->m_timerStart = NowMs();
    e->m_intermediateMs = intermediateMs;
    e->m_finalMs = finalMs;
}

// The answers mbedTLS expects: -1 for a cancelled timer, 0 while neither delay has passed, 1 after
// the intermediate one, 2 after the final one. With delays of 100 and 400, 50 ms gives 0, 150 ms
// gives 1 and 400 ms gives 2.
int Endpoint::OnGetTimer(void *self) {
    const Endpoint *e = static_cast<const Endpoint *>(self);
    if (e->m_finalMs == 0)
        return -1;
    const double elapsed = NowMs() - e->m_timerStart;
    return elapsed >= e->m_finalMs ? 2 : elapsed >= e->m_intermediateMs ? 1 : 0;
}

// A code of 0 means the reason is the bridge's own wording, with no mbedTLS error to append.
State Endpoint::Fail(const char *what, int code) {
    m_why = code ? Described(what, code) : what;
    m_state = State::kClosed;
    return m_state;
}

// Fragments of the ClientHello into m_hello; true once it is whole. A
// fragment of another message (another length or sequence number) starts it
// over: a forged one must not fix what the page's own has to match, and the
// page sends its whole ClientHello again until it is answered.
bool Endpoint::CollectHello(const uint8_t *data, size_t size) {
    EachRecord(data, size, [this](const uint8_t *record, size_t length) {
        if (!IsHelloRecord(record, length))
            return;
        const uint8_t *hs = record + kRecordHeader;
        const size_t total = Get24(hs + 1), sequence = Get16(hs + 4), offset = Get24(hs + 6), fragment = Get24(hs + 9);
        // The fragment must lie inside the message it claims to belong to and inside the record
        // that carries it; the two copies below rely on this for their bounds.
        if (total < kMinHello || total > kMaxHello || offset + fragment > total ||
            kHandshakeHeader + fragment > length - kRecordHeader)
            return;
        const size_t start = kRecordHeader + kHandshakeHeader;
        if (m_hello.empty() || Get24(&m_hello[kRecordHeader + 1]) != total ||
            Get16(&m_hello[kRecordHeader + 4]) != sequence) {
            // The first fragment's record header and message number stand for the whole.
            m_hello.assign(start + total, 0);
            std::copy(record, record + start, m_hello.begin());
            // The headers are rewritten as if the message had come in one record. For a total of
            // 1500 the record length becomes 1512, bytes 0x05 and 0xE8; kMaxHello keeps it within
            // 16 bits. Below, the fragment offset becomes 0 and the fragment length the total.
            m_hello[11] = static_cast<uint8_t>((kHandshakeHeader + total) >> 8);
            m_hello[12] = static_cast<uint8_t>(kHandshakeHeader + total);
            Put24(&m_hello[kRecordHeader + 6], 0);
            Put24(&m_hello[kRecordHeader + 9], total);
            m_helloHave.assign(total, false);
        }
        std::copy(hs + kHandshakeHeader, hs + kHandshakeHeader + fragment, m_hello.begin() + start + offset);
        // Marked byte by byte, so fragments may come in any order, repeat or overlap. Of 1500
        // bytes, 0 to 1099 and then 1100 to 1499 complete it.
        std::fill(m_helloHave.begin() + offset, m_helloHave.begin() + offset + fragment, true);
    });
    return !m_hello.empty() && std::find(m_helloHave.begin(), m_helloHave.end(), false) == m_helloHave.end();
}

// The datagram without ClientHello records: a resent one, after the whole
// went in, is for mbedTLS's own timers to answer.
size_t Endpoint::WithoutHello(const uint8_t *data, size_t size, uint8_t *out) {
    // Records are packed one after another, so out needs room for size bytes at most; Input checks
    // that before calling.
    size_t n = 0;
    EachRecord(data, size, [&](const uint8_t *record, size_t length) {
        if (!IsHelloRecord(record, length)) {
            std::copy(record, record + length, out + n);
            n += length;
        }
    });
    return n;
}

State Endpoint::Input(const uint8_t *data, size_t size, const Records &records) {
    if (m_state == State::kClosed)
        return m_state;
    uint8_t kept[2048];
    if (!m_helloDone) {
        if (!CollectHello(data, size))
            return m_state;
        // From here mbedTLS reads the assembled copy, not the caller's datagram. It is set once,
        // so later hellos take the filtering branch.
        m_helloDone = true;
        data = m_hello.data();
        size = m_hello.size();
    } else if (m_state == State::kHandshake && size <= sizeof(kept)) {
        size = WithoutHello(data, size, kept);
        data = kept;
        if (size == 0)
            return m_state;
    }
    m_in = data;
    m_inSize = size;
    const State s = Step(&records);
    m_in = nullptr;  // a datagram the handshake did not ask for is dropped
    m_inSize = 0;
    return s;
}

// Without a datagram, the handshake call finds nothing to read and looks at its timer, which is
// where resends come from. An open endpoint needs none of this.
State Endpoint::Tick() { return m_state == State::kHandshake ? Step(nullptr) : m_state; }

State Endpoint::Step(const Records *records) {
    if (m_state == State::kHandshake) {
        const int rc = mbedtls_ssl_handshake(&m_ssl);
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
            return m_state;
        if (rc != 0)
            return Fail("the DTLS handshake failed", rc);
        const mbedtls_x509_crt *peer = mbedtls_ssl_get_peer_cert(&m_ssl);
        // Client certificates are optional to mbedTLS, so a page may finish the handshake without
        // one; that is refused here like a wrong one. The state turns open only after this test,
        // so Write sends nothing to an unverified peer.
        if (!peer || !SameFingerprint(bridge::Fingerprint(peer->raw.p, peer->raw.len), m_peerFingerprint)) {
            mbedtls_ssl_close_notify(&m_ssl);
            return Fail("its certificate is not the one its page announced", 0);
        }
        m_state = State::kOpen;
    }
    // Only Input passes a receiver. After a handshake that has just finished, it goes straight on
    // to reading, so application data already waiting is delivered in the same call.
    if (!records)
        return m_state;
    unsigned char plain[2048];
    for (;;) {
        const int rc = mbedtls_ssl_read(&m_ssl, plain, sizeof(plain));
        if (rc > 0) {
            (*records)(plain, static_cast<size_t>(rc));
            continue;
        }
        if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
            return m_state;
        if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY || rc == 0)
            return Fail("the page closed it", 0);
        return Fail("reading DTLS failed", rc);
    }
}

// False means the data was not sent in full. The endpoint closes only on a real error: during the
// handshake, or when mbedTLS merely wants to write again, the state is left as it was.
bool Endpoint::Write(const uint8_t *data, size_t size) {
    if (m_state != State::kOpen)
        return false;
    const int rc = mbedtls_ssl_write(&m_ssl, data, size);
    if (rc == static_cast<int>(size))
        return true;
    if (rc < 0 && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
        Fail("writing DTLS failed", rc);
    return false;
}

// The page is told only if the channel was open. Calling it again changes nothing, and an earlier
// failure keeps its own reason.
void Endpoint::Close() {
    if (m_state == State::kOpen)
        mbedtls_ssl_close_notify(&m_ssl);
    if (m_state != State::kClosed)
        Fail("closed by the bridge", 0);
}

}  // namespace dtls
