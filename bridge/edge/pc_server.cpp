/*
 * Serves the PC's own page over plain HTTP on the loopback address, with a secret key as the first
 * part of each path. Start hands civetweb a single handler, and a request then runs through
 * OnRequest and Serve, where Allowed checks host, key and method before anything is answered. What
 * remains of the path picks an action, a JSON answer, an embedded file or the event stream.
 * Handlers run on civetweb's worker threads, and m_stopping and m_streams are the state the
 * long-lived streams share with Stop and with each other.
 */
#include "edge/pc_server.h"

#include <civetweb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "edge/civetweb_hooks.h"
#include "edge/http_reply.h"
#include "edge/web_files.h"
#include "program/state.h"

namespace bridge {

namespace {

// Headers and body in one write.
void Send(mg_connection *conn, int status, const char *statusText, const char *type, const void *body, size_t size) {
    char head[320];
    // n is the length the head needs, not what was stored, so statusText and type must stay short
    // enough for the whole head to fit.
    const int n = std::snprintf(head, sizeof(head),
                                "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %lu\r\n"
                                "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                                "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n\r\n",
                                status, statusText, type, static_cast<unsigned long>(size));
    std::string reply(head, n > 0 ? static_cast<size_t>(n) : 0);
    reply.append(static_cast<const char *>(body), size);
    mg_write(conn, reply.data(), reply.size());
}

// A status other than 200, 404 or 500 keeps its number but goes out with the words "Bad Request".
void SendJson(mg_connection *conn, int status, const std::string &json) {
    const char *text = status == 200   ? "OK"
                       : status == 404 ? "Not Found"
                       : status == 500 ? "Internal Server Error"
                                       : "Bad Request";
    Send(conn, status, text, "application/json; charset=utf-8", json.data(), json.size());
}

}  // namespace

PcServer::PcServer(const PcServerOptions &options, PcHandler *handler, Log *log)
    : m_options(options), m_handler(handler), m_log(log) {}

// Workers hold this object as their user pointer, so they have to be finished before its members
// go.
PcServer::~PcServer() { Stop(); }

// The closing slash matters: Allowed looks for one after the key, and the page's relative links
// resolve below it.
std::string PcServer::Url() const {
    return "http://127.0.0.1:" + std::to_string(m_options.port) + "/" + m_options.key + "/";
}

bool PcServer::Start(std::string *error) {
    // Loopback only: the page is this PC's, never the network's.
    const std::string port = "127.0.0.1:" + std::to_string(m_options.port);
    // An open event stream occupies its worker until it ends, so kThreads must exceed kStreams for
    // other requests to get a turn.
    const std::string threads = std::to_string(kThreads);
    // No CORS answers (civetweb answers other sites' preflights by default): no
    // page of another origin has any business here.
    const char *config[] = {"listening_ports",
                            port.c_str(),
                            "num_threads",
                            threads.c_str(),
                            "request_timeout_ms",
                            "5000",
                            "keep_alive_timeout_ms",
                            "2000",
                            "max_request_size",
                            "8192",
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
    mg_callbacks callbacks;
    std::memset(&callbacks, 0, sizeof(callbacks));
    callbacks.log_message = [](const mg_connection *, const char *) { return 1; };
    callbacks.http_error = OnHttpError;
    // Reset for a start after a Stop; left true, every event stream would end before its first
    // round.
    m_stopping = false;
    std::string why;
    m_ctx = StartCivetweb(config, callbacks, this, &why);
    if (!m_ctx) {
        *error = "no PC page: TCP port " + std::to_string(m_options.port) +
                 " on 127.0.0.1 cannot be used (another program may be listening on it; choose another with "
                 "--pc-port N); phones are served as before";
        return false;
    }
    mg_set_request_handler(m_ctx, "/", OnRequest, this);
    return true;
}

// A second call finds m_ctx null and does nothing, so an explicit Stop followed by the destructor
// works.
void PcServer::Stop() {
    if (!m_ctx)
        return;
    m_stopping = true;  // the pushing loops end, so mg_stop need not wait for them
    mg_stop(m_ctx);
    m_ctx = nullptr;
}

int PcServer::OnHttpError(mg_connection *conn, int, const char *) {
    zolvik_close_after_reply(conn);
    return 1;
}

int PcServer::OnRequest(mg_connection *conn, void *self) { return static_cast<PcServer *>(self)->Serve(conn); }

// Fills *rest only when it returns true, and sets *stale only when the key fails, so the caller
// initialises both. With the key "ab12", "/ab12/state" puts slash at offset 5, compares the 4
// characters between and leaves "state" in *rest.
bool PcServer::Allowed(mg_connection *conn, std::string *rest, bool *stale) {
    const mg_request_info *info = mg_get_request_info(conn);
    const std::string port = std::to_string(m_options.port);
    // Another site's page may reach 127.0.0.1 under a name of its own that
    // resolves there; it cannot make the browser send this Host.
    const char *host = mg_get_header(conn, "Host");
    // A request without Host becomes an empty string, which matches neither name.
    const std::string h = host ? host : "";
    if (h != "127.0.0.1:" + port && h != "localhost:" + port)
        return false;
    const char *uri = info->local_uri ? info->local_uri : "";
    if (uri[0] != '/')
        return false;
    const char *slash = std::strchr(uri + 1, '/');
    if (!slash || !TokenMatches(m_options.key, uri + 1, static_cast<size_t>(slash - uri - 1))) {
        // A key as the bridge makes them, but not this start's: a bookmark
        // or a tab left open, which is told where the page is now.
        *stale = slash && slash - uri - 1 == static_cast<long>(m_options.key.size()) &&
                 std::all_of(uri + 1, slash, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
        return false;
    }
    const bool get = std::strcmp(info->request_method, "GET") == 0;
    if (!get) {
        // Whatever changes something: a POST from the page itself.
        const char *origin = mg_get_header(conn, "Origin");
        // Origin must repeat the very name used in Host: a page opened as localhost cannot post to
        // 127.0.0.1. Methods other than GET and POST end here too, so Serve has just these two to
        // tell apart.
        if (std::strcmp(info->request_method, "POST") != 0 || !origin || std::string(origin) != "http://" + h)
            return false;
    }
    *rest = slash + 1;
    return true;
}

int PcServer::Serve(mg_connection *conn) {
    std::string rest;
    bool stale = false;
    if (!Allowed(conn, &rest, &stale)) {
        const mg_request_info *info = mg_get_request_info(conn);
        m_log->Limited("pc-refused",
                       std::string("refused a request to the PC page from ") + info->remote_addr +
                           ": no key, another host name or another site's page",
                       Now());
        return Refuse(conn, 403, "Forbidden", stale ? kStaleKey : "Forbidden\n");
    }
    const mg_request_info *info = mg_get_request_info(conn);
    if (std::strcmp(info->request_method, "POST") == 0) {
        // A rest shorter than four characters compares unequal, so it gets the 404 and substr(4)
        // below stays in range.
        if (rest.compare(0, 4, "act/") != 0)
            return Refuse(conn, 404, "Not Found", "Not found\n");
        // A body of exactly kMaxBodyBytes is accepted: it fills the buffer, which needs no closing
        // zero because its size goes along.
        if (info->content_length > kMaxBodyBytes || mg_get_header(conn, "Transfer-Encoding"))
            return Refuse(conn, 413, "Content Too Large", "too large\n");
        char body[kMaxBodyBytes];
        const size_t size = ReadBody(conn, body, sizeof(body));
        // Stands unless Act changes it.
        int status = 200;
        const std::string json = m_handler->Act(rest.substr(4), std::string(body, size), &status);
        SendJson(conn, status, json);
        return status;
    }
    if (info->content_length > 0 || mg_get_header(conn, "Transfer-Encoding"))
        return Refuse(conn, 413, "Content Too Large", "no body here\n");
    // The fixed names come before the file table, so a file called "events", "pairing" or "state"
    // would never be served.
    if (rest == "events")
        return Events(conn);
    if (rest == "pairing") {
        SendJson(conn, 200, m_handler->Pairing());
        return 200;
    }
    if (rest == "state") {
        SendJson(conn, 200, m_handler->State(Now()));
        return 200;
    }
    // The path is only compared with the names in kPcFiles and never opened on disk; an empty rest
    // becomes "/pc.html".
    const std::string path = "/" + (rest.empty() ? std::string("pc.html") : rest);
    for (size_t i = 0; i < kPcFileCount; ++i) {
        const WebFile &file = kPcFiles[i];
        if (path == file.path) {
            Send(conn, 200, "OK", file.type, file.data, file.size);
            return 200;
        }
    }
    return Refuse(conn, 404, "Not Found", "Not found\n");
}

// Server-sent events: the phone list at a calm pace, each datagram's pose as
// it goes out. A page that went away is noticed at the next write.
int PcServer::Events(mg_connection *conn) {
    // fetch_add returns the count before this stream. With kStreams at 2, a third page gets 2
    // back, returns its place and is refused. A place taken must be given back on every way out,
    // or the pages allowed shrink for good.
    if (m_streams.fetch_add(1) >= kStreams) {
        m_streams.fetch_sub(1);
        return Refuse(conn, 503, "Service Unavailable", "too many PC pages open\n");
    }
    static const char kHead[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n";
    // The head gives no Content-Length, so the end of the connection is what ends this reply.
    zolvik_close_after_reply(conn);
    bool open = mg_write(conn, kHead, sizeof(kHead) - 1) > 0;
    // Kept per stream and passed to Pose on each round, so one page's progress does not affect
    // another's.
    uint64_t version = 0;
    // Zero makes the first round send the state at once, so a new page need not wait
    // kStateSeconds.
    double nextState = 0.0;
    while (open && !m_stopping) {
        const double now = Now();
        std::string out;
        // The JSON must hold no line break, since that would end the data line early. This regular
        // event also bounds how long a closed page goes unnoticed when no poses come.
        if (now >= nextState) {
            out += "event: state\ndata: " + m_handler->State(now) + "\n\n";
            nextState = now + kStateSeconds;
        }
        const std::string pose = m_handler->Pose(&version);
        if (!pose.empty())
            out += "event: pose\ndata: " + pose + "\n\n";
        if (!out.empty())
            open = mg_write(conn, out.data(), out.size()) > 0;
        // Stop may wait about this long for a stream, plus any write under way, before the loop
        // sees m_stopping.
        std::this_thread::sleep_for(std::chrono::milliseconds(kPoseMs));
    }
    m_streams.fetch_sub(1);
    return 200;
}

}  // namespace bridge
