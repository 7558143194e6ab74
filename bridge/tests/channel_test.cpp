// The data channel's parts that a browser test cannot aim at: the strict
// request, DTLS with a ClientHello in fragments, forged ones ahead of it and
// a certificate that is not the promised one, a session that ends while its
// channel is asked for, a page's check copied from another address, DTLS
// forged from another of the page's paths, and an unordered channel's late
// messages.
#include <gtest/gtest.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/md.h>
#include <mbedtls/ssl.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/cert.h"
#include "transport/channel_transport.h"
#include "transport/dtls.h"
#include "net.h"
#include "session/session_core.h"

namespace bridge {
namespace {

const std::string kFingerprint =
    "82:A5:58:22:D8:F6:56:DC:D2:A9:CE:C8:C9:46:59:F7:FE:B4:F7:AF:F5:ED:0F:9A:80:D4:37:6C:11:DA:C0:3C";

TEST(ChannelRequest, Table) {
    std::string lower = kFingerprint;
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const struct {
        const char *name;
        std::string text;
        bool ok;
    } cases[] = {
        {"a page's", "rtc 7bQx " + kFingerprint, true},
        {"ICE's + and /", "rtc a+/b " + kFingerprint, true},
        {"lower-case hex", "rtc abcd " + lower, true},
        {"64 characters of ufrag", "rtc " + std::string(64, 'u') + " " + kFingerprint, true},
        {"a ufrag of 3", "rtc abc " + kFingerprint, false},
        {"a ufrag of 65", "rtc " + std::string(65, 'u') + " " + kFingerprint, false},
        {"a colon in the ufrag", "rtc ab:cd " + kFingerprint, false},
        {"a pair short", "rtc abcd " + kFingerprint.substr(3), false},
        {"not hex", "rtc abcd G" + kFingerprint.substr(1), false},
        {"a dash for a colon", "rtc abcd " + kFingerprint.substr(0, 2) + "-" + kFingerprint.substr(3), false},
        {"a field more", "rtc abcd " + kFingerprint + " x", false},
        {"a newline after", "rtc abcd " + kFingerprint + "\n", false},
        {"two spaces", "rtc  abcd " + kFingerprint, false},
        {"no fingerprint", "rtc abcd", false},
        {"a message", "z1 R idle 1", false},
    };
    for (const auto &c : cases) {
        ChannelRequest r;
        EXPECT_EQ(ParseChannelRequest(c.text.data(), c.text.size(), &r), c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(dtls::SameFingerprint(r.fingerprint, kFingerprint)) << c.name;
        }
    }
}

// A DTLS datagram of one handshake record cut into pieces records, as a
// browser sends a ClientHello larger than its MTU.
std::vector<std::string> Fragments(const std::string &datagram, size_t pieces) {
    const auto *d = reinterpret_cast<const uint8_t *>(datagram.data());
    const size_t body = datagram.size() - 25;
    std::vector<std::string> out;
    for (size_t i = 0, at = 0; i < pieces; ++i) {
        const size_t n = i + 1 == pieces ? body - at : body / pieces;
        std::string r(datagram, 0, 25);
        r[10] = static_cast<char>(d[10] + i);  // the record's sequence number
        r[11] = static_cast<char>((12 + n) >> 8);
        r[12] = static_cast<char>(12 + n);
        r[13 + 6] = static_cast<char>(at >> 16);  // fragment offset and length
        r[13 + 7] = static_cast<char>(at >> 8);
        r[13 + 8] = static_cast<char>(at);
        r[13 + 9] = static_cast<char>(n >> 16);
        r[13 + 10] = static_cast<char>(n >> 8);
        r[13 + 11] = static_cast<char>(n);
        r.append(datagram, 25 + at, n);
        out.push_back(r);
        at += n;
    }
    return out;
}

// A browser's side of DTLS, in memory: mbedTLS as the client, with its own
// self-made certificate.
class Browser {
public:
    explicit Browser(size_t mtu) {
        mbedtls_ssl_init(&m_ssl);
        mbedtls_ssl_config_init(&m_config);
        mbedtls_x509_crt_init(&m_cert);
        mbedtls_pk_init(&m_key);
        mbedtls_ctr_drbg_init(&m_drbg);
        Identity id;
        std::string error;
        EXPECT_TRUE(MakeIdentity({}, &id, &error)) << error;
        const std::string pem = id.keyPem + id.certPem;
        const auto *text = reinterpret_cast<const unsigned char *>(pem.c_str());
        EXPECT_EQ(mbedtls_x509_crt_parse(&m_cert, text, pem.size() + 1), 0);
        EXPECT_EQ(mbedtls_pk_parse_key(&m_key, text, pem.size() + 1, nullptr, 0), 0);
        fingerprint = Fingerprint(m_cert.raw.p, m_cert.raw.len);
        EXPECT_EQ(mbedtls_ctr_drbg_seed(&m_drbg, Entropy, nullptr, nullptr, 0), 0);
        mbedtls_ssl_config_defaults(&m_config, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_DATAGRAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_rng(&m_config, mbedtls_ctr_drbg_random, &m_drbg);
        mbedtls_ssl_conf_own_cert(&m_config, &m_cert, &m_key);
        mbedtls_ssl_conf_authmode(&m_config, MBEDTLS_SSL_VERIFY_NONE);  // a browser checks the fingerprint instead
        EXPECT_EQ(mbedtls_ssl_setup(&m_ssl, &m_config), 0);
        mbedtls_ssl_set_bio(&m_ssl, this, Send, Receive, nullptr);
        mbedtls_ssl_set_timer_cb(&m_ssl, this, SetTimer, GetTimer);
        mbedtls_ssl_set_mtu(&m_ssl, static_cast<uint16_t>(mtu));
    }
    ~Browser() {
        mbedtls_ssl_free(&m_ssl);
        mbedtls_ssl_config_free(&m_config);
        mbedtls_x509_crt_free(&m_cert);
        mbedtls_pk_free(&m_key);
        mbedtls_ctr_drbg_free(&m_drbg);
    }
    int Handshake() { return mbedtls_ssl_handshake(&m_ssl); }
    int Close() { return mbedtls_ssl_close_notify(&m_ssl); }
    int Write(const std::string &text) {
        return mbedtls_ssl_write(&m_ssl, reinterpret_cast<const unsigned char *>(text.data()), text.size());
    }
    std::string Read() {
        unsigned char buffer[512];
        const int n = mbedtls_ssl_read(&m_ssl, buffer, sizeof(buffer));
        return n > 0 ? std::string(reinterpret_cast<char *>(buffer), static_cast<size_t>(n)) : std::string();
    }

    std::string fingerprint;
    std::deque<std::string> out, in;  // datagrams to and from the bridge

private:
    static int Entropy(void *, unsigned char *out, size_t size) {
        static std::mt19937 random(5);
        for (size_t i = 0; i < size; ++i)
            out[i] = static_cast<unsigned char>(random());
        return 0;
    }
    static int Send(void *self, const unsigned char *data, size_t size) {
        static_cast<Browser *>(self)->out.emplace_back(reinterpret_cast<const char *>(data), size);
        return static_cast<int>(size);
    }
    static int Receive(void *self, unsigned char *data, size_t size) {
        auto &in = static_cast<Browser *>(self)->in;
        if (in.empty())
            return MBEDTLS_ERR_SSL_WANT_READ;
        const std::string d = in.front();
        in.pop_front();
        const size_t n = d.size() < size ? d.size() : size;
        std::copy(d.begin(), d.begin() + static_cast<long>(n), data);
        return static_cast<int>(n);
    }
    // Nothing is lost in memory: a timer never runs out.
    static void SetTimer(void *self, uint32_t, uint32_t finalMs) { static_cast<Browser *>(self)->m_timer = finalMs; }
    static int GetTimer(void *self) { return static_cast<Browser *>(self)->m_timer ? 0 : -1; }

    mbedtls_ssl_context m_ssl;
    mbedtls_ssl_config m_config;
    mbedtls_x509_crt m_cert;
    mbedtls_pk_context m_key;
    mbedtls_ctr_drbg_context m_drbg;
    uint32_t m_timer = 0;
};

struct Bridge {
    dtls::Context context;
    Bridge() {
        Identity id;
        std::string error;
        EXPECT_TRUE(MakeIdentity({"10.200.0.1"}, &id, &error)) << error;
        EXPECT_TRUE(context.Load(id.keyPem + id.certPem, &error)) << error;
    }
};

// Runs both sides until neither has anything to say; what the bridge's side
// decrypted goes to records.
dtls::State Exchange(Browser &browser, dtls::Endpoint &bridge, std::deque<std::string> &toBrowser,
                     std::vector<std::string> *records, size_t cutHello = 0) {
    dtls::State state = bridge.Current();
    for (int round = 0; round < 50; ++round) {
        const int rc = browser.Handshake();
        EXPECT_TRUE(rc == 0 || rc == MBEDTLS_ERR_SSL_WANT_READ) << "-0x" << std::hex << -rc;
        if (cutHello && round == 0 && browser.out.size() == 1) {
            const std::vector<std::string> pieces = Fragments(browser.out.front(), cutHello);
            browser.out.assign(pieces.begin(), pieces.end());
        }
        if (browser.out.empty() && toBrowser.empty())
            break;
        while (!browser.out.empty()) {
            const std::string d = browser.out.front();
            browser.out.pop_front();
            state = bridge.Input(
                reinterpret_cast<const uint8_t *>(d.data()), d.size(),
                [records](const uint8_t *r, size_t n) { records->emplace_back(reinterpret_cast<const char *>(r), n); });
        }
        while (!toBrowser.empty()) {
            browser.in.push_back(toBrowser.front());
            toBrowser.pop_front();
        }
    }
    return state;
}

TEST(Dtls, AClientHelloInFragmentsThenRecordsBothWays) {
    Bridge bridge;
    Browser browser(1200);
    std::deque<std::string> toBrowser;
    dtls::Endpoint endpoint(bridge.context, browser.fingerprint, [&](const uint8_t *d, size_t n) {
        toBrowser.emplace_back(reinterpret_cast<const char *>(d), n);
    });
    std::vector<std::string> records;
    ASSERT_EQ(Exchange(browser, endpoint, toBrowser, &records, 3), dtls::State::kOpen) << endpoint.Why();
    ASSERT_EQ(browser.Handshake(), 0);

    ASSERT_EQ(browser.Write("z1 R idle 1"), 11);
    Exchange(browser, endpoint, toBrowser, &records);
    EXPECT_EQ(records, std::vector<std::string>{"z1 R idle 1"});
    const std::string reply = "ok 60 1 1";
    ASSERT_TRUE(endpoint.Write(reinterpret_cast<const uint8_t *>(reply.data()), reply.size()));
    browser.in.assign(toBrowser.begin(), toBrowser.end());
    EXPECT_EQ(browser.Read(), reply);
}

// A whole ClientHello record, or its first fragment, as anyone may forge
// one: the message's length and sequence number, and the bytes sent.
std::string HelloRecord(size_t total, uint16_t seq, const std::string &fragment) {
    std::string r;
    const auto put = [&r](size_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            r += static_cast<char>(value >> (8 * i) & 0xff);
    };
    put(22, 1);  // handshake, DTLS 1.2, epoch 0, a record number
    put(0xfefd, 2);
    put(0, 2);
    put(9, 6);
    put(12 + fragment.size(), 2);
    put(1, 1);  // ClientHello, at offset 0
    put(total, 3);
    put(seq, 2);
    put(0, 3);
    put(fragment.size(), 3);
    return r + fragment;
}

// Datagrams forged from the page's checked path before its own ClientHello
// (cut in three) arrive: none of them may keep the real one from being put
// together and answered.
TEST(Dtls, ForgedHelloFragmentsLeaveTheRealOneWhole) {
    const struct {
        const char *name;
        std::function<std::vector<std::string>(const std::string &hello)> forged;
    } cases[] = {
        {"a whole ClientHello of length 0",
         [](const std::string &) { return std::vector<std::string>{HelloRecord(0, 0, "")}; }},
        {"a whole one a byte shorter than the smallest",
         [](const std::string &) { return std::vector<std::string>{HelloRecord(41, 0, std::string(41, '\0'))}; }},
        {"a first fragment claiming 8 KB",
         [](const std::string &) { return std::vector<std::string>{HelloRecord(8192, 0, std::string(100, 'x'))}; }},
        {"the real one's first fragment under another message sequence",
         [](const std::string &hello) {
             std::string first = Fragments(hello, 3)[0];
             first[13 + 5] = 3;
             return std::vector<std::string>{first};
         }},
        {"8 KB, then the real one's first fragment under another message sequence",
         [](const std::string &hello) {
             std::string first = Fragments(hello, 3)[0];
             first[13 + 5] = 3;
             return std::vector<std::string>{HelloRecord(8192, 0, std::string(100, 'x')), first};
         }},
    };
    for (const auto &c : cases) {
        Bridge bridge;
        Browser browser(1200);
        std::deque<std::string> toBrowser;
        dtls::Endpoint endpoint(bridge.context, browser.fingerprint, [&](const uint8_t *d, size_t n) {
            toBrowser.emplace_back(reinterpret_cast<const char *>(d), n);
        });
        std::vector<std::string> records;
        const auto input = [&](const std::string &d) {
            return endpoint.Input(
                reinterpret_cast<const uint8_t *>(d.data()), d.size(),
                [&](const uint8_t *r, size_t n) { records.emplace_back(reinterpret_cast<const char *>(r), n); });
        };
        ASSERT_EQ(browser.Handshake(), MBEDTLS_ERR_SSL_WANT_READ);
        ASSERT_EQ(browser.out.size(), 1u);
        const std::string hello = browser.out.front();
        browser.out.clear();
        for (const std::string &d : c.forged(hello))
            EXPECT_EQ(input(d), dtls::State::kHandshake) << c.name;
        EXPECT_TRUE(toBrowser.empty()) << c.name << ": answered a forged ClientHello";
        for (const std::string &d : Fragments(hello, 3))
            input(d);
        EXPECT_EQ(Exchange(browser, endpoint, toBrowser, &records), dtls::State::kOpen)
            << c.name << ": " << endpoint.Why();
        EXPECT_EQ(browser.Handshake(), 0) << c.name;
    }
}

TEST(Dtls, ACertificateOtherThanPromisedIsRefused) {
    Bridge bridge;
    Browser browser(1200);
    std::deque<std::string> toBrowser;
    std::string promised = browser.fingerprint;
    promised[0] = promised[0] == 'A' ? 'B' : 'A';
    dtls::Endpoint endpoint(bridge.context, promised, [&](const uint8_t *d, size_t n) {
        toBrowser.emplace_back(reinterpret_cast<const char *>(d), n);
    });
    std::vector<std::string> records;
    for (int round = 0; round < 10 && endpoint.Current() != dtls::State::kClosed; ++round) {
        browser.Handshake();
        while (!browser.out.empty()) {
            const std::string d = browser.out.front();
            browser.out.pop_front();
            endpoint.Input(reinterpret_cast<const uint8_t *>(d.data()), d.size(), [&](const uint8_t *r, size_t n) {
                records.emplace_back(reinterpret_cast<const char *>(r), n);
            });
        }
        browser.in.insert(browser.in.end(), toBrowser.begin(), toBrowser.end());
        toBrowser.clear();
    }
    EXPECT_EQ(endpoint.Current(), dtls::State::kClosed);
    EXPECT_NE(endpoint.Why().find("certificate"), std::string::npos) << endpoint.Why();
    browser.Write("z1 R idle 1");
    while (!browser.out.empty()) {
        const std::string d = browser.out.front();
        browser.out.pop_front();
        endpoint.Input(reinterpret_cast<const uint8_t *>(d.data()), d.size(),
                       [&](const uint8_t *r, size_t n) { records.emplace_back(reinterpret_cast<const char *>(r), n); });
    }
    EXPECT_TRUE(records.empty());
}

// An agent on the first free port of a few, its requests' fingerprint the
// one above; its datagrams to the driver go to the discard port.
struct Agent {
    Log log{[](const std::string &) {}};
    SessionCore core{net::Loopback(9), &log};
    ChannelAgent agent{&core, &log};
    ChannelRequest request;

    bool Start(std::string *error) {
        Identity id;
        if (!MakeIdentity({"10.200.0.1"}, &id, error))
            return false;
        const std::string text = "rtc 7bQx " + kFingerprint;
        if (!ParseChannelRequest(text.data(), text.size(), &request))
            return false;
        for (uint16_t port = 40871; port < 40971; ++port)
            if (agent.Start(
                    port, id.keyPem + id.certPem, [](Session &, double) { return std::string("ok"); }, error))
                return true;
        return false;
    }
};

// Fresh credentials for each request; at most 8 channels from one address,
// a session's new request replacing its old channel.
TEST(ChannelAgent, CredentialsAndLimits) {
    Agent fixture;
    std::string error;
    ASSERT_TRUE(fixture.Start(&error)) << error;
    ChannelAgent &agent = fixture.agent;
    const ChannelRequest &parsed = fixture.request;

    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<std::string> answers;
    for (int i = 0; i < 9; ++i) {
        sessions.push_back(std::make_shared<Session>());
        sessions.back()->address = "10.200.0.9";
        answers.push_back(agent.Answer(sessions.back(), parsed, {"10.200.0.1"}));
    }
    for (int i = 0; i < 8; ++i) {
        // "rtc UFRAG PASSWORD FINGERPRINT PORT ADDRESS"
        EXPECT_EQ(answers[i].rfind("rtc ", 0), 0u) << answers[i];
        EXPECT_NE(answers[i].find(" " + std::to_string(agent.Port()) + " 10.200.0.1"), std::string::npos);
        for (int j = 0; j < i; ++j)
            EXPECT_NE(answers[i].substr(4, 8 + 1 + 24), answers[j].substr(4, 8 + 1 + 24));
    }
    EXPECT_EQ(answers[8], "rtc- too many channels");
    EXPECT_EQ(agent.Peers(), 8u);

    EXPECT_EQ(agent.Answer(sessions[0], parsed, {}).rfind("rtc ", 0), 0u);  // replaces its own
    auto other = std::make_shared<Session>();
    other->address = "10.200.0.10";
    EXPECT_EQ(agent.Answer(other, parsed, {}).rfind("rtc ", 0), 0u);  // another address has its own share
    agent.Forget(sessions[1].get());
    EXPECT_EQ(agent.Peers(), 8u);
    agent.Stop();
}

// A session can end (its POST session forgotten after its silence, or given
// up for a newer one) while its page's request for a channel is on its way,
// and the agent is told only after the session core: no channel is made for
// an ended session, and one whose session ended is closed, so that a channel
// cannot go on answering a page none of whose messages are taken.
TEST(ChannelAgent, NoChannelOutlivesItsSession) {
    Agent fixture;
    std::string error;
    ASSERT_TRUE(fixture.Start(&error)) << error;
    const struct {
        const char *name;
        bool endedFirst;
        bool forgotten;  // the agent told, as the server does after the session core
        bool answered;
    } cases[] = {
        {"ended and its channel forgotten before the request", true, true, false},
        {"ended, the agent not told yet", true, false, false},
        {"ended after its answer, the agent not told", false, false, true},
    };
    for (const auto &c : cases) {
        auto session = std::make_shared<Session>();
        session->address = "10.200.0.9";
        if (c.endedFirst) {
            fixture.core.End(*session, Now());
            if (c.forgotten)
                fixture.agent.Forget(session.get());
        }
        const std::string answer = fixture.agent.Answer(session, fixture.request, {"10.200.0.1"});
        EXPECT_EQ(answer.rfind("rtc ", 0) == 0, c.answered) << c.name << ": " << answer;
        if (!c.endedFirst)
            fixture.core.End(*session, Now());
        // Closed at the agent's next tick.
        for (int i = 0; i < 200 && fixture.agent.Peers() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(fixture.agent.Peers(), 0u) << c.name;
    }
}

// A connectivity check as a browser sends one: USERNAME, PRIORITY, perhaps
// USE-CANDIDATE, and MESSAGE-INTEGRITY with the session's password.
std::string CheckFor(const std::string &username, const std::string &password, uint8_t transaction, bool nominate) {
    std::string m;
    const auto put = [&m](size_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i)
            m += static_cast<char>(value >> (8 * i) & 0xff);
    };
    put(0x0001, 2);  // a Binding request; its length comes last
    put(0, 2);
    put(0x2112A442, 4);
    m += std::string(11, 'T') + static_cast<char>(transaction);
    put(0x0006, 2);
    put(username.size(), 2);
    m += username + std::string((4 - username.size() % 4) % 4, '\0');
    put(0x0024, 2);
    put(4, 2);
    put(0x6e0001ff, 4);
    if (nominate) {
        put(0x0025, 2);
        put(0, 2);
    }
    const size_t length = m.size() - 20 + 24;
    m[2] = static_cast<char>(length >> 8);
    m[3] = static_cast<char>(length);
    unsigned char mac[20];
    EXPECT_EQ(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1),
                              reinterpret_cast<const unsigned char *>(password.data()), password.size(),
                              reinterpret_cast<const unsigned char *>(m.data()), m.size(), mac),
              0);
    put(0x0008, 2);
    put(20, 2);
    return m + std::string(reinterpret_cast<char *>(mac), sizeof(mac));
}

// One of the page's addresses, or another device's, on loopback: a socket of
// its own is a path of its own.
struct Path {
    net::UdpSocket socket;
    uint16_t agentPort;
    explicit Path(uint16_t port) : agentPort(port) {}
    void Send(const std::string &d) { socket.SendTo(net::Loopback(agentPort), d.data(), d.size()); }
    // What came back: up to ms for the first datagram, then until 20 ms
    // pass without another.
    std::vector<std::string> Received(int ms) {
        std::vector<std::string> got;
        char buffer[2048];
        for (int n; (n = socket.Receive(buffer, sizeof(buffer), got.empty() ? ms : 20)) >= 0;)
            got.emplace_back(buffer, static_cast<size_t>(n));
        return got;
    }
    // Whether the agent answered this check within ms, whatever else came
    // meanwhile (under Wine on a loaded machine an answer can take long).
    bool Answered(const std::string &check, int ms = 2000) {
        Send(check);
        char buffer[2048];
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
            const int n = socket.Receive(buffer, sizeof(buffer), static_cast<int>(left) + 1);
            if (n >= 20 && buffer[0] == 0x01 && buffer[1] == 0x01 && check.compare(8, 12, buffer + 8, 12) == 0)
                return true;
        }
        return false;
    }
};

// A page with a channel asked for: its user name and password for checks.
struct Page {
    std::shared_ptr<Session> session = std::make_shared<Session>();
    Browser browser{1200};
    std::string username, password;
    uint8_t transaction = 0;

    explicit Page(ChannelAgent &agent) {
        session->address = "127.0.0.1";
        const std::string text = "rtc 7bQx " + browser.fingerprint;
        ChannelRequest request;
        EXPECT_TRUE(ParseChannelRequest(text.data(), text.size(), &request));
        // "rtc UFRAG PASSWORD ..."
        const std::string answer = agent.Answer(session, request, {"127.0.0.1"});
        EXPECT_EQ(answer.rfind("rtc ", 0), 0u) << answer;
        username = answer.substr(4, 8) + ":7bQx";
        password = answer.substr(4 + 8 + 1, 24);
    }
    std::string Check(bool nominate = false) { return CheckFor(username, password, ++transaction, nominate); }
    // The browser's DTLS over a path, until what it has to say is said; the
    // agent's records to it, and whether its handshake is done.
    bool Run(Path &path, std::vector<std::string> *records = nullptr) {
        for (int round = 0; round < 20; ++round) {
            const int rc = browser.Handshake();
            while (!browser.out.empty()) {
                path.Send(browser.out.front());
                browser.out.pop_front();
            }
            if (rc == 0)
                return true;
            for (const std::string &d : path.Received(50)) {
                if (records)
                    records->push_back(d);
                if (d[0] >= 20 && d[0] <= 63)
                    browser.in.push_back(d);
            }
        }
        return false;
    }
};

// Whether an alert record came back among these datagrams.
bool AnAlert(const std::vector<std::string> &datagrams) {
    for (const std::string &d : datagrams)
        for (size_t at = 0; at + 13 <= d.size();
             at += 13 + (static_cast<uint8_t>(d[at + 11]) << 8 | static_cast<uint8_t>(d[at + 12])))
            if (d[at] == 21)
                return true;
    return false;
}

// Someone on the network who saw the page's check sends it again from their
// own address: it is not answered, so opens no path there, while the page's
// own retransmission of it is.
TEST(ChannelAgent, ACheckSentAgainFromAnotherAddressIsRefused) {
    Agent fixture;
    std::string error;
    ASSERT_TRUE(fixture.Start(&error)) << error;
    Page page(fixture.agent);
    Path phone(fixture.agent.Port()), other(fixture.agent.Port());
    const std::string check = page.Check(true);
    EXPECT_TRUE(phone.Answered(check));
    EXPECT_FALSE(other.Answered(check, 300)) << "a copy from another address";
    EXPECT_TRUE(phone.Answered(check)) << "the page's retransmission";
    EXPECT_FALSE(other.Answered(check, 300)) << "a copy from another address, again";
    // DTLS from there finds no path.
    other.Send(HelloRecord(100, 0, std::string(100, 'x')));
    EXPECT_TRUE(other.Received(200).empty());
    EXPECT_TRUE(page.Run(phone)) << "the page's handshake on its own path";
    fixture.agent.Stop();
}

// Another path of the page's, one a check passed on (as a copy of a check
// older than the agent remembers would): a datagram forged from there before
// the page's handshake, during it or after it is dropped. The channel goes
// on on its own path, no alert goes there, and the page's next check is
// answered. The page's own protected records from a new path are still
// taken: its close from there closes the channel.
TEST(ChannelAgent, ForgedDtlsFromAnotherPathLeavesTheChannelAlone) {
    const std::string alert = std::string("\x15\xfe\xfd\0\0\0\0\0\0\0\x07\0\x02\x02\x28", 15);
    const std::string protectedGarbage =
        std::string("\x17\xfe\xfd\0\x01\0\0\0\0\0\x07\0\x40", 13) + std::string(64, 'g');
    const struct {
        const char *name;
        int when;  // 0 before the page's ClientHello, 1 after it, 2 once open
        std::string forged;
    } cases[] = {
        {"a ClientHello before the page's", 0, HelloRecord(100, 0, std::string(100, 'x'))},
        {"a fatal alert before the page's ClientHello", 0, alert},
        {"a fatal alert during the handshake", 1, alert},
        {"garbage under epoch 1 during the handshake", 1, protectedGarbage},
        {"a ClientHello once open", 2, HelloRecord(100, 0, std::string(100, 'x'))},
        {"garbage under epoch 1 once open", 2, protectedGarbage},
    };
    Agent fixture;
    std::string error;
    ASSERT_TRUE(fixture.Start(&error)) << error;
    ChannelAgent &agent = fixture.agent;
    for (const auto &c : cases) {
        Page page(agent);
        Path phone(agent.Port()), other(agent.Port());
        ASSERT_TRUE(phone.Answered(page.Check())) << c.name;
        ASSERT_TRUE(other.Answered(page.Check())) << c.name;
        std::vector<std::string> toPhone;
        if (c.when >= 1) {
            ASSERT_EQ(page.browser.Handshake(), MBEDTLS_ERR_SSL_WANT_READ) << c.name;
            phone.Send(page.browser.out.front());
            page.browser.out.clear();
            for (const std::string &d : phone.Received(1000))
                page.browser.in.push_back(d);
            ASSERT_FALSE(page.browser.in.empty()) << c.name << ": the page's ClientHello unanswered";
        }
        if (c.when == 2) {
            ASSERT_TRUE(page.Run(phone)) << c.name;
        }
        other.Send(c.forged);
        EXPECT_TRUE(other.Received(100).empty()) << c.name << ": answered the other path";
        for (const std::string &d : phone.Received(100)) {
            toPhone.push_back(d);
            if (c.when == 1)
                page.browser.in.push_back(d);  // the rest of the agent's flight
        }
        if (c.when < 2) {
            EXPECT_TRUE(page.Run(phone, &toPhone)) << c.name << ": the page's handshake";
        }
        EXPECT_FALSE(AnAlert(toPhone)) << c.name << ": an alert to the page's path";
        EXPECT_TRUE(phone.Answered(page.Check())) << c.name << ": the page's next check";
        EXPECT_EQ(agent.Peers(), 1u) << c.name;

        // The page moves to a third path: its records from there are its own.
        Path moved(agent.Port());
        ASSERT_TRUE(moved.Answered(page.Check())) << c.name;
        ASSERT_EQ(page.browser.Close(), 0) << c.name;
        moved.Send(page.browser.out.front());
        page.browser.out.clear();
        for (int i = 0; i < 100 && agent.Peers() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(agent.Peers(), 0u) << c.name << ": the page's close from its new path";
        agent.Forget(page.session.get());
    }
    agent.Stop();
}

std::string Message(double trigger, int seq) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "z1 R %.4f 0 0.0000 0 0 0.0000 0.0000 0 0.0000 0.0000 0.0000 1.0000 0.2000 -0.2000 -0.4000 %d",
                  trigger, seq);
    return text;
}

double TriggerOf(const std::string &datagram) {
    const size_t at = datagram.find("\"trigger\":");
    return at == std::string::npos ? -1.0 : std::strtod(datagram.c_str() + at + 10, nullptr);
}

// Messages a data channel delivers out of order: none older than one already
// forwarded becomes a datagram, and nothing after the session ended.
TEST(SessionCore, AnUnorderedChannelNeverGoesBack) {
    net::UdpSocket driver;
    uint16_t port = 0;
    for (uint16_t p = 39871; p < 39971 && !port; ++p)
        if (driver.Bind(p))
            port = p;
    ASSERT_NE(port, 0);
    Log log([](const std::string &) {});
    SessionCore core(net::Loopback(port), &log);
    auto session = std::make_shared<Session>();
    session->address = "10.200.0.1";

    const struct {
        double trigger;
        int seq;
        Outcome outcome;
    } arrivals[] = {
        {0.1, 1, Outcome::kForwarded}, {0.3, 3, Outcome::kForwarded}, {0.2, 2, Outcome::kStale},
        {0.5, 5, Outcome::kForwarded}, {0.4, 4, Outcome::kStale},     {0.3, 3, Outcome::kStale},
    };
    for (const auto &a : arrivals) {
        const std::string m = Message(a.trigger, a.seq);
        EXPECT_EQ(core.Feed(*session, m.data(), m.size(), Now(), Via::kChannel), a.outcome) << m;
    }
    core.End(*session, Now());
    const std::string late = Message(0.6, 6);
    EXPECT_EQ(core.Feed(*session, late.data(), late.size(), Now(), Via::kChannel), Outcome::kStale);

    std::vector<double> triggers;
    char buffer[2048];
    for (int n; (n = driver.Receive(buffer, sizeof(buffer), 300)) >= 0;)
        triggers.push_back(TriggerOf(std::string(buffer, static_cast<size_t>(n))));
    // Then the release at the end: the trigger let go.
    EXPECT_EQ(triggers, (std::vector<double>{0.1, 0.3, 0.5, 0.0}));
}

}  // namespace
}  // namespace bridge
