#include "server.h"

#include <civetweb.h>

#include <chrono>
#include <cstring>
#include <map>

#include "civetweb_hooks.h"
#include "platform.h"
#include "state.h"
#include "web_files.h"

namespace bridge {

namespace {

constexpr size_t kMaxPostSessions = 64;
constexpr double kForgetPostAfter = 30.0;  // seconds after its last message

// civetweb's own lines (from C, without a user pointer) go to this log.
std::mutex g_reportMutex;
Log *g_reportLog = nullptr;

void ReportFromCivetweb(const char *key, const char *line) {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    if (g_reportLog)
        g_reportLog->Limited(std::string("civetweb:") + key, line, Now());
}

// Connections per client address, counted from the TLS handshake to the
// close; civetweb's hooks are process-wide, and so is this.
std::mutex g_addressMutex;
std::map<std::string, int> g_connectionsFrom;
// A failed handshake's address, for the close that follows on this thread.
thread_local std::string t_failedHandshake;

int AdmitFromCivetweb(const char *address) {
    std::lock_guard<std::mutex> lock(g_addressMutex);
    return ++g_connectionsFrom[address] <= Limits::kPerAddress ? 1 : 0;
}

void HandshakeFailed(const char *address) { t_failedHandshake = address; }

void OnConnectionClose(const mg_connection *conn) {
    std::string address;
    if (!t_failedHandshake.empty()) {
        address.swap(t_failedHandshake);
    } else if (const mg_request_info *info = mg_get_request_info(conn)) {
        address = info->remote_addr;
    } else {
        return;  // never reached the handshake
    }
    std::lock_guard<std::mutex> lock(g_addressMutex);
    const auto it = g_connectionsFrom.find(address);
    if (it != g_connectionsFrom.end() && --it->second <= 0)
        g_connectionsFrom.erase(it);
}

bool SessionIdValid(const char *id, int size) {
    if (size < 8 || size > 32)
        return false;
    for (int i = 0; i < size; ++i) {
        const char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

void SendText(mg_connection *conn, int status, const char *statusText, const std::string &body) {
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %lu\r\nCache-Control: no-store\r\n"
              "X-Content-Type-Options: nosniff\r\n\r\n",
              status, statusText, static_cast<unsigned long>(body.size()));  // msvcrt has no %zu
    mg_write(conn, body.data(), body.size());
}

}  // namespace

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Log::Line(const std::string &line) { m_sink(line); }

void Log::Limited(const std::string &key, const std::string &line, double now) {
    std::string out;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Held &held = m_held[key];
        if (now - held.last < 1.0) {
            ++held.suppressed;
            return;
        }
        out = line;
        if (held.suppressed)
            out += " (and " + std::to_string(held.suppressed) + " more like it in the last second)";
        held.last = now;
        held.suppressed = 0;
    }
    m_sink(out);
}

void Forwarder::Send(const Sends &sends) {
    for (int i = 0; i < sends.count; ++i) {
        std::string error;
        if (m_socket.SendTo(m_to, phone::BuildDatagram(sends.states[i]), &error))
            m_sent.fetch_add(1);
        else
            m_log->Limited("udp", "sending to " + m_to.text + " failed: " + error, Now());
    }
}

Reject Forwarder::Handle(Session &session, const char *data, size_t size, double now) {
    const Parsed parsed = ParseMessage(data, size);
    if (parsed.cause != Reject::kNone) {
        m_log->Limited(std::string("reject:") + RejectName(parsed.cause),
                       "rejected a message from " + session.address + ": " + RejectName(parsed.cause), now);
        return parsed.cause;
    }
    // Under the session's lock, so its datagrams leave in order.
    std::lock_guard<std::mutex> lock(session.mutex);
    Send(session.liveness.OnMessage(parsed.message, now));
    if (!parsed.message.idle)
        session.rate.Add(now);
    return Reject::kNone;
}

Server::Server(const ServerOptions &options, Log *log) : m_options(options), m_log(log), m_forwarder(options.to, log) {}

Server::~Server() { Stop(); }

void Server::RefreshUdpHeld() { m_udpHeld = !m_options.toIsLocal || net::UdpPortHeld(m_options.toPort); }

bool Server::Start(std::string *error) {
    RefreshUdpHeld();
    const std::string port = std::to_string(m_options.port) + "s";
    // Limits for a network anyone on it can reach (see Limits).
    const std::string workers = std::to_string(Limits::kWorkers), queued = std::to_string(Limits::kQueued),
                      backlog = std::to_string(Limits::kBacklog), header = std::to_string(Limits::kHeaderMs),
                      keepAlive = std::to_string(Limits::kKeepAliveMs),
                      wsIdle = std::to_string(Limits::kWebSocketIdleMs),
                      headerBytes = std::to_string(Limits::kMaxHeaderBytes);
    const char *config[] = {"listening_ports",
                            port.c_str(),
                            "ssl_certificate",
                            m_options.identityPath.c_str(),
                            "num_threads",
                            workers.c_str(),
                            "connection_queue",
                            queued.c_str(),
                            "listen_backlog",
                            backlog.c_str(),
                            "request_timeout_ms",
                            header.c_str(),
                            "keep_alive_timeout_ms",
                            keepAlive.c_str(),
                            "websocket_timeout_ms",
                            wsIdle.c_str(),
                            "max_request_size",
                            headerBytes.c_str(),
                            "enable_websocket_ping_pong",
                            "yes",
                            "enable_keep_alive",
                            "yes",
                            "enable_directory_listing",
                            "no",
                            nullptr};
    {
        std::lock_guard<std::mutex> lock(g_reportMutex);
        g_reportLog = m_log;
    }
    zolvik_civetweb_report = ReportFromCivetweb;
    zolvik_tls_handshake_ms = Limits::kTlsHandshakeMs;
    zolvik_civetweb_admit = AdmitFromCivetweb;
    zolvik_civetweb_failed = HandshakeFailed;
    mg_callbacks callbacks;
    std::memset(&callbacks, 0, sizeof(callbacks));
    callbacks.log_message = [](const mg_connection *, const char *) { return 1; };  // ours are enough
    callbacks.http_error = OnHttpError;
    callbacks.connection_close = OnConnectionClose;
    mg_init_data init;
    std::memset(&init, 0, sizeof(init));
    init.callbacks = &callbacks;
    init.user_data = this;
    init.configuration_options = config;
    char text[256] = "";
    unsigned code = 0;
    mg_error_data fail;
    std::memset(&fail, 0, sizeof(fail));
    fail.code = &code;
    fail.text = text;
    fail.text_buffer_size = sizeof(text);
    m_ctx = mg_start2(&init, &fail);
    if (!m_ctx) {
        const std::string why = text;
        if (why.find("bind") != std::string::npos || why.find("server ports") != std::string::npos)
            *error = "TCP port " + std::to_string(m_options.port) +
                     " cannot be used (another program may be listening on it): choose another with --port N";
        else
            *error = "cannot start the HTTPS server: " + why;
        return false;
    }
    mg_set_websocket_handler(m_ctx, "/ws$", OnWsConnect, OnWsReady, OnWsData, OnWsClose, this);
    mg_set_request_handler(m_ctx, "/u$", OnPost, this);
    mg_set_request_handler(m_ctx, "/", OnStatic, this);
    return true;
}

void Server::Stop() {
    if (m_ctx) {
        mg_stop(m_ctx);  // each open WebSocket's close handler releases its hand
        m_ctx = nullptr;
        std::lock_guard<std::mutex> lock(g_reportMutex);
        if (g_reportLog == m_log)
            g_reportLog = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &entry : m_posts) {
        std::lock_guard<std::mutex> sessionLock(entry.second->mutex);
        m_forwarder.Send(entry.second->liveness.OnClose());
    }
    m_posts.clear();
}

bool Server::Authorised(const mg_connection *conn, const char *what) {
    const mg_request_info *info = mg_get_request_info(conn);
    char token[kTokenChars + 2];
    int size = -1;
    if (info->query_string)
        size = mg_get_var(info->query_string, std::strlen(info->query_string), "k", token, sizeof(token));
    if (size >= 0 && TokenMatches(m_options.token, token, static_cast<size_t>(size)))
        return true;
    // Keyed by cause only: many addresses must not mean many lines.
    const char *cause = size < 0 ? "no token" : "wrong token";
    m_log->Limited(std::string("token:") + what + cause,
                   std::string("refused ") + what + " from " + info->remote_addr + ": " + cause, Now());
    return false;
}

std::string Server::Reply(Session &session, double now) {
    return "ok " + std::to_string(session.rate.PerSecond(now)) + (m_udpHeld.load() ? " 1" : " 0");
}

int Server::OnWsConnect(const mg_connection *conn, void *self) {
    Server *server = static_cast<Server *>(self);
    mg_connection *c = const_cast<mg_connection *>(conn);
    if (!server->Authorised(conn, "a WebSocket")) {
        SendText(c, 403, "Forbidden", "Forbidden\n");
        return 1;
    }
    auto session = std::make_shared<Session>();
    session->address = mg_get_request_info(conn)->remote_addr;
    session->websocket = true;
    session->created = Now();
    mg_set_user_connection_data(conn, session.get());
    std::lock_guard<std::mutex> lock(server->m_mutex);
    server->m_sockets.push_back(session);
    return 0;
}

// Replies go out from the connection's own thread only: an mbedTLS context
// must not be read and written by two threads at once.
void Server::OnWsReady(mg_connection *conn, void *self) {
    Server *server = static_cast<Server *>(self);
    Session *session = static_cast<Session *>(mg_get_user_connection_data(conn));
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        session->lastReply = Now();
        reply = server->Reply(*session, session->lastReply);
    }
    mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, reply.data(), reply.size());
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
    if (kind != MG_WEBSOCKET_OPCODE_TEXT || !(opcode & 0x80)) {
        server->m_log->Limited("reject:frame",
                               "rejected a WebSocket frame from " + session->address + ": not a whole text frame", now);
        return 1;
    }
    // civetweb has read the whole frame by now; a frame no message fits in
    // ends the connection, so it cannot be repeated.
    if (size > Limits::kMaxFrameBytes) {
        server->m_log->Limited("frame-size",
                               "closed a WebSocket from " + session->address + ": a frame of " + std::to_string(size) +
                                   " bytes (limit " + std::to_string(Limits::kMaxFrameBytes) + ")",
                               now);
        return 0;
    }
    bool allowed;
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        allowed = session->bucket.Take(now);
    }
    if (!allowed)
        server->m_log->Limited("rate",
                               "dropped messages from " + session->address + ": over " +
                                   std::to_string(static_cast<int>(TokenBucket::kRate)) + " a second on one connection",
                               now);
    else
        server->m_forwarder.Handle(*session, data, size, now);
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
        return;  // refused at connect
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        server->m_forwarder.Send(session->liveness.OnClose());
    }
    std::lock_guard<std::mutex> lock(server->m_mutex);
    for (auto i = server->m_sockets.begin(); i != server->m_sockets.end(); ++i) {
        if (i->get() == session) {
            server->m_sockets.erase(i);
            break;
        }
    }
}

int Server::OnPost(mg_connection *conn, void *self) {
    Server *server = static_cast<Server *>(self);
    const mg_request_info *info = mg_get_request_info(conn);
    if (std::strcmp(info->request_method, "POST") != 0) {
        SendText(conn, 405, "Method Not Allowed", "POST only\n");
        return 405;
    }
    if (!server->Authorised(conn, "a POST")) {
        SendText(conn, 403, "Forbidden", "Forbidden\n");
        return 403;
    }
    const double now = Now();
    char id[40];
    const int idSize =
        info->query_string ? mg_get_var(info->query_string, std::strlen(info->query_string), "s", id, sizeof(id)) : -1;
    if (!SessionIdValid(id, idSize)) {
        server->m_log->Limited("reject:session",
                               std::string("rejected a POST from ") + info->remote_addr + ": bad session", now);
        SendText(conn, 400, "Bad Request", "bad session\n");
        return 400;
    }
    // One byte more than a message may have, to tell an overlong body.
    char body[kMaxMessageBytes + 1];
    size_t size = 0;
    while (size < sizeof(body)) {
        const int n = mg_read(conn, body + size, sizeof(body) - size);
        if (n <= 0)
            break;
        size += static_cast<size_t>(n);
    }

    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(server->m_mutex);
        auto found = server->m_posts.find(std::string(id, idSize));
        if (found != server->m_posts.end()) {
            session = found->second;
        } else if (server->m_posts.size() < kMaxPostSessions) {
            session = std::make_shared<Session>();
            session->address = info->remote_addr;
            session->created = now;
            server->m_posts.emplace(std::string(id, idSize), session);
        }
    }
    if (!session) {
        server->m_log->Limited("posts-full", "refused a POST session: too many at once", now);
        SendText(conn, 503, "Service Unavailable", "too many sessions\n");
        return 503;
    }
    bool allowed;
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        allowed = session->bucket.Take(now);
    }
    if (!allowed) {
        server->m_log->Limited("rate",
                               std::string("dropped messages from ") + info->remote_addr + ": over " +
                                   std::to_string(static_cast<int>(TokenBucket::kRate)) + " a second in one session",
                               now);
        SendText(conn, 429, "Too Many Requests", "too many\n");
        return 429;
    }
    if (server->m_forwarder.Handle(*session, body, size, now) != Reject::kNone) {
        SendText(conn, 400, "Bad Request", "rejected\n");
        return 400;
    }
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        reply = server->Reply(*session, now);
    }
    SendText(conn, 200, "OK", reply);
    return 200;
}

// civetweb's own refusals: headers too large or too slow, not HTTP at all.
int Server::OnHttpError(mg_connection *conn, int status, const char *message) {
    const mg_request_info *info = mg_get_request_info(conn);
    Server *server = static_cast<Server *>(mg_get_user_data(mg_get_context(conn)));
    server->m_log->Limited("http:" + std::to_string(status),
                           std::string("refused a request from ") + (info ? info->remote_addr : "?") + ": " +
                               std::to_string(status) + " " + message,
                           Now());
    return 1;  // civetweb sends its reply
}

int Server::OnStatic(mg_connection *conn, void *) {
    const mg_request_info *info = mg_get_request_info(conn);
    const bool head = std::strcmp(info->request_method, "HEAD") == 0;
    if (!head && std::strcmp(info->request_method, "GET") != 0) {
        SendText(conn, 405, "Method Not Allowed", "GET only\n");
        return 405;
    }
    const char *path = std::strcmp(info->local_uri, "/") == 0 ? "/index.html" : info->local_uri;
    for (size_t i = 0; i < kWebFileCount; ++i) {
        const WebFile &file = kWebFiles[i];
        if (std::strcmp(file.path, path) != 0)
            continue;
        mg_printf(conn,
                  "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lu\r\nCache-Control: no-cache\r\n"
                  "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n\r\n",
                  file.type, static_cast<unsigned long>(file.size));
        if (!head)
            mg_write(conn, file.data, file.size);
        return 200;
    }
    SendText(conn, 404, "Not Found", "Not found\n");
    return 404;
}

void Server::Tick(double now) {
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        all = m_sockets;
        for (auto i = m_posts.begin(); i != m_posts.end();) {
            std::lock_guard<std::mutex> sessionLock(i->second->mutex);
            const double last = i->second->liveness.EverSent() ? i->second->liveness.LastAt() : i->second->created;
            if (!i->second->liveness.Live() && now - last > kForgetPostAfter) {
                i = m_posts.erase(i);
            } else {
                all.push_back(i->second);
                ++i;
            }
        }
    }
    for (const auto &session : all) {
        std::lock_guard<std::mutex> lock(session->mutex);
        m_forwarder.Send(session->liveness.OnTick(now));
    }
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
