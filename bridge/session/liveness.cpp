/*
 * Turns a session's messages, its closing and the passing of time into datagrams to send, and
 * counts and limits messages. OnMessage, OnClose and OnTick all let go through Release, which acts
 * only while the session is live, so each hold ends with a single release. Nothing here locks or
 * reads a clock.
 */
#include "session/liveness.h"

#include <algorithm>
#include <cmath>

namespace bridge {

Sends Liveness::Release() {
    Sends out;
    if (!m_live)
        return out;
    m_live = false;
    phone::State released;  // every button up, stick centred
    // Hand and pose stay as last sent, so letting go does not move the controller.
    released.left = m_last.left;
    for (int i = 0; i < 3; ++i)
        released.pos[i] = m_last.pos[i];
    for (int i = 0; i < 4; ++i)
        released.quat[i] = m_last.quat[i];
    out.release[out.count] = true;
    out.states[out.count++] = released;
    return out;
}

Sends Liveness::OnMessage(const Message &message, double now) {
    m_lastAt = now;
    if (message.idle)
        return Release();
    Sends out;
    // The one case that fills both slots of Sends: the old hand's release, then the new hand's
    // state.
    if (m_live && m_last.left != message.state.left)
        out = Release();
    m_last = message.state;
    m_live = true;
    m_everSent = true;
    out.states[out.count++] = message.state;
    return out;
}

Sends Liveness::OnClose() { return Release(); }

Sends Liveness::OnTick(double now) {
    if (m_live && now - m_lastAt >= kSilenceSeconds)
        return Release();
    return Sends();
}

void RateCounter::Roll(double now) {
    if (m_windowStart < 0.0) {
        m_windowStart = now;
        return;
    }
    const double elapsed = now - m_windowStart;
    if (elapsed < 1.0)
        return;
    // From a window start of 10.0, a call at 11.4 makes the count the previous one and moves the
    // start to 11.0. After two or more whole seconds the last full one was empty, hence 0.
    const double windows = std::floor(elapsed);
    m_previous = windows == 1.0 ? m_current : 0;
    m_current = 0;
    m_windowStart += windows;
}

void RateCounter::Add(double now) {
    Roll(now);
    ++m_current;
}

int RateCounter::PerSecond(double now) {
    Roll(now);
    return m_previous;
}

bool TokenBucket::Take(double now) {
    // At 300 a second, 0.01 s adds 3 tokens; a clock that steps back adds none.
    if (m_last >= 0.0 && now > m_last)
        m_tokens = std::min(m_burst, m_tokens + (now - m_last) * m_rate);
    if (m_last < 0.0 || now > m_last)
        m_last = now;
    if (m_tokens < 1.0)
        return false;
    m_tokens -= 1.0;
    return true;
}

}  // namespace bridge
