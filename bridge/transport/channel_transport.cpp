#include "transport/channel_transport.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/platform.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace bridge {

namespace {

constexpr char kRequestPrefix[] = "rtc ";
constexpr size_t kMinUfrag = 4, kMaxUfrag = 64;
constexpr size_t kFingerprintChars = 32 * 3 - 1;
constexpr size_t kOurUfrag = 8, kOurPassword = 24;  // 48 and 144 bits: ICE's minimum is 24 and 128
// Why a channel closed, where the page gave up on it.
constexpr char kAskedAgain[] = "its page asked for a new one";
constexpr char kNeverChecked[] = "its page never checked the path";
constexpr char kStopped[] = "the bridge stopped";

bool IceChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/';
}

bool HexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool RandomText(size_t size, std::string *out) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[64];
    if (size > sizeof(bytes) || !platform::RandomBytes(bytes, size))
        return false;
    out->resize(size);
    for (size_t i = 0; i < size; ++i)
        (*out)[i] = kAlphabet[bytes[i] % 62];  // a bias of under 2 bits in 48 or 144 is harmless
    return true;
}

// IPv4 address and port in one key; 0 for anything else.
uint64_t PathKey(const net::Address &a, uint32_t *ip = nullptr, uint16_t *port = nullptr) {
    sockaddr_in in;
    if (a.length < static_cast<int>(sizeof(in)))
        return 0;
    std::memcpy(&in, a.storage, sizeof(in));
    if (in.sin_family != AF_INET)
        return 0;
    if (ip)
        *ip = ntohl(in.sin_addr.s_addr);
    if (port)
        *port = ntohs(in.sin_port);
    return static_cast<uint64_t>(ntohl(in.sin_addr.s_addr)) << 16 | ntohs(in.sin_port);
}

// RFC 7983's ranges for the first byte of what shares the port.
bool LooksLikeDtls(const uint8_t *data, size_t size) { return size > 0 && data[0] >= 20 && data[0] <= 63; }

constexpr int kDrainAtOnce = 64;  // then the timers get their turn

constexpr char kSessionEnded[] = "its page's connection ended";
constexpr double kUnreachedLineSeconds = 60.0;

}  // namespace

bool IsChannelRequest(const char *data, size_t size) {
    return size >= sizeof(kRequestPrefix) - 1 && std::memcmp(data, kRequestPrefix, sizeof(kRequestPrefix) - 1) == 0;
}

bool ParseChannelRequest(const char *data, size_t size, ChannelRequest *out) {
    if (!IsChannelRequest(data, size))
        return false;
    const char *p = data + sizeof(kRequestPrefix) - 1;
    const char *end = data + size;
    const char *space = static_cast<const char *>(std::memchr(p, ' ', static_cast<size_t>(end - p)));
    if (!space)
        return false;
    const size_t ufragSize = static_cast<size_t>(space - p);
    if (ufragSize < kMinUfrag || ufragSize > kMaxUfrag)
        return false;
    for (const char *c = p; c < space; ++c)
        if (!IceChar(*c))
            return false;
    const char *fp = space + 1;
    if (static_cast<size_t>(end - fp) != kFingerprintChars)
        return false;
    for (size_t i = 0; i < kFingerprintChars; ++i)
        if (i % 3 == 2 ? fp[i] != ':' : !HexChar(fp[i]))
            return false;
    out->ufrag.assign(p, ufragSize);
    out->fingerprint.assign(fp, kFingerprintChars);
    return true;
}

// One page's channel, from its request to its end. Only the agent's thread
// touches its DTLS and SCTP; the rest is under the agent's mutex.
struct ChannelAgent::Peer : sctp::Association::Events {
    ChannelAgent *agent = nullptr;
    std::shared_ptr<Session> session;
    std::string ufrag, password, remoteUfrag, remoteFingerprint;
    // The path DTLS works on, and where our records go: the first path
    // checked, or the one nominated, until DTLS is open; from then on the
    // path the page's last authenticated records came from.
    net::Address path;
    // Every path a check passed from, the above among them: the browser may
    // send on any of them before it nominates one.
    std::array<uint64_t, ChannelLimits::kPathsPerPeer> paths{};
    size_t pathCount = 0;
    // Its latest checks' transaction IDs, each with the path it came from.
    struct Transaction {
        uint8_t id[12];
        uint64_t key;
    };
    std::array<Transaction, ChannelLimits::kChecksRemembered> transactions{};
    size_t nextTransaction = 0;

    bool Checked() const { return pathCount > 0; }

    bool Knows(uint64_t key) const {
        return std::find(paths.begin(), paths.begin() + pathCount, key) != paths.begin() + pathCount;
    }
    bool Open() const { return dtls && dtls->Current() == dtls::State::kOpen; }
    // False for a transaction first seen from another path; remembered
    // when new.
    bool FirstFrom(const uint8_t (&id)[12], uint64_t key) {
        for (const Transaction &t : transactions)
            if (t.key != 0 && std::memcmp(t.id, id, sizeof(t.id)) == 0)
                return t.key == key;
        Transaction &t = transactions[nextTransaction];
        nextTransaction = (nextTransaction + 1) % transactions.size();
        std::memcpy(t.id, id, sizeof(t.id));
        t.key = key;
        return true;
    }
    double heard = 0.0;  // its request, or its last datagram
    double lastReply = -1e9;
    std::unique_ptr<dtls::Endpoint> dtls;
    std::unique_ptr<sctp::Association> sctp;
    bool opened = false;
    bool dead = false;
    std::string why;

    void Lower(const uint8_t *data, size_t size) override {
        if (dtls)
            dtls->Write(data, size);
    }
    void Message(const char *text, size_t size) override {
        const double now = Now();
        if (!agent->m_core->Admit(*session, now))
            return;
        if (IsEcho(text, size)) {
            const std::string answer = agent->m_core->Echo(*session, text, size, now);
            if (!answer.empty() && sctp)
                sctp->Send(answer);
            return;
        }
        agent->m_core->Feed(*session, text, size, now, Via::kChannel);
        std::string reply;
        {
            std::lock_guard<std::mutex> lock(session->mutex);
            // Its replies would tell the page all is well while none of its
            // messages is taken.
            if (session->ended) {
                agent->Drop(*this, kSessionEnded);
                return;
            }
            if (now - lastReply < ChannelLimits::kReplySeconds || !sctp)
                return;
            lastReply = now;
            reply = agent->m_reply(*session, now);
        }
        sctp->Send(reply);
    }
    bool SessionEnded() const {
        std::lock_guard<std::mutex> lock(session->mutex);
        return session->ended;
    }
    void Closed(const char *reason) override { agent->Drop(*this, reason); }
};

ChannelAgent::ChannelAgent(SessionCore *core, Log *log) : m_core(core), m_log(log) {}

ChannelAgent::~ChannelAgent() { Stop(); }

bool ChannelAgent::Start(uint16_t port, const std::string &pem, Reply reply, std::string *error) {
    if (!m_dtls.Load(pem, error))
        return false;
    if (!m_socket.Valid() || !m_socket.Bind(port, error))
        return false;
    // Phones' datagrams share the queue with whatever else arrives there.
    m_socket.SetReceiveBuffer(4 << 20);
    m_socket.SetNonBlocking();
    m_reply = std::move(reply);
    m_port = port;
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
    m_running = true;
    return true;
}

void ChannelAgent::Stop() {
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;  // no channel made from here on
    }
    m_stop = true;
    m_thread.join();
    // usrsctp from this thread now: the agent's has ended.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &entry : m_peers)
        Drop(*entry.second, kStopped);
    Tick(Now());
}

std::string ChannelAgent::Answer(const std::shared_ptr<Session> &session, const ChannelRequest &request,
                                 const std::vector<std::string> &addresses) {
    auto peer = std::make_unique<Peer>();
    if (!RandomText(kOurUfrag, &peer->ufrag) || !RandomText(kOurPassword, &peer->password))
        return "rtc- no random numbers";
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_running.load())
        return "rtc- no UDP port";
    // Checked under the agent's lock, so that a session ending meanwhile
    // finds its channel when it is forgotten.
    {
        std::lock_guard<std::mutex> sessionLock(session->mutex);
        if (session->ended)
            return "rtc- its session ended";
    }
    size_t all = 0, fromAddress = 0;
    for (auto &entry : m_peers) {
        Peer &p = *entry.second;
        if (p.session == session)
            Drop(p, kAskedAgain);
        if (p.dead)
            continue;
        ++all;
        fromAddress += p.session->address == session->address;
    }
    if (all >= ChannelLimits::kPeers || fromAddress >= ChannelLimits::kPeersPerAddress)
        return "rtc- too many channels";
    peer->agent = this;
    peer->session = session;
    peer->remoteUfrag = request.ufrag;
    peer->remoteFingerprint = request.fingerprint;
    peer->heard = Now();
    std::string answer =
        "rtc " + peer->ufrag + " " + peer->password + " " + m_dtls.Fingerprint() + " " + std::to_string(m_port.load());
    for (const std::string &a : addresses)
        answer += " " + a;
    m_peers.emplace(peer->ufrag, std::move(peer));
    return answer;
}

void ChannelAgent::Forget(const Session *session) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &entry : m_peers)
        if (entry.second->session.get() == session)
            Drop(*entry.second, kSessionEnded);
}

size_t ChannelAgent::Peers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (auto &entry : m_peers)
        n += !entry.second->dead;
    return n;
}

const std::string *ChannelAgent::For(std::string_view localUfrag) const {
    const auto it = m_peers.find(std::string(localUfrag));
    return it == m_peers.end() || it->second->dead ? nullptr : &it->second->password;
}

// Marks it; the thread closes it at its next tick, outside every callback.
void ChannelAgent::Drop(Peer &peer, const std::string &why) {
    if (peer.dead)
        return;
    peer.dead = true;
    peer.why = why;
}

void ChannelAgent::Run() {
    sctp::Startup();
    uint8_t buffer[2048];
    double lastTick = Now();
    int waitMs = ChannelLimits::kIdleWaitMs;
    while (!m_stop.load()) {
        net::Address from;
        const int n =
            m_socket.Receive(reinterpret_cast<char *>(buffer), sizeof(buffer), waitMs, nullptr, nullptr, &from);
        const double now = Now();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n > 0)
            Datagram(buffer, static_cast<size_t>(n), from, now);
        // What queued up meanwhile, without a wait per datagram (which costs
        // most where the system's waiting is slow, as under Wine).
        for (int more = 0; n > 0 && more < kDrainAtOnce; ++more) {
            const int m = m_socket.ReceiveNow(reinterpret_cast<char *>(buffer), sizeof(buffer), &from);
            if (m < 0)
                break;
            if (m > 0)
                Datagram(buffer, static_cast<size_t>(m), from, Now());
        }
        if (now - lastTick >= ChannelLimits::kTickMs / 1000.0) {
            lastTick = now;
            Tick(now);
        }
        // Timers to run only while there are channels.
        waitMs = m_peers.empty() ? ChannelLimits::kIdleWaitMs : ChannelLimits::kTickMs;
    }
}

void ChannelAgent::Datagram(const uint8_t *data, size_t size, const net::Address &from, double now) {
    if (stun::LooksLikeStun(data, size)) {
        Check(data, size, from, now);
        return;
    }
    const uint64_t key = PathKey(from);
    const auto it = m_byAddress.find(key);
    if (it == m_byAddress.end() || it->second->dead || !LooksLikeDtls(data, size)) {
        m_log->Limited("ch-unchecked", now, [&from] {
            return "ignored a datagram from " + net::AddressText(from) + " on the channel's port: no check passed";
        });
        return;
    }
    Peer &peer = *it->second;
    // Another of the page's checked paths: anyone who saw a check may have
    // sent it again from there. Its datagrams go to DTLS only once DTLS is
    // open, and only records its keys protect: a forged one is then dropped
    // unseen, where a ClientHello, an alert or a forged handshake message
    // would have ended the channel working on its own path.
    const bool working = key == PathKey(peer.path);
    if (!working && (!peer.Open() || !dtls::OnlyProtected(data, size))) {
        m_log->Limited("ch-other-path", now, [&from] {
            return "ignored a datagram from " + net::AddressText(from) +
                   " on the channel's port: not the path its DTLS works on";
        });
        return;
    }
    if (!peer.dtls) {
        Peer *p = &peer;
        peer.dtls = std::make_unique<dtls::Endpoint>(
            m_dtls, peer.remoteFingerprint, [this, p](const uint8_t *d, size_t n) { m_socket.SendTo(p->path, d, n); });
    }
    bool authentic = false;
    const dtls::State state = peer.dtls->Input(data, size, [&peer, &authentic](const uint8_t *record, size_t n) {
        authentic = true;
        if (peer.sctp)
            peer.sctp->Input(record, n);
    });
    // The page's own records from another path: it moved there, and ours
    // follow it.
    if (working || authentic)
        peer.heard = now;
    if (!working && authentic)
        peer.path = from;
    if (state == dtls::State::kClosed) {
        Drop(peer, peer.dtls->Why());
        return;
    }
    if (state == dtls::State::kOpen && !peer.sctp) {
        peer.sctp = std::make_unique<sctp::Association>(&peer);
        if (!peer.sctp->Start())
            Drop(peer, "SCTP could not start");
    }
    if (!peer.opened && peer.sctp && peer.sctp->Up()) {
        peer.opened = true;
        m_log->Line("data channel open from " + peer.session->address);
    }
}

// A connectivity check: answered only when signed with a live session's
// password, and not sent first from another address. DTLS works on the first
// path that passed, or the one the page nominates; once it is open, its
// protected records are taken from every path that passed (a few a page).
void ChannelAgent::Check(const uint8_t *data, size_t size, const net::Address &from, double now) {
    stun::Binding binding;
    const stun::Verdict verdict = stun::ParseBinding(data, size, *this, &binding);
    uint32_t ip = 0;
    uint16_t port = 0;
    const uint64_t key = PathKey(from, &ip, &port);
    if (verdict != stun::Verdict::kOk || key == 0) {
        m_log->Limited("ch-check", now, [&from, verdict] {
            return "ignored a check from " + net::AddressText(from) + ": " + stun::VerdictName(verdict);
        });
        return;
    }
    Peer &peer = *m_peers.find(std::string(binding.localUfrag))->second;
    const std::string_view theirs = binding.username.substr(binding.localUfrag.size() + 1);
    if (theirs != peer.remoteUfrag) {
        m_log->Limited("ch-check", now,
                       [&from] { return "ignored a check from " + net::AddressText(from) + ": not its page's"; });
        return;
    }
    // A retransmission comes from the same path; the same check from
    // another is someone else's copy of it.
    if (!peer.FirstFrom(binding.transaction, key)) {
        m_log->Limited("ch-check", now, [&from] {
            return "ignored a check from " + net::AddressText(from) + ": sent first from another address";
        });
        return;
    }
    uint8_t reply[stun::kSuccessBytes];
    const size_t n = stun::BuildSuccess(binding, ip, port, peer.password, reply, size);
    if (n > 0)
        m_socket.SendTo(from, reply, n);
    peer.heard = now;
    const bool chosen = !peer.Checked() || binding.useCandidate;
    if (!peer.Knows(key)) {
        const auto taken = m_byAddress.find(key);
        const bool other = taken != m_byAddress.end() && taken->second != &peer;
        // Another session's path is taken over only when nominated.
        if (other && !chosen)
            return;
        if (peer.pathCount == peer.paths.size()) {
            if (!chosen)
                return;
            // A page on the move: its nominated path from now on, beside the
            // one an open channel works on until its records come from there.
            ForgetPaths(peer, peer.Open() ? PathKey(peer.path) : 0);
        }
        if (other)
            Drop(*taken->second, "another session took its path");
        peer.paths[peer.pathCount++] = key;
        m_byAddress[key] = &peer;
    }
    // Once DTLS is open only the page's authenticated records move it: a
    // nomination seen and sent again from elsewhere must not take our records.
    if (chosen && !peer.Open())
        peer.path = from;
}

void ChannelAgent::ForgetPaths(Peer &peer, uint64_t keep) {
    size_t kept = 0;
    for (size_t k = 0; k < peer.pathCount; ++k) {
        if (peer.paths[k] == keep) {
            peer.paths[kept++] = keep;
            continue;
        }
        const auto at = m_byAddress.find(peer.paths[k]);
        if (at != m_byAddress.end() && at->second == &peer)
            m_byAddress.erase(at);
    }
    peer.pathCount = kept;
}

// The page gave up on a channel whose path never reached us. A page whose
// path was cut tries again and again: a line for each address a minute.
void ChannelAgent::Unreached(const Peer &peer, double now) {
    const std::string &address = peer.session->address;
    const auto told = m_unreachedTold.find(address);
    if (told != m_unreachedTold.end() && now - told->second < kUnreachedLineSeconds) {
        m_log->Count("channel-unreached", now);
        return;
    }
    if (m_unreachedTold.size() >= ChannelLimits::kPeers)
        m_unreachedTold.clear();  // a crowd of addresses: start over rather than grow
    m_unreachedTold[address] = now;
    m_log->Limited("channel-unreached", now, [&] {
        return "no data channel from " + address + ": nothing reached UDP port " + std::to_string(m_port) +
               " (a firewall?); it goes on over " + (peer.session->websocket ? "its WebSocket" : "POST");
    });
}

void ChannelAgent::Tick(double now) {
    sctp::HandleTimers();
    for (auto i = m_peers.begin(); i != m_peers.end();) {
        Peer &peer = *i->second;
        if (!peer.dead && peer.dtls && peer.dtls->Tick() == dtls::State::kClosed)
            Drop(peer, peer.dtls->Why());
        // Ended and not yet forgotten: the server tells the agent last.
        if (!peer.dead && peer.SessionEnded())
            Drop(peer, kSessionEnded);
        if (!peer.dead && now - peer.heard > ChannelLimits::kSilenceSeconds)
            Drop(peer, peer.Checked() ? "silent" : kNeverChecked);
        if (!peer.dead) {
            ++i;
            continue;
        }
        if (peer.opened)
            // Its page leaving, or asking again, is no fault of the path.
            m_log->Line(peer.why == kAskedAgain || peer.why == kSessionEnded || peer.why == kStopped ? "channel-ended"
                                                                                                     : "channel-closed",
                        "data channel from " + peer.session->address + " closed: " + peer.why, now);
        else if (!peer.Checked() && (peer.why == kAskedAgain || peer.why == kNeverChecked))
            Unreached(peer, now);
        // SCTP's abort goes out through DTLS, then DTLS's own close.
        peer.sctp.reset();
        if (peer.dtls)
            peer.dtls->Close();
        ForgetPaths(peer);
        i = m_peers.erase(i);
    }
}

}  // namespace bridge
