// The HTTPS side: civetweb started with the limits, who may connect and
// when (per address, and a share kept for addresses that showed the token),
// the page's own files, and the refusals. Messages go on to ws_transport.cpp
// and post_transport.cpp.
#include "session/server.h"

#include <civetweb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

#include "edge/civetweb_hooks.h"
#include "edge/http_reply.h"
#include "program/state.h"
#include "edge/web_files.h"

namespace bridge {

namespace {

// civetweb's own lines (from C, without a user pointer) go to this log.
std::mutex g_reportMutex;
Log *g_reportLog = nullptr;

void ReportFromCivetweb(const char *key, const char *line) {
    std::lock_guard<std::mutex> lock(g_reportMutex);
    if (g_reportLog)
        g_reportLog->Limited(std::string("civetweb:") + key, line, Now());
}

// A browser showing its certificate warning tries again and again (Chromium
// several times before the user goes past it): one line per address a
// minute says what it is. The addresses told in the last minute are kept,
// pruned as they age; beyond that many at once (a flood), the lines share
// the log's own limit of one a second.
constexpr double kCertLineSeconds = 60.0;
constexpr size_t kCertAddressesKept = 256;
std::mutex g_certMutex;
std::map<std::string, double> g_certToldAt;

const char *AlertName(int alert) {
    switch (alert) {
        case 42:
            return "bad_certificate";
        case 43:
            return "unsupported_certificate";
        case 46:
            return "certificate_unknown";
        case 48:
            return "unknown_ca";
        default:
            return "?";
    }
}

void CertificateRefused(const char *address, int alert) {
    const double now = Now();
    bool kept = true;
    {
        std::lock_guard<std::mutex> lock(g_reportMutex);
        if (g_reportLog)
            g_reportLog->Count("tls-cert", now);  // the PC page counts every one
    }
    {
        std::lock_guard<std::mutex> lock(g_certMutex);
        auto told = g_certToldAt.find(address);
        if (told != g_certToldAt.end() && now - told->second < kCertLineSeconds)
            return;
        if (told == g_certToldAt.end() && g_certToldAt.size() >= kCertAddressesKept) {
            for (auto i = g_certToldAt.begin(); i != g_certToldAt.end();)
                i = now - i->second >= kCertLineSeconds ? g_certToldAt.erase(i) : std::next(i);
        }
        if (told != g_certToldAt.end())
            told->second = now;
        else if (g_certToldAt.size() < kCertAddressesKept)
            g_certToldAt.emplace(address, now);
        else
            kept = false;
    }
    const std::string line = std::string("refused a connection from ") + address +
                             ": the browser has not accepted the certificate yet (TLS alert " + AlertName(alert) +
                             "); on the phone, go past its warning";
    std::lock_guard<std::mutex> lock(g_reportMutex);
    if (!g_reportLog)
        return;
    if (kept)
        g_reportLog->Line("tls-cert-line", line, now);
    else
        g_reportLog->Limited("tls-cert-line", line, now);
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

std::atomic<bool> g_reached{false};

int AdmitFromCivetweb(const char *address) {
    g_reached = true;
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

}  // namespace

// Two writes would make the second wait for the phone's delayed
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

mg_context *StartCivetweb(const char **config, const mg_callbacks &callbacks, void *user, std::string *why) {
    mg_init_data init;
    std::memset(&init, 0, sizeof(init));
    init.callbacks = &callbacks;
    init.user_data = user;
    init.configuration_options = config;
    char text[256] = "";
    unsigned code = 0;
    mg_error_data fail;
    std::memset(&fail, 0, sizeof(fail));
    fail.code = &code;
    fail.text = text;
    fail.text_buffer_size = sizeof(text);
    mg_context *ctx = mg_start2(&init, &fail);
    if (!ctx)
        *why = text;
    return ctx;
}

size_t ReadBody(mg_connection *conn, char *out, size_t size) {
    size_t got = 0;
    while (got < size) {
        const int n = mg_read(conn, out + got, size - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    return got;
}

int Refuse(mg_connection *conn, int status, const char *statusText, const char *body) {
    SendText(conn, status, statusText, body, true);
    return status;
}

bool Server::Start(std::string *error) {
    RefreshUdpHeld();
    // The agent first: a page may ask for its channel on the server's
    // first request.
    StartChannel();
    const std::string port = std::to_string(m_options.port) + "s";
    // Limits for a network anyone on it can reach (see Limits).
    const std::string workers = std::to_string(Limits::kWorkers), queued = std::to_string(Limits::kQueued),
                      backlog = std::to_string(Limits::kBacklog), header = std::to_string(Limits::kHeaderMs),
                      keepAlive = std::to_string(Limits::kKeepAliveMs),
                      wsPing = std::to_string(Limits::kWebSocketIdleMs / 3),
                      headerBytes = std::to_string(Limits::kMaxHeaderBytes);
    // No CORS answers (civetweb answers other sites' preflights by default): no
    // page of another origin has any business here.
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
                            "access_control_allow_origin",
                            "",
                            "access_control_allow_methods",
                            "",
                            "access_control_allow_headers",
                            "",
                            nullptr};
    {
        std::lock_guard<std::mutex> lock(g_reportMutex);
        g_reportLog = m_log;
    }
    zolvik_civetweb_report = ReportFromCivetweb;
    zolvik_tls_handshake_ms = Limits::kTlsHandshakeMs;
    zolvik_civetweb_cert_refused = CertificateRefused;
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
    std::string why;
    m_ctx = StartCivetweb(config, callbacks, this, &why);
    if (!m_ctx) {
        m_channel.Stop();
        if (why.find("bind") != std::string::npos || why.find("server ports") != std::string::npos)
            *error = "TCP port " + std::to_string(m_options.port) +
                     " cannot be used (another program may be listening on it): choose another with --port N";
        else
            *error = "cannot start the HTTPS server: " + why;
        return false;
    }
    mg_set_websocket_handler(m_ctx, "/ws$", OnWsConnect, OnWsReady, OnWsData, OnWsClose, this);
    mg_set_request_handler(m_ctx, "/u$", OnPost, this);
    mg_set_request_handler(m_ctx, "/h$", OnPageReport, this);
    mg_set_request_handler(m_ctx, "/manifest.webmanifest$", OnManifest, this);
    mg_set_request_handler(m_ctx, "/", OnStatic, this);
    return true;
}

void Server::Stop() {
    // The server before the agent, so that no request asks the agent for a
    // channel while it stops. A channel's message after its session ended is
    // not taken (Session::ended).
    if (m_ctx) {
        mg_stop(m_ctx);  // each open WebSocket's close handler releases its hand
        m_ctx = nullptr;
        std::lock_guard<std::mutex> lock(g_reportMutex);
        if (g_reportLog == m_log)
            g_reportLog = nullptr;
    }
    m_channel.Stop();
    std::lock_guard<std::mutex> lock(m_mutex);
    const double now = Now();
    for (auto &entry : m_posts)
        EndSession(*entry.second, now);
    m_posts.clear();
}

bool Server::Reached() const { return g_reached.load(); }

std::string Server::GivenToken(const mg_connection *conn) {
    const mg_request_info *info = mg_get_request_info(conn);
    char token[kTokenChars + 2];
    const int size = info->query_string
                         ? mg_get_var(info->query_string, std::strlen(info->query_string), "k", token, sizeof(token))
                         : -1;
    return size > 0 ? std::string(token, static_cast<size_t>(size)) : std::string();
}

bool Server::Authorised(const mg_connection *conn, const char *what, bool *replaced) {
    const mg_request_info *info = mg_get_request_info(conn);
    char token[kTokenChars + 2];
    int size = -1;
    if (info->query_string)
        size = mg_get_var(info->query_string, std::strlen(info->query_string), "k", token, sizeof(token));
    if (size >= 0 && TokenMatches(Token(), token, static_cast<size_t>(size))) {
        MarkProven(info->remote_addr);
        return true;
    }
    bool old = false;
    if (size >= 0) {
        std::lock_guard<std::mutex> lock(m_tokenMutex);
        for (const std::string &t : m_oldTokens)
            old = TokenMatches(t, token, static_cast<size_t>(size)) || old;
    }
    if (replaced)
        *replaced = old;
    // Keyed by cause only: many addresses must not mean many lines.
    const char *cause = size < 0 ? "no token" : old ? "a replaced token" : "wrong token";
    m_log->Limited(std::string("token:") + what + cause,
                   std::string("refused ") + what + " from " + info->remote_addr + ": " + cause, Now());
    return false;
}

bool Server::EndIfTokenReplaced(Session &session, const std::string &token, double now) {
    if (TokenMatches(Token(), token.data(), token.size()))
        return false;
    {
        std::lock_guard<std::mutex> lock(session.mutex);
        session.kicked = true;
        session.tokenReplaced = true;
    }
    EndSession(session, now);
    return true;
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
        // The token never leaves in a Referer (only the origin would), and the
        // page's beacons still name their origin: under no-referrer, Firefox and
        // WebKit send them with "Origin: null", which /u refuses.
        char headers[320];
        const int n = std::snprintf(headers, sizeof(headers),
                                    "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lu\r\n"
                                    "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n"
                                    "Referrer-Policy: strict-origin\r\n\r\n",
                                    file.type, static_cast<unsigned long>(file.size));
        std::string reply(headers, n > 0 ? static_cast<size_t>(n) : 0);
        if (!head)
            reply.append(reinterpret_cast<const char *>(file.data), file.size);
        mg_write(conn, reply.data(), reply.size());
        return 200;
    }
    return Refuse(conn, 404, "Not Found", "Not found\n");
}

}  // namespace bridge
