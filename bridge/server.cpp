// The sessions both transports register: their replies, the silence
// release, and what the terminal shows. The rooms: http_server.cpp (who
// connects), ws_transport.cpp and post_transport.cpp (messages in),
// session_core.cpp (limits, parse, counter, release rules, datagram out).
#include "server.h"

namespace bridge {

namespace {

constexpr double kForgetPostAfter = 30.0;  // seconds after its last message

}  // namespace

Server::Server(const ServerOptions &options, Log *log) : m_options(options), m_log(log), m_core(options.to, log) {}

Server::~Server() { Stop(); }

void Server::RefreshUdpHeld() { m_udpHeld = !m_options.toIsLocal || net::UdpPortHeld(m_options.toPort); }

std::string Server::Reply(Session &session, double now) {
    return "ok " + std::to_string(session.rate.PerSecond(now)) + (m_udpHeld.load() ? " 1" : " 0") +
           (m_driverMissing.load() ? " 0" : " 1");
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
                m_core.End(*i->second, now);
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

std::vector<PhoneStatus> Server::Phones(double now) {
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
        if (!session->websocket && !session->liveness.Live())
            continue;  // a POST session is only a phone while it sends
        PhoneStatus s;
        s.left = session->liveness.Left();
        s.live = session->liveness.Live();
        s.websocket = session->websocket;
        s.address = session->address;
        s.rate = session->rate.PerSecond(now);
        s.sinceLast = session->liveness.EverSent() ? now - session->liveness.LastAt() : -1.0;
        out.push_back(s);
    }
    return out;
}

}  // namespace bridge
