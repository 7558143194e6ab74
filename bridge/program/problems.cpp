/*
 * Turns the keys it is given into two records: a count for each kind of problem and a timeline of
 * written lines. Note feeds both, while Snapshot and Timeline hand out copies, so a caller can go
 * through them without the lock. m_mutex guards both records.
 */
#include "program/problems.h"

namespace bridge {

namespace {

bool StartsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

const char *ProblemName(ProblemKind kind) {
    switch (kind) {
        case ProblemKind::kToken:
            return "token";
        case ProblemKind::kCertificate:
            return "certificate";
        case ProblemKind::kChannel:
            return "channel";
        case ProblemKind::kOrigin:
            return "origin";
        case ProblemKind::kLimits:
            return "limits";
        case ProblemKind::kCount:
            break;
    }
    return "?";
}

// A key not listed gives kCount, which Note takes as not to be counted; a "page:" key ends there
// and shows in the timeline only.
ProblemKind Problems::KindOf(const std::string &key) {
    if (StartsWith(key, "token:"))
        return ProblemKind::kToken;
    // Each refusal is counted; its line, once per address a minute, is kept.
    if (key == "tls-cert" || key == "tls-cert-line")
        return ProblemKind::kCertificate;
    if (key == "channel-closed" || key == "channel-unreached")
        return ProblemKind::kChannel;
    if (StartsWith(key, "origin:"))
        return ProblemKind::kOrigin;
    if (key == "rate" || key == "rate-address" || key == "civetweb:per-address" || key == "posts-full")
        return ProblemKind::kLimits;
    return ProblemKind::kCount;
}

// Only lines written: a flood's refusals are one a second or one an
// address a minute already.
void Problems::AddToTimeline(const std::string &key, const std::string &line, double now) {
    std::string kind;
    if (key == "tls-cert-line")
        kind = "certificate";
    else if (StartsWith(key, "token:"))
        kind = "token";
    else if (StartsWith(key, "page:"))
        kind = key.substr(5);
    else
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the newest entry can absorb a repeat: lines A, A, B, A of one kind leave, newest first,
    // A once, B once and A twice.
    if (!m_timeline.empty() && m_timeline.front().kind == kind && m_timeline.front().text == line) {
        ++m_timeline.front().count;
        m_timeline.front().at = now;
        return;
    }
    m_timeline.push_front({kind, line, now, 1});
    if (m_timeline.size() > kTimelineKept)
        m_timeline.pop_back();
}

std::vector<TimelineEvent> Problems::Timeline() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::vector<TimelineEvent>(m_timeline.begin(), m_timeline.end());
}

void Problems::Note(const std::string &key, const std::string *line, double now) {
    // Before the lock below, since AddToTimeline takes m_mutex itself.
    if (line)
        AddToTimeline(key, *line, now);
    const ProblemKind kind = KindOf(key);
    if (kind == ProblemKind::kCount)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    ProblemCount &c = m_counts[static_cast<int>(kind)];
    c.kind = kind;
    // Adds to no count and moves no time: one refusal noted as tls-cert and then as tls-cert-line
    // counts 1. Should the line come first, Snapshot leaves it out until a count follows.
    if (key == "tls-cert-line") {  // the line of one already counted
        if (line)
            c.line = *line;
        return;
    }
    // The old count is 0 just for the first one, so c.first is set once and then kept.
    if (c.count++ == 0)
        c.first = now;
    c.last = now;
    if (line)
        c.line = *line;
}

std::vector<ProblemCount> Problems::Snapshot() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<ProblemCount> out;
    for (const ProblemCount &c : m_counts)
        if (c.count > 0)
            out.push_back(c);
    return out;
}

}  // namespace bridge
