#include "server.h"

#include <civetweb.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>

#include "civetweb_hooks.h"
#include "platform.h"
#include "state.h"
#include "web_files.h"

namespace bridge {

namespace {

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
// close, and the addresses that showed the token lately; civetweb's hooks
// are process-wide, and so is this.
struct AddressCount {
    int all = 0;
    int unproven = 0;  // admitted while the address had not shown the token
};
std::mutex g_addressMutex;
std::map<std::string, AddressCount> g_connectionsFrom;
std::map<std::string, double> g_provenAt;
int g_unproven = 0;
// A failed handshake's address, for the close that follows on this thread.
thread_local std::string t_failedHandshake;

bool ProvenLocked(const std::string &address, double now) {
    const auto it = g_provenAt.find(address);
    if (it == g_provenAt.end())
        return false;
    if (now - it->second <= Limits::kProvenSeconds)
        return true;
    g_provenAt.erase(it);
    return false;
}

void MarkProven(const std::string &address) {
    std::lock_guard<std::mutex> lock(g_addressMutex);
    g_provenAt[address] = Now();
}

int AdmitFromCivetweb(const char *address) {
    std::lock_guard<std::mutex> lock(g_addressMutex);
    AddressCount &count = g_connectionsFrom[address];
    const bool proven = ProvenLocked(address, Now());
    // Counted even when refused: the close that follows gives it back.
    ++count.all;
    if (!proven) {
        ++count.unproven;
        ++g_unproven;
    }
    if (count.all > Limits::kPerAddress)
        return 0;
    if (proven)
        return 2;
    return g_unproven <= Limits::kWorkers - Limits::kReservedForProven ? 1 : 0;
}

// Turns for the handshake work of addresses that have not shown the token:
// one a processor, so a flood of handshakes leaves a phone its pace.
std::mutex g_gateMutex;
std::condition_variable g_gateChanged;
int g_gateFree = 0;

int GateFromCivetweb(int enter, int waitMs) {
    std::unique_lock<std::mutex> lock(g_gateMutex);
    if (!enter) {
        ++g_gateFree;
        g_gateChanged.notify_one();
        return 1;
    }
    if (!g_gateChanged.wait_for(lock, std::chrono::milliseconds(waitMs > 0 ? waitMs : 0),
                                [] { return g_gateFree > 0; }))
        return 0;
    --g_gateFree;
    return 1;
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
    if (it == g_connectionsFrom.end())
        return;
    if (it->second.unproven > 0) {
        --it->second.unproven;
        --g_unproven;
    }
    if (--it->second.all <= 0)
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

// Headers and body in one write: two would wait for the phone's delayed
// acknowledgement of the first.
void SendText(mg_connection *conn, int status, const char *statusText, const std::string &body, bool close) {
    char head[256];
    const int n = std::snprintf(head, sizeof(head),
                                "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %lu\r\n"
                                "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n%s\r\n",
                                status, statusText, static_cast<unsigned long>(body.size()),  // msvcrt has no %zu
                                close ? "Connection: close\r\n" : "");
    std::string reply(head, n > 0 ? static_cast<size_t>(n) : 0);
    reply += body;
    if (close)
        zolvik_close_after_reply(conn);
    mg_write(conn, reply.data(), reply.size());
}

// A refusal ends the connection, so whatever body it announced is never read.
int Refuse(mg_connection *conn, int status, const char *statusText, const char *body) {
    SendText(conn, status, statusText, body, true);
    return status;
}

}  // namespace

Server::Server(const ServerOptions &options, Log *log) : m_options(options), m_log(log), m_core(options.to, log) {}

Server::~Server() { Stop(); }

void Server::RefreshUdpHeld() { m_udpHeld = !m_options.toIsLocal || net::UdpPortHeld(m_options.toPort); }

bool Server::Start(std::string *error) {
    RefreshUdpHeld();
    const std::string port = std::to_string(m_options.port) + "s";
    // Limits for a network anyone on it can reach (see Limits).
    const std::string workers = std::to_string(Limits::kWorkers), queued = std::to_string(Limits::kQueued),
                      backlog = std::to_string(Limits::kBacklog), header = std::to_string(Limits::kHeaderMs),
                      keepAlive = std::to_string(Limits::kKeepAliveMs),
                      wsPing = std::to_string(Limits::kWebSocketIdleMs / 3),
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
                            wsPing.c_str(),
                            "max_request_size",
                            headerBytes.c_str(),
                            "enable_websocket_ping_pong",
                            "yes",
                            "enable_keep_alive",
                            "yes",
                            "tcp_nodelay",
                            "1",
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
    {
        std::lock_guard<std::mutex> lock(g_gateMutex);
        g_gateFree = Limits::kHandshakeTurns;
    }
    zolvik_civetweb_gate = GateFromCivetweb;
    zolvik_ws_frame = OnFrame;
    zolvik_ws_frame_ms = Limits::kFrameMs;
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
    const double now = Now();
    for (auto &entry : m_posts)
        m_core.End(*entry.second, now);
    m_posts.clear();
}

bool Server::Authorised(const mg_connection *conn, const char *what) {
    const mg_request_info *info = mg_get_request_info(conn);
    char token[kTokenChars + 2];
    int size = -1;
    if (info->query_string)
        size = mg_get_var(info->query_string, std::strlen(info->query_string), "k", token, sizeof(token));
    if (size >= 0 && TokenMatches(m_options.token, token, static_cast<size_t>(size))) {
        MarkProven(info->remote_addr);
        return true;
    }
    // Keyed by cause only: many addresses must not mean many lines.
    const char *cause = size < 0 ? "no token" : "wrong token";
    m_log->Limited(std::string("token:") + what + cause,
                   std::string("refused ") + what + " from " + info->remote_addr + ": " + cause, Now());
    return false;
}

// Only the bridge's own page may drive the controllers: a browser names the
// page that makes a request, and another site's page must not.
bool Server::OriginAllowed(const mg_connection *conn, const char *what) {
    const char *origin = mg_get_header(conn, "Origin");
    if (!origin)
        return true;  // not a browser, or a same-origin request that need not say
    const char *host = mg_get_header(conn, "Host");
    if (host && std::string(origin) == std::string("https://") + host)
        return true;
    m_log->Limited(std::string("origin:") + what,
                   std::string("refused ") + what + " from " + mg_get_request_info(conn)->remote_addr +
                       ": from another site's page (" + std::string(origin).substr(0, 80) + ")",
                   Now());
    return false;
}

std::string Server::Reply(Session &session, double now) {
    return "ok " + std::to_string(session.rate.PerSecond(now)) + (m_udpHeld.load() ? " 1" : " 0") +
           (m_driverMissing.load() ? " 0" : " 1");
}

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
    session->websocket = true;
    session->created = Now();
    session->lastReply = session->created;
    const std::string reply = server->Reply(*session, session->created);
    mg_set_user_connection_data(conn, session.get());
    {
        std::lock_guard<std::mutex> lock(server->m_mutex);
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
                                   std::to_string(length) + " bytes (limit " +
                                   std::to_string(Limits::kMaxFrameBytes) + ")",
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
    if (kind != MG_WEBSOCKET_OPCODE_TEXT || !(opcode & 0x80)) {
        server->m_log->Limited("reject:frame",
                               "rejected a WebSocket frame from " + session->address + ": not a whole text frame", now);
        return 1;
    }
    server->m_core.Feed(*session, data, size, now);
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
    server->m_core.End(*session, Now());
    std::lock_guard<std::mutex> lock(server->m_mutex);
    for (auto i = server->m_sockets.begin(); i != server->m_sockets.end(); ++i) {
        if (i->get() == session) {
            server->m_sockets.erase(i);
            break;
        }
    }
}

// The POST session for an id: found, or made within the limits. A full
// address gives up its own oldest silent session first.
std::shared_ptr<Session> Server::PostSession(const std::string &id, const std::string &address, double now) {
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
        const Liveness &l = i->second->liveness;
        const double last = l.EverSent() ? l.LastAt() : i->second->created;
        if (!l.Live() && (oldest == m_posts.end() || last < oldestAt)) {
            oldest = i;
            oldestAt = last;
        }
    }
    if (fromAddress >= Limits::kPostSessionsPerAddress) {
        if (oldest == m_posts.end())
            return nullptr;
        m_core.End(*oldest->second, now);
        m_posts.erase(oldest);
    } else if (m_posts.size() >= Limits::kPostSessions) {
        return nullptr;
    }
    auto session = std::make_shared<Session>();
    session->address = address;
    session->created = now;
    m_posts.emplace(id, session);
    return session;
}

int Server::OnPost(mg_connection *conn, void *self) {
    Server *server = static_cast<Server *>(self);
    const mg_request_info *info = mg_get_request_info(conn);
    if (std::strcmp(info->request_method, "POST") != 0)
        return Refuse(conn, 405, "Method Not Allowed", "POST only\n");
    if (!server->Authorised(conn, "a POST") || !server->OriginAllowed(conn, "a POST"))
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
    if (!SessionIdValid(id, idSize)) {
        server->m_log->Limited("reject:session",
                               std::string("rejected a POST from ") + info->remote_addr + ": bad session", now);
        return Refuse(conn, 400, "Bad Request", "bad session\n");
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

    const std::shared_ptr<Session> session = server->PostSession(std::string(id, idSize), info->remote_addr, now);
    if (!session) {
        server->m_log->Limited("posts-full",
                               std::string("refused a POST session from ") + info->remote_addr + ": too many at once",
                               now);
        return Refuse(conn, 503, "Service Unavailable", "too many sessions\n");
    }
    if (!server->m_core.Admit(*session, now))
        return Refuse(conn, 429, "Too Many Requests", "too many\n");
    if (server->m_core.Feed(*session, body, size, now) == Outcome::kRejected)
        return Refuse(conn, 400, "Bad Request", "rejected\n");
    std::string reply;
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        reply = server->Reply(*session, now);
    }
    SendText(conn, 200, "OK", reply, false);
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
    zolvik_close_after_reply(conn);
    return 1;  // civetweb sends its reply
}

int Server::OnStatic(mg_connection *conn, void *) {
    const mg_request_info *info = mg_get_request_info(conn);
    const bool head = std::strcmp(info->request_method, "HEAD") == 0;
    if (!head && std::strcmp(info->request_method, "GET") != 0)
        return Refuse(conn, 405, "Method Not Allowed", "GET only\n");
    // Only /u takes a body.
    if (info->content_length > 0 || mg_get_header(conn, "Transfer-Encoding"))
        return Refuse(conn, 413, "Content Too Large", "no body here\n");
    const char *path = std::strcmp(info->local_uri, "/") == 0 ? "/index.html" : info->local_uri;
    for (size_t i = 0; i < kWebFileCount; ++i) {
        const WebFile &file = kWebFiles[i];
        if (std::strcmp(file.path, path) != 0)
            continue;
        char headers[320];
        const int n = std::snprintf(headers, sizeof(headers),
                                    "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lu\r\n"
                                    "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"
                                    "Referrer-Policy: no-referrer\r\n\r\n",
                                    file.type, static_cast<unsigned long>(file.size));
        std::string reply(headers, n > 0 ? static_cast<size_t>(n) : 0);
        if (!head)
            reply.append(reinterpret_cast<const char *>(file.data), file.size);
        mg_write(conn, reply.data(), reply.size());
        return 200;
    }
    return Refuse(conn, 404, "Not Found", "Not found\n");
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
                const Liveness &l = i->second->liveness;
                const double last = l.EverSent() ? l.LastAt() : i->second->created;
                forget = !l.Live() && now - last > kForgetPostAfter;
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
