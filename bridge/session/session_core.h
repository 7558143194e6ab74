// Where every transport's messages meet: one call per message takes it
// through the limits, the parser, the counter and the release rules to the
// datagram. Transports only carry text and report their sessions' ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session/liveness.h"
#include "session/message.h"
#include "net.h"

namespace bridge {

// Log lines, at most one per key per second (with a count of those held back).
class Log {
public:
    // Told of every keyed line, written or held back (line null), so that the
    // PC page can count what went wrong. Set before the log is used.
    using Watch = std::function<void(const std::string &key, const std::string *line, double now)>;

    explicit Log(std::function<void(const std::string &)> sink) : m_sink(std::move(sink)) {}
    void SetWatch(Watch watch) { m_watch = std::move(watch); }
    void Line(const std::string &line);
    // Always written, and watched under the key.
    void Line(const std::string &key, const std::string &line, double now);
    // Watched only: one of those a line stands for.
    void Count(const std::string &key, double now);
    // Watched only, with its line: a step the PC page shows, not the terminal.
    void Event(const std::string &key, const std::string &line, double now);
    void Limited(const std::string &key, const std::string &line, double now);
    // The same, the line made only when it is written: for what a flood sends.
    void Limited(const std::string &key, double now, const std::function<std::string()> &line);

private:
    std::function<void(const std::string &)> m_sink;
    Watch m_watch;
    std::mutex m_mutex;
    struct Held {
        double last = -1e9;
        int suppressed = 0;
    };
    std::map<std::string, Held> m_held;
};

// Which transport carried a session's last message.
enum class Via {
    kWebSocket,
    kPost,
    kChannel,
};
const char *ViaName(Via via);

// When a session's last messages came, for the gaps between them.
class Arrivals {
public:
    static constexpr size_t kKept = 256;  // about 4 s at a phone's 60 a second
    void Add(double now);
    // Gaps in milliseconds between the messages of the last `seconds`, oldest first.
    std::vector<float> Gaps(double now, double seconds) const;

private:
    double m_at[kKept] = {};
    size_t m_count = 0;
    size_t m_next = 0;
};

// One WebSocket connection or one POST session, and the data channel its page
// may open beside it. Its mutex is held while its datagrams go out, so they
// leave in order.
struct Session : std::enable_shared_from_this<Session> {
    std::mutex mutex;
    uint64_t id = 0;  // how the PC page names it
    bool kicked = false;  // disconnected from the PC page: its page is told so
    bool tokenReplaced = false;  // kicked by a new token: its page is told that instead
    Arrivals arrivals;
    phone::State last;  // its hand's last datagram
    bool sentAny = false;
    Liveness liveness;
    RateCounter rate;
    TokenBucket bucket;
    std::string address;
    bool websocket = false;
    double lastReply = -1e9;
    double created = 0.0;
    bool seqSeen = false;
    uint64_t lastSeq = 0;
    Via via = Via::kWebSocket;
    bool ended = false;  // its hand was let go: a late message from its channel is not taken, nor is a channel made
    std::string page;  // the page's own id (s=), to join what the page reports of itself; may be empty
    unsigned viaTold = 0;  // the transports whose first message was told, a bit per Via
    // What its page last said of itself in an echo: its round trip to us over
    // the transport it is on (ms, -1 not yet measured), and the prediction it uses.
    int roundTripMs = -1;
    int predictMs = -1;  // -1: no echo yet

    // Its last message, or its start when it has sent none. Under mutex.
    double LastHeard() const { return liveness.EverSent() ? liveness.LastAt() : created; }
};

enum class Outcome {
    kForwarded,
    kStale,  // older than one already forwarded: dropped, not an error
    kRejected,
};

class SessionCore {
public:
    // Messages a second from one address, over all its sessions: two phones
    // behind one router at full rate.
    static constexpr double kAddressRate = 600.0;

    SessionCore(const net::Address &to, Log *log) : m_to(to), m_log(log) {}

    // Every frame or request a session sends, whatever it holds, counts
    // against its own and its address's limits; false: drop it.
    bool Admit(Session &session, double now);
    // One message: parsed, checked against the session's counter, sent.
    Outcome Feed(Session &session, const char *data, size_t size, double now, Via via);
    // The page's echo (IsEcho): noted in the session; the answer to send back,
    // empty when it is malformed.
    std::string Echo(Session &session, const char *data, size_t size, double now);
    // The session closed or is dropped: its hand is released unless another
    // session drives it. It must not be fed after this.
    void End(Session &session, double now);
    // Releases a session's hand after its silence (same rule).
    void Tick(Session &session, double now);
    // Forgets addresses that have not sent for a while.
    void Prune(double now);

    uint64_t Sent() const { return m_sent.load(); }
    // The last datagram sent for a hand, and when; false before any.
    bool LastSent(bool left, phone::State *state, double *at);

private:
    void Send(const Session &session, const Sends &sends, double now);
    bool OtherDrives(const Session &session, bool left, double now);

    net::UdpSocket m_socket;
    net::Address m_to;
    Log *m_log;
    std::atomic<uint64_t> m_sent{0};
    std::mutex m_lastMutex;
    phone::State m_last[2];  // right, left
    double m_lastAt[2] = {-1.0, -1.0};

    // Which hand each live session drives, and when it last sent for it.
    struct Claim {
        bool left = false;
        double lastAt = 0.0;
        bool live = false;
    };
    std::mutex m_claimsMutex;  // taken inside a session's mutex, never around one
    std::map<const Session *, Claim> m_claims;

    struct AddressUse {
        TokenBucket bucket{kAddressRate, kAddressRate};
        double last = 0.0;
    };
    std::mutex m_addressMutex;
    std::map<std::string, AddressUse> m_addresses;
};

double Now();  // seconds on the steady clock

}  // namespace bridge
