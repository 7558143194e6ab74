// The data channel: the page's third transport, and its first choice. One
// UDP port, where the bridge is an ICE-lite agent: a session's page asks for
// a channel over its token-checked connection (Answer), then checks the path
// with STUN, opens DTLS, and SCTP carries its messages to the session core.
// The rooms: stun.cpp, dtls.cpp, sctp.cpp; this one owns the socket, the
// peers and the one thread all of that runs on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/dtls.h"
#include "net.h"
#include "transport/sctp.h"
#include "session/session_core.h"
#include "transport/stun.h"

namespace bridge {

// A page's request, "rtc UFRAG FINGERPRINT": its ICE user fragment and its
// certificate's SHA-256 fingerprint, from its own offer.
struct ChannelRequest {
    std::string ufrag;
    std::string fingerprint;
};
bool IsChannelRequest(const char *data, size_t size);
// Strict: anything else than the two fields, in their alphabets, is refused.
bool ParseChannelRequest(const char *data, size_t size, ChannelRequest *out);

struct ChannelLimits {
    static constexpr size_t kPeers = 64;
    static constexpr size_t kPeersPerAddress = 8;
    static constexpr size_t kPathsPerPeer = 4;  // the page's addresses a check passed from
    // A check's transaction ID is answered only from the address it first
    // came from: one seen on the network and sent again from elsewhere
    // opens no path. The page's latest checks, a few seconds' worth.
    static constexpr size_t kChecksRemembered = 32;
    static constexpr double kSilenceSeconds = 30.0;  // a browser checks consent every few seconds
    static constexpr int kTickMs = 10;  // SCTP's and DTLS's timers
    static constexpr int kIdleWaitMs = 250;  // without a channel: how soon a stop is seen
    // The page's answers on its channel: often enough that it notices a path
    // that went dead within a second (a firewall, a network change).
    static constexpr double kReplySeconds = 0.2;  // under the page's 250 ms heartbeat: each one answered
};

class ChannelAgent : private stun::Passwords {
public:
    // The line the page is sent once a second, as on the other transports.
    using Reply = std::function<std::string(Session &session, double now)>;

    ChannelAgent(SessionCore *core, Log *log);
    ~ChannelAgent() override;

    // pem: the bridge's key and certificate. False (with *error) when the
    // port or the identity cannot be used; the other transports go on.
    // Start, once, and Stop from one thread; the rest from any.
    bool Start(uint16_t port, const std::string &pem, Reply reply, std::string *error);
    void Stop();
    bool Running() const { return m_running.load(); }
    uint16_t Port() const { return m_port.load(); }

    // The reply to a page's request: "rtc UFRAG PASSWORD FINGERPRINT PORT
    // ADDRESS...", fresh credentials for this session (a channel it had
    // before is closed), or "rtc-" and why none can be had.
    std::string Answer(const std::shared_ptr<Session> &session, const ChannelRequest &request,
                       const std::vector<std::string> &addresses);
    // The session ended: its channel is closed.
    void Forget(const Session *session);
    size_t Peers();

private:
    struct Peer;
    const std::string *For(std::string_view localUfrag) const override;
    void Run();
    void Datagram(const uint8_t *data, size_t size, const net::Address &from, double now);
    void Check(const uint8_t *data, size_t size, const net::Address &from, double now);
    void Tick(double now);
    void Drop(Peer &peer, const std::string &why);
    void ForgetPaths(Peer &peer, uint64_t keep = 0);  // all of its paths but keep
    void Unreached(const Peer &peer, double now);

    SessionCore *m_core;
    Log *m_log;
    Reply m_reply;
    net::UdpSocket m_socket;
    dtls::Context m_dtls;  // its fingerprint read once running is seen
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // Set after all of the above, cleared under m_mutex: a server thread's
    // Answer sees a whole agent or none.
    std::atomic<bool> m_running{false};
    std::atomic<uint16_t> m_port{0};

    std::mutex m_mutex;  // the peers; held by the thread while it handles a datagram
    std::map<std::string, std::unique_ptr<Peer>> m_peers;  // by our ufrag
    std::map<uint64_t, Peer *> m_byAddress;  // checked paths: IPv4 address and port
    std::map<std::string, double> m_unreachedTold;  // by address: when it was last said (the thread's own)
};

}  // namespace bridge
