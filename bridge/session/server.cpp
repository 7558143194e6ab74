// The sessions both transports register: their replies, the silence
// release, and what the terminal shows. The rooms: http_server.cpp (who
// connects), ws_transport.cpp and post_transport.cpp (messages in),
// session_core.cpp (limits, parse, counter, release rules, datagram out).
#include "session/server.h"

#include "files.h"

namespace bridge {

namespace {

constexpr double kForgetPostAfter = 30.0;  // seconds after its last message
constexpr size_t kOldTokensKept = 8;

}  // namespace

Server::Server(const ServerOptions &options, Log *log)
    : m_options(options), m_log(log), m_core(options.to, log), m_channel(&m_core, log), m_token(options.token) {}

Server::~Server() { Stop(); }

void Server::RefreshUdpHeld() { m_udpHeld = !m_options.toIsLocal || net::UdpPortHeld(m_options.toPort); }

std::string Server::Reply(Session &session, double now) {
    return "ok " + std::to_string(session.rate.PerSecond(now)) + (m_udpHeld.load() ? " 1" : " 0") +
           (m_driverMissing.load() ? " 0" : " 1");
}

// The channel on the UDP port of the HTTPS port's number, with the same key
// and certificate; without it the page stays on the WebSocket or POST.
void Server::StartChannel() {
    std::string pem, error;
    const uint16_t port = m_options.channelPort ? m_options.channelPort : static_cast<uint16_t>(m_options.port);
    if (!files::Read(m_options.identityPath, &pem))
        error = "cannot read " + m_options.identityPath;
    else if (m_channel.Start(
                 port, pem, [this](Session &s, double now) { return Reply(s, now); }, &error))
        return;
    m_log->Line("no data channel (phones use the WebSocket or POST): " + error);
}

std::string Server::ChannelAnswer(Session &session, const char *data, size_t size, double now) {
    ChannelRequest request;
    if (!ParseChannelRequest(data, size, &request)) {
        m_log->Limited("reject:channel", "rejected a channel request from " + session.address, now);
        return "rtc- bad request";
    }
    return m_channel.Answer(session.shared_from_this(), request, m_options.addresses);
}

void Server::EndSession(Session &session, double now) {
    m_core.End(session, now);
    m_channel.Forget(&session);
}

void Server::Tick(double now) {
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        all = m_sockets;
        for (auto i = m_posts.begin(); i != m_posts.end();) {
            bool forget;
            {
                std::lock_guard<std::mutex> sessionLock(i->second->mutex);
                forget = !i->second->liveness.Live() && now - i->second->LastHeard() > kForgetPostAfter;
            }
            if (forget) {
                EndSession(*i->second, now);
                i = m_posts.erase(i);
            } else {
                all.push_back(i->second);
                ++i;
            }
        }
    }
    for (const auto &session : all)
        m_core.Tick(*session, now);
    m_core.Prune(now);
}

std::string Server::Token() {
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    return m_token;
}

// The token changes and the sessions are gathered under one lock, which a
// session's registration takes too: one made after the sweep checks its
// request's token against the new one (EndIfTokenReplaced).
void Server::SetToken(const std::string &token, double now) {
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        {
            std::lock_guard<std::mutex> tokenLock(m_tokenMutex);
            if (m_token == token)
                return;
            m_oldTokens.push_back(m_token);
            if (m_oldTokens.size() > kOldTokensKept)
                m_oldTokens.erase(m_oldTokens.begin());
            m_token = token;
        }
        all = m_sockets;
        for (const auto &entry : m_posts)
            all.push_back(entry.second);
    }
    int ended = 0;
    for (const auto &session : all) {
        {
            std::lock_guard<std::mutex> lock(session->mutex);
            if (session->kicked)
                continue;
            session->kicked = true;
            session->tokenReplaced = true;
        }
        // Kept registered, as a disconnected one is: its next message learns why.
        EndSession(*session, now);
        ++ended;
    }
    if (ended > 0)
        m_log->Line("ended " + std::to_string(ended) + " phone session" + (ended == 1 ? "" : "s") +
                    " opened with the old token");
}

bool Server::Disconnect(uint64_t id, double now) {
    std::shared_ptr<Session> found;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &session : m_sockets)
            if (session->id == id)
                found = session;
        for (const auto &entry : m_posts)
            if (entry.second->id == id)
                found = entry.second;
    }
    if (!found)
        return false;
    {
        std::lock_guard<std::mutex> lock(found->mutex);
        if (found->kicked)
            return false;
        found->kicked = true;
    }
    // A POST session stays known, so that its next request learns why.
    EndSession(*found, now);
    m_log->Line("disconnected the phone at " + found->address + " from the PC page");
    return true;
}

std::vector<PhoneStatus> Server::Phones(double now, bool detail) {
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        all = m_sockets;
        for (const auto &entry : m_posts)
            all.push_back(entry.second);
    }
    std::vector<PhoneStatus> out;
    for (const auto &session : all) {
        std::lock_guard<std::mutex> lock(session->mutex);
        if (session->kicked || (!session->websocket && !session->liveness.Live()))
            continue;  // a POST session is only a phone while it sends
        PhoneStatus s;
        s.id = session->id;
        s.left = session->liveness.Left();
        s.live = session->liveness.Live();
        s.websocket = session->websocket;
        s.transport = session->via == Via::kChannel ? "channel" : session->websocket ? "websocket" : "post";
        s.address = session->address;
        s.page = session->page;
        s.rate = session->rate.PerSecond(now);
        s.sinceLast = session->liveness.EverSent() ? now - session->liveness.LastAt() : -1.0;
        s.roundTripMs = session->roundTripMs;
        s.predictMs = session->predictMs;
        if (detail) {
            s.state = session->last;
            s.sentAny = session->sentAny;
            s.gaps = session->arrivals.Gaps(now, 5.0);
        }
        out.push_back(s);
    }
    return out;
}

}  // namespace bridge
