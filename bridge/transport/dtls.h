// DTLS 1.2 for the data channel, the bridge always the passive side. The
// page's certificate is self-signed: it is trusted only when its SHA-256
// fingerprint is the one the page sent over its token-checked connection.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dtls {

// Whether two fingerprints name the same digest, whatever their letter case.
bool SameFingerprint(const std::string &a, const std::string &b);

// Whether a datagram is whole records, each of epoch 1 or later: what the
// handshake's keys protect, so that a forged one fails its MAC and is
// dropped unseen once the handshake is done.
bool OnlyProtected(const uint8_t *data, size_t size);

// What every endpoint shares: the bridge's key and certificate, and the
// random generator. Used from one thread.
class Context {
public:
    Context();
    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    // pem holds the key and the certificate, as the bridge keeps them.
    bool Load(const std::string &pem, std::string *error);
    const std::string &Fingerprint() const { return m_fingerprint; }
    const mbedtls_ssl_config *Config() const { return &m_config; }

private:
    mbedtls_ssl_config m_config;
    mbedtls_x509_crt m_cert;
    mbedtls_pk_context m_key;
    mbedtls_ctr_drbg_context m_drbg;
    std::string m_fingerprint;
};

enum class State {
    kHandshake,
    kOpen,
    kClosed,  // closed by the peer, failed, or its certificate was not the one promised
};

// One peer. Datagrams go out through send; decrypted records come back
// through Input's callback, after each record is read, never from inside
// mbedTLS, so the callback may write.
class Endpoint {
public:
    using Send = std::function<void(const uint8_t *data, size_t size)>;
    using Records = std::function<void(const uint8_t *data, size_t size)>;

    Endpoint(const Context &context, std::string peerFingerprint, Send send);
    ~Endpoint();
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    State Input(const uint8_t *data, size_t size, const Records &records);
    // Resends a lost handshake flight when its timer ran out.
    State Tick();
    bool Write(const uint8_t *data, size_t size);
    void Close();  // close_notify, once
    State Current() const { return m_state; }
    // Why it closed, for the log.
    const std::string &Why() const { return m_why; }

    // mbedTLS's callbacks.
    static int OnSend(void *self, const unsigned char *data, size_t size);
    static int OnReceive(void *self, unsigned char *data, size_t size);
    static void OnSetTimer(void *self, uint32_t intermediateMs, uint32_t finalMs);
    static int OnGetTimer(void *self);

private:
    State Step(const Records *records);
    bool CollectHello(const uint8_t *data, size_t size);
    size_t WithoutHello(const uint8_t *data, size_t size, uint8_t *out);
    State Fail(const char *what, int code);

    mbedtls_ssl_context m_ssl;
    std::string m_peerFingerprint;
    Send m_send;
    const uint8_t *m_in = nullptr;  // the datagram being read, once
    size_t m_inSize = 0;
    double m_timerStart = 0.0;
    uint32_t m_intermediateMs = 0;
    uint32_t m_finalMs = 0;
    State m_state = State::kHandshake;
    // The page's ClientHello, put together from its fragments: browsers'
    // post-quantum key shares make it larger than one datagram, and mbedTLS
    // takes it only whole.
    std::vector<uint8_t> m_hello;  // record header, handshake header, body
    std::vector<bool> m_helloHave;
    bool m_helloDone = false;
    std::string m_why;
};

}  // namespace dtls
