// What a page says of itself, apart from the controller's messages: its
// steps for the PC page (PUT or POST /h), and its web app manifest, which
// names the page's own address with its token as the app's start.
#include <civetweb.h>

#include <cstdio>
#include <cstring>

#include "edge/http_reply.h"
#include "session/server.h"

namespace bridge {

// Refused like /u: the token, the page's own origin, a small body, a valid
// page id. The page reports at load, on each change and every few seconds.
int Server::OnPageReport(mg_connection *conn, void *self) {
    Server *server = static_cast<Server *>(self);
    const mg_request_info *info = mg_get_request_info(conn);
    if (std::strcmp(info->request_method, "PUT") != 0 && std::strcmp(info->request_method, "POST") != 0)
        return Refuse(conn, 405, "Method Not Allowed", "PUT or POST only\n");
    if (!server->Authorised(conn, "a page's report") || !server->OriginAllowed(conn, "a page's report"))
        return Refuse(conn, 403, "Forbidden", "Forbidden\n");
    if (mg_get_header(conn, "Transfer-Encoding"))
        return Refuse(conn, 411, "Length Required", "length required\n");
    if (info->content_length > static_cast<long long>(kMaxPageReportBytes))
        return Refuse(conn, 413, "Content Too Large", "too large\n");
    const double now = Now();
    char id[40];
    const int idSize =
        info->query_string ? mg_get_var(info->query_string, std::strlen(info->query_string), "s", id, sizeof(id)) : -1;
    char body[kMaxPageReportBytes + 1];
    const size_t size = ReadBody(conn, body, sizeof(body));
    PageReport report;
    const Reject cause = PageIdValid(id, idSize) ? ParsePageReport(body, size, &report) : Reject::kWord;
    if (cause != Reject::kNone) {
        server->m_log->Limited("reject:page",
                               std::string("rejected a page's report from ") + info->remote_addr + ": " +
                                   (PageIdValid(id, idSize) ? RejectName(cause) : "bad page id"),
                               now);
        return Refuse(conn, 400, "Bad Request", "rejected\n");
    }
    server->m_pages.Report(std::string(id, static_cast<size_t>(idSize)), info->remote_addr, report, now);
    SendText(conn, 200, "OK", "ok", false);
    return 200;
}

// Added to an iPhone's home screen, the page opens as an app of its own at
// start_url: the page's address with its token, so only for the token.
int Server::OnManifest(mg_connection *conn, void *self) {
    Server *server = static_cast<Server *>(self);
    const mg_request_info *info = mg_get_request_info(conn);
    const bool head = std::strcmp(info->request_method, "HEAD") == 0;
    if (!head && std::strcmp(info->request_method, "GET") != 0)
        return Refuse(conn, 405, "Method Not Allowed", "GET only\n");
    if (!server->Authorised(conn, "a manifest"))
        return Refuse(conn, 403, "Forbidden", "Forbidden\n");
    // The token is lowercase hex: nothing in it needs escaping.
    const std::string body =
        "{\"name\":\"Zolvik\",\"short_name\":\"Zolvik\",\"id\":\"/\",\"start_url\":\"/?k=" + server->Token() +
        "\",\"scope\":\"/\",\"display\":\"standalone\",\"orientation\":\"portrait\","
        "\"background_color\":\"#101418\",\"theme_color\":\"#101418\",\"icons\":["
        "{\"src\":\"/icon-180.png\",\"sizes\":\"180x180\",\"type\":\"image/png\"},"
        "{\"src\":\"/icon-512.png\",\"sizes\":\"512x512\",\"type\":\"image/png\"}]}\n";
    char headers[256];
    const int n = std::snprintf(headers, sizeof(headers),
                                "HTTP/1.1 200 OK\r\nContent-Type: application/manifest+json\r\nContent-Length: %lu\r\n"
                                "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n"
                                "Referrer-Policy: strict-origin\r\n\r\n",
                                static_cast<unsigned long>(body.size()));
    std::string reply(headers, n > 0 ? static_cast<size_t>(n) : 0);
    if (!head)
        reply += body;
    mg_write(conn, reply.data(), reply.size());
    return 200;
}

}  // namespace bridge
