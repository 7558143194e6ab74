// One session's hold on a hand: what to send for each accepted message, and
// the one release datagram when the session lets go. Time is passed in
// (seconds on any steady clock), so the rules test without waiting.
#pragma once

#include "session/message.h"

namespace bridge {

// Datagrams to send, in this order. A release lets go of the session's
// hand; whether it is sent depends on other sessions (SessionCore).
struct Sends {
    int count = 0;
    phone::State states[2];
    bool release[2] = {false, false};
};

class Liveness {
public:
    static constexpr double kSilenceSeconds = 2.0;

    // A release of the previous hand first when the session switched hands,
    // then the message's own datagram; an idle message releases instead.
    Sends OnMessage(const Message &message, double now);
    // The connection closed (WebSocket) or the session is dropped.
    Sends OnClose();
    // Releases once after kSilenceSeconds without a message.
    Sends OnTick(double now);

    bool Live() const { return m_live; }
    bool Left() const { return m_last.left; }
    bool EverSent() const { return m_everSent; }
    double LastAt() const { return m_lastAt; }

private:
    Sends Release();

    bool m_live = false;
    bool m_everSent = false;
    double m_lastAt = 0.0;
    phone::State m_last;
};

// Accepted messages in the last whole second.
class RateCounter {
public:
    void Add(double now);
    int PerSecond(double now);

private:
    void Roll(double now);

    double m_windowStart = -1.0;
    int m_current = 0;
    int m_previous = 0;
};

// Messages a connection may send: `rate` a second on average, up to `burst`
// at once. Whatever is over is dropped, so one connection cannot flood the
// driver; a phone sends at most 250 a second.
class TokenBucket {
public:
    static constexpr double kRate = 300.0;
    static constexpr double kBurst = 300.0;

    explicit TokenBucket(double rate = kRate, double burst = kBurst) : m_rate(rate), m_burst(burst), m_tokens(burst) {}
    // True when a message may pass now (and takes its token).
    bool Take(double now);

private:
    double m_rate;
    double m_burst;
    double m_tokens;
    double m_last = -1.0;
};

}  // namespace bridge
