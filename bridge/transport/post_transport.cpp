// PUT (or POST) /u: each request one message, for the session its s=
// names. For browsers that refuse the WebSocket (iPhone Safari with a
// certificate it does not trust). The page puts its state: an HTTP library
// may send a PUT on a kept-alive connection, where it opens a new one for
// every POST (WebKitGTK's does); the last words go by sendBeacon, a POST.
#include <civetweb.h>

#include <cstring>

#include "edge/http_reply.h"
#include "session/server.h"

namespace bridge {

// The POST session for an id: found, or made within the limits. A full
// address gives up its own oldest silent session first.
std::shared_ptr<Session> Server::PostSession(const std::string &id, const std::string &address,
                                             const std::string &token, double now) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_posts.find(id);
    if (found != m_posts.end())
        return found->second;
    size_t fromAddress = 0;
    auto oldest = m_posts.end();
    double oldestAt = 0.0;
    for (auto i = m_posts.begin(); i != m_posts.end(); ++i) {
        if (i->second->address != address)
            continue;
        ++fromAddress;
        std::lock_guard<std::mutex> sessionLock(i->second->mutex);
        const double last = i->second->LastHeard();
        if (!i->second->liveness.Live() && (oldest == m_posts.end() || last < oldestAt)) {
            oldest = i;
            oldestAt = last;
        }
    }
    if (fromAddress >= Limits::kPostSessionsPerAddress) {
        if (oldest == m_posts.end())
            return nullptr;
        EndSession(*oldest->second, now);
        m_posts.erase(oldest);
    } else if (m_posts.size() >= Limits::kPostSessions) {
        return nullptr;
    }
    auto session = std::make_shared<Session>();
    session->id = m_nextId.fetch_add(1);
    session->address = address;
    session->page = id;
    session->created = now;
    session->via = Via::kPost;
    EndIfTokenReplaced(*session, token, now);
    m_posts.emplace(id, session);
    return session;
}

int Server::OnPost(mg_connection *conn, void *self) {
    Server *server = static_cast<Server *>(self);
    const mg_request_info *info = mg_get_request_info(conn);
    if (std::strcmp(info->request_method, "PUT") != 0 && std::strcmp(info->request_method, "POST") != 0)
        return Refuse(conn, 405, "Method Not Allowed", "PUT or POST only\n");
    // A page whose token was replaced is told so, to say it on its screen.
    bool replaced = false;
    if (!server->Authorised(conn, "a POST", &replaced))
        return Refuse(conn, 403, "Forbidden", replaced ? kByeToken : "Forbidden\n");
    if (!server->OriginAllowed(conn, "a POST"))
        return Refuse(conn, 403, "Forbidden", "Forbidden\n");
    const double now = Now();
    // Refused before reading: the body of a message is far smaller.
    if (mg_get_header(conn, "Transfer-Encoding"))
        return Refuse(conn, 411, "Length Required", "length required\n");
    if (info->content_length > Limits::kMaxBodyBytes) {
        server->m_log->Limited("post-size",
                               std::string("refused a POST from ") + info->remote_addr + ": a body of " +
                                   std::to_string(info->content_length) + " bytes",
                               now);
        return Refuse(conn, 413, "Content Too Large", "too large\n");
    }
    char id[40];
    const int idSize =
        info->query_string ? mg_get_var(info->query_string, std::strlen(info->query_string), "s", id, sizeof(id)) : -1;
    if (!PageIdValid(id, idSize)) {
        server->m_log->Limited("reject:session",
                               std::string("rejected a POST from ") + info->remote_addr + ": bad session", now);
        return Refuse(conn, 400, "Bad Request", "bad session\n");
    }
    // One byte more than a message may have, to tell an overlong body.
    char body[kMaxMessageBytes + 1];
    const size_t size = ReadBody(conn, body, sizeof(body));

    const std::shared_ptr<Session> session =
        server->PostSession(std::string(id, idSize), info->remote_addr, GivenToken(conn), now);
    if (!session) {
        server->m_log->Limited(
            "posts-full", std::string("refused a POST session from ") + info->remote_addr + ": too many at once", now);
        return Refuse(conn, 503, "Service Unavailable", "too many sessions\n");
    }
    if (!server->m_core.Admit(*session, now))
        return Refuse(conn, 429, "Too Many Requests", "too many\n");
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        if (session->kicked) {
            SendText(conn, 200, "OK", session->tokenReplaced ? kByeToken : kBye, false);
            return 200;
        }
    }
    if (IsEcho(body, size)) {
        const std::string answer = server->m_core.Echo(*session, body, size, now);
        if (answer.empty())
            return Refuse(conn, 400, "Bad Request", "rejected\n");
        SendText(conn, 200, "OK", answer, false);
        return 200;
    }
    if (IsChannelRequest(body, size)) {
        SendText(conn, 200, "OK", server->ChannelAnswer(*session, body, size, now), false);
        return 200;
    }
    if (server->m_core.Feed(*session, body, size, now, Via::kPost) == Outcome::kRejected)
        return Refuse(conn, 400, "Bad Request", "rejected\n");
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        reply = server->Reply(*session, now);
    }
    SendText(conn, 200, "OK", reply, false);
    return 200;
}

}  // namespace bridge
