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

void Problems::Note(const std::string &key, const std::string *line, double now) {
    const ProblemKind kind = KindOf(key);
    if (kind == ProblemKind::kCount)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    ProblemCount &c = m_counts[static_cast<int>(kind)];
    c.kind = kind;
    if (key == "tls-cert-line") {  // the line of one already counted
        if (line)
            c.line = *line;
        return;
    }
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
