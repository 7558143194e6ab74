// The WebSocket /ws: one session a connection, every frame judged by its
// header, each text frame one message for the session core.
#include <civetweb.h>

#include <cstring>

#include "edge/civetweb_hooks.h"
#include "edge/http_reply.h"
#include "session/server.h"

namespace bridge {

namespace {

// The page's own id when its address names one (s=), for the PC page.
std::string PageIdOf(const mg_connection *conn) {
    const char *query = mg_get_request_info(conn)->query_string;
    char id[40];
    const int size = query ? mg_get_var(query, std::strlen(query), "s", id, sizeof(id)) : -1;
    return PageIdValid(id, size) ? std::string(id, static_cast<size_t>(size)) : std::string();
}

}  // namespace

int Server::OnWsConnect(const mg_connection *conn, void *self) {
    Server *server = static_cast<Server *>(self);
    mg_connection *c = const_cast<mg_connection *>(conn);
    if (server->Authorised(conn, "a WebSocket") && server->OriginAllowed(conn, "a WebSocket"))
        return 0;
    Refuse(c, 403, "Forbidden", "Forbidden\n");
    return 1;
}

// The session exists from here: an upgrade that civetweb fails after the
// connect handler never reaches this, so it leaves no phantom phone.
// Replies go out from the connection's own thread only: an mbedTLS context
// must not be read and written by two threads at once.
void Server::OnWsReady(mg_connection *conn, void *self) {
    Server *server = static_cast<Server *>(self);
    auto session = std::make_shared<Session>();
    session->address = mg_get_request_info(conn)->remote_addr;
    session->page = PageIdOf(conn);
    session->websocket = true;
    session->id = server->m_nextId.fetch_add(1);
    session->created = Now();
    session->lastReply = session->created;
    const std::string reply = server->Reply(*session, session->created);
    mg_set_user_connection_data(conn, session.get());
    {
        std::lock_guard<std::mutex> lock(server->m_mutex);
        server->EndIfTokenReplaced(*session, GivenToken(conn), session->created);
        server->m_sockets.push_back(session);
    }
    mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, reply.data(), reply.size());
}

// Every frame, pings and fragments too, by its header: too large ends the
// connection before its payload is read; over the rate is read and dropped.
int Server::OnFrame(mg_connection *conn, unsigned char first, unsigned long long length) {
    Server *server = static_cast<Server *>(mg_get_user_data(mg_get_context(conn)));
    Session *session = static_cast<Session *>(mg_get_user_connection_data(conn));
    if (!session)
        return ZOLVIK_FRAME_CLOSE;
    const double now = Now();
    if (length > Limits::kMaxFrameBytes) {
        server->m_log->Limited("frame-size",
                               "closed a WebSocket from " + session->address + ": a frame of " +
                                   std::to_string(length) + " bytes (limit " + std::to_string(Limits::kMaxFrameBytes) +
                                   ")",
                               now);
        return ZOLVIK_FRAME_CLOSE;
    }
    if ((first & 0xf) == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE)
        return ZOLVIK_FRAME_HANDLE;
    return server->m_core.Admit(*session, now) ? ZOLVIK_FRAME_HANDLE : ZOLVIK_FRAME_DROP;
}

int Server::OnWsData(mg_connection *conn, int opcode, char *data, size_t size, void *self) {
    Server *server = static_cast<Server *>(self);
    Session *session = static_cast<Session *>(mg_get_user_connection_data(conn));
    const int kind = opcode & 0xf;
    if (kind == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE)
        return 0;
    if (kind == MG_WEBSOCKET_OPCODE_PING || kind == MG_WEBSOCKET_OPCODE_PONG)
        return 1;
    const double now = Now();
    bool kicked;
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        kicked = session->kicked;
    }
    if (kicked) {
        // Written from this connection's own thread, as every reply is.
        const std::string bye = session->tokenReplaced ? kByeToken : kBye;
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, bye.data(), bye.size());
        return 0;
    }
    if (kind != MG_WEBSOCKET_OPCODE_TEXT || !(opcode & 0x80)) {
        server->m_log->Limited("reject:frame",
                               "rejected a WebSocket frame from " + session->address + ": not a whole text frame", now);
        return 1;
    }
    if (IsEcho(data, size)) {
        const std::string answer = server->m_core.Echo(*session, data, size, now);
        if (!answer.empty())
            mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, answer.data(), answer.size());
        return 1;
    }
    if (IsChannelRequest(data, size)) {
        const std::string answer = server->ChannelAnswer(*session, data, size, now);
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, answer.data(), answer.size());
        return 1;
    }
    server->m_core.Feed(*session, data, size, now, Via::kWebSocket);
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        if (now - session->lastReply >= 1.0) {
            session->lastReply = now;
            reply = server->Reply(*session, now);
        }
    }
    if (!reply.empty())
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, reply.data(), reply.size());
    return 1;
}

void Server::OnWsClose(const mg_connection *conn, void *self) {
    Server *server = static_cast<Server *>(self);
    Session *session = static_cast<Session *>(mg_get_user_connection_data(conn));
    if (!session)
        return;  // refused, or the upgrade failed
    server->EndSession(*session, Now());
    std::lock_guard<std::mutex> lock(server->m_mutex);
    for (auto i = server->m_sockets.begin(); i != server->m_sockets.end(); ++i) {
        if (i->get() == session) {
            server->m_sockets.erase(i);
            break;
        }
    }
}

}  // namespace bridge
