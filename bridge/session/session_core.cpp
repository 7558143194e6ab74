/*
 * Carries a session's message from raw text to a UDP datagram, and lets a hand go when its session
 * falls silent or ends. A transport calls Admit first, as Feed itself checks no rate; Feed then
 * parses, drops what is out of order and asks the session's liveness what to send. Feed, Tick and
 * End all finish in Send, where the claims shared by the sessions decide whether a release may go
 * out. The session's mutex is the outer lock, with the claims and last-state locks taken inside
 * it. The log used throughout holds back repeated lines by key.
 */
#include "session/session_core.h"

#include <chrono>

namespace bridge {

// Setting the system's clock does not move this one, so differences stay true; the value itself is
// no time of day.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

const char *ViaName(Via via) {
    switch (via) {
        case Via::kWebSocket:
            return "WebSocket";
        case Via::kPost:
            return "POST";
        case Via::kChannel:
            return "data channel";
    }
    return "?";
}

void Log::Line(const std::string &line) { m_sink(line); }

void Log::Line(const std::string &key, const std::string &line, double now) {
    if (m_watch)
        m_watch(key, &line, now);
    m_sink(line);
}

void Log::Count(const std::string &key, double now) {
    if (m_watch)
        m_watch(key, nullptr, now);
}

void Log::Event(const std::string &key, const std::string &line, double now) {
    if (m_watch)
        m_watch(key, &line, now);
}

void Log::Limited(const std::string &key, const std::string &line, double now) {
    Limited(key, now, [&line] { return line; });
}

// The line is built and the watch called with m_mutex held, so neither may call Limited on this
// log. Entries in m_held are not removed: keys should come from a small fixed set, with addresses
// in the line instead.
void Log::Limited(const std::string &key, double now, const std::function<std::string()> &line) {
    std::string out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Held &held = m_held[key];
        // The second runs from the last written line, so a steady flood still writes about once a
        // second. Lines at 5.0, 5.4, 5.9 and 6.2 give the first, two held back, then the fourth
        // with "and 2 more".
        if (now - held.last < 1.0) {
            ++held.suppressed;
            if (m_watch)
                m_watch(key, nullptr, now);
            return;
        }
        out = line();
        if (held.suppressed)
            out += " (and " + std::to_string(held.suppressed) + " more like it in the last second)";
        held.last = now;
        held.suppressed = 0;
        if (m_watch)
            m_watch(key, &out, now);
    }
    m_sink(out);
}

void Arrivals::Add(double now) {
    m_at[m_next] = now;
    m_next = (m_next + 1) % kKept;
    if (m_count < kKept)
        ++m_count;
}

std::vector<float> Arrivals::Gaps(double now, double seconds) const {
    std::vector<float> out;
    double previous = -1.0;
    for (size_t i = 0; i < m_count; ++i) {
        // Counts back from the next slot to the oldest entry; adding kKept first keeps the
        // unsigned sum from going below zero. With 3 kept and m_next 3 it starts at slot 0; when
        // full with m_next 10, at slot 10.
        const double at = m_at[(m_next + kKept - m_count + i) % kKept];
        // Too old to count, but still the start of the first gap. At now 10 with 5 seconds,
        // arrivals at 4.0, 5.5 and 5.6 give 1500 and 100 ms.
        if (now - at > seconds) {
            previous = at;
            continue;
        }
        if (previous >= 0.0)
            out.push_back(static_cast<float>((at - previous) * 1000.0));
        previous = at;
    }
    return out;
}

// The session's own limit comes first, so what it refuses uses up nothing of the address's share.
// The two locks are taken in turn, not nested.
bool SessionCore::Admit(Session &session, double now) {
    bool sessionOk;
    {
        std::lock_guard<std::mutex> lock(session.mutex);
        sessionOk = session.bucket.Take(now);
    }
    if (!sessionOk) {
        m_log->Limited("rate",
                       "dropped messages from " + session.address + ": over " +
                           std::to_string(static_cast<int>(TokenBucket::kRate)) + " a second in one session",
                       now);
        return false;
    }
    bool addressOk;
    {
        std::lock_guard<std::mutex> lock(m_addressMutex);
        AddressUse &use = m_addresses[session.address];
        // Set even when the bucket then refuses, so Prune does not discard the bucket of an
        // address that is still flooding.
        use.last = now;
        addressOk = use.bucket.Take(now);
    }
    if (!addressOk)
        m_log->Limited("rate-address",
                       "dropped messages from " + session.address + ": over " +
                           std::to_string(static_cast<int>(kAddressRate)) + " a second from one address",
                       now);
    return addressOk;
}

Outcome SessionCore::Feed(Session &session, const char *data, size_t size, double now, Via via) {
    const Parsed parsed = ParseMessage(data, size);
    if (parsed.cause != Reject::kNone) {
        m_log->Limited(std::string("reject:") + RejectName(parsed.cause),
                       "rejected a message from " + session.address + ": " + RejectName(parsed.cause), now);
        return Outcome::kRejected;
    }
    std::lock_guard<std::mutex> lock(session.mutex);
    // End sets this under the same mutex, so a message racing the close cannot claim the hand
    // again after its release.
    if (session.ended)
        return Outcome::kStale;
    const Message &m = parsed.message;
    if (m.hasSeq) {
        // A late POST (or an unordered transport) must not undo a newer state.
        if (session.seqSeen && m.seq <= session.lastSeq)
            return Outcome::kStale;
        session.seqSeen = true;
        session.lastSeq = m.seq;
    }
    session.via = via;
    const unsigned viaBit = 1u << static_cast<unsigned>(via);
    // The bits are 1, 2 and 4 in the order of Via, so a session seen on WebSocket and channel
    // holds 5. The log's watch runs here under the session's mutex and must not lock that session.
    if (!(session.viaTold & viaBit)) {  // a few a session at most
        session.viaTold |= viaBit;
        m_log->Event("page:via", "phone at " + session.address + ": reached the bridge over " + ViaName(via), now);
    }
    const Sends sends = session.liveness.OnMessage(m, now);
    Send(session, sends, now);
    if (sends.count > 0) {
        session.last = sends.states[sends.count - 1];
        session.sentAny = true;
    }
    // Idle messages reach the liveness above but would distort the rate and the gaps.
    if (!m.idle) {
        session.rate.Add(now);
        session.arrivals.Add(now);
    }
    return Outcome::kForwarded;
}

// Leaves the liveness untouched, so echoes alone do not keep a hand held.
std::string SessionCore::Echo(Session &session, const char *data, size_t size, double now) {
    bridge::Echo echo;
    if (!ParseEcho(data, size, &echo)) {
        m_log->Limited("reject:echo", "rejected an echo from " + session.address, now);
        return std::string();
    }
    std::lock_guard<std::mutex> lock(session.mutex);
    session.roundTripMs = echo.roundTripMs;
    session.predictMs = echo.predictMs;
    return "echo " + echo.id;
}

void SessionCore::End(Session &session, double now) {
    std::lock_guard<std::mutex> lock(session.mutex);
    session.ended = true;
    const Sends sends = session.liveness.OnClose();
    Send(session, sends, now);
    if (sends.count > 0)
        session.last = sends.states[sends.count - 1];
    // Erased after Send, which would otherwise create the entry again. The key is the session's
    // address in memory, so this must happen before the session is destroyed.
    std::lock_guard<std::mutex> claims(m_claimsMutex);
    m_claims.erase(&session);
}

void SessionCore::Tick(Session &session, double now) {
    std::lock_guard<std::mutex> lock(session.mutex);
    const Sends sends = session.liveness.OnTick(now);
    Send(session, sends, now);
    if (sends.count > 0)
        session.last = sends.states[sends.count - 1];
}

void SessionCore::Prune(double now) {
    std::lock_guard<std::mutex> lock(m_addressMutex);
    for (auto i = m_addresses.begin(); i != m_addresses.end();)
        i = now - i->second.last > 10.0 ? m_addresses.erase(i) : std::next(i);
}

bool SessionCore::LastSent(bool left, phone::State *state, double *at) {
    std::lock_guard<std::mutex> lock(m_lastMutex);
    // A negative time marks a hand nothing was sent for; the outputs are then left as they were.
    // The bool is the index: 0 right, 1 left.
    if (m_lastAt[left] < 0.0)
        return false;
    *state = m_last[left];
    *at = m_lastAt[left];
    return true;
}

// The caller holds m_claimsMutex. A claim older than the silence limit does not count, so a phone
// that went quiet cannot block another's release.
bool SessionCore::OtherDrives(const Session &session, bool left, double now) {
    for (const auto &entry : m_claims) {
        const Claim &c = entry.second;
        if (entry.first != &session && c.live && c.left == left && now - c.lastAt < Liveness::kSilenceSeconds)
            return true;
    }
    return false;
}

// The caller holds the session's mutex, which keeps its datagrams in order. The claims lock ends
// before the socket call, so sending does not hold up other sessions' claims.
void SessionCore::Send(const Session &session, const Sends &sends, double now) {
    for (int i = 0; i < sends.count; ++i) {
        const phone::State &state = sends.states[i];
        {
            std::lock_guard<std::mutex> lock(m_claimsMutex);
            Claim &claim = m_claims[&session];
            if (sends.release[i]) {
                // A hand is let go only when nobody else holds it.
                claim.live = false;
                // If two phones drive the left hand and one closes just after the other sent, its
                // release is skipped and the hand stays with the other.
                if (OtherDrives(session, state.left, now))
                    continue;
            } else {
                // A session has one claim, so a state for its other hand replaces the first.
                claim.left = state.left;
                claim.lastAt = now;
                claim.live = true;
            }
        }
        std::string error;
        // Only a datagram that went out becomes the hand's last state. A failed one is not
        // retried, and the loop goes on to the next.
        if (m_socket.SendTo(m_to, phone::BuildDatagram(state), &error)) {
            {
                std::lock_guard<std::mutex> lock(m_lastMutex);
                m_last[state.left] = state;
                m_lastAt[state.left] = now;
            }
            m_sent.fetch_add(1);
        } else
            m_log->Limited("udp", "sending to " + m_to.text + " failed: " + error, now);
    }
}

}  // namespace bridge
