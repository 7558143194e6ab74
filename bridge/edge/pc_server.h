// The PC page's listener: plain HTTP on 127.0.0.1 alone (a loopback origin is
// a secure context, so no certificate), for this user alone. Every request
// names the key in its path (/KEY/...), names this listener in its Host
// header, and, when it changes something, is a POST from the page's own
// origin; anything else gets 403. Nothing here allows another origin (no
// CORS headers).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "session/session_core.h"

struct mg_context;
struct mg_connection;

namespace bridge {

// What the page shows and does; the program around the bridge answers.
class PcHandler {
public:
    virtual ~PcHandler() = default;
    // JSON texts.
    virtual std::string Pairing() = 0;
    virtual std::string State(double now) = 0;
    // Both hands' last datagrams when one went out since *version (which it
    // moves on); empty when none did.
    virtual std::string Pose(uint64_t *version) = 0;
    // A POST to /KEY/act/NAME; sets *status, answers JSON.
    virtual std::string Act(const std::string &name, const std::string &body, int *status) = 0;
};

// The refusal of a page whose key is from an earlier start (pc.js shows it).
constexpr char kStaleKey[] =
    "This PC page's address is from an earlier start of the bridge: open the address the bridge printed now (or run "
    "zolvik-bridge --open).\n";

struct PcServerOptions {
    uint16_t port = 8444;
    std::string key;
};

class PcServer {
public:
    static constexpr int kThreads = 8;
    static constexpr int kStreams = 4;  // pages pushed to at once
    static constexpr double kStateSeconds = 0.5;  // the phone list's pace
    static constexpr int kPoseMs = 10;  // how soon a new datagram is pushed
    static constexpr long long kMaxBodyBytes = 256;

    PcServer(const PcServerOptions &options, PcHandler *handler, Log *log);
    ~PcServer();
    // False with a line for the user (the port in use); the phones' side
    // goes on without the page.
    bool Start(std::string *error);
    void Stop();
    std::string Url() const;

private:
    static int OnRequest(mg_connection *conn, void *self);
    static int OnHttpError(mg_connection *conn, int status, const char *message);
    int Serve(mg_connection *conn);
    int Events(mg_connection *conn);
    // The part of the path after /KEY/, or false when the request may not be served.
    // *stale: refused for a well-formed key that is not this start's.
    bool Allowed(mg_connection *conn, std::string *rest, bool *stale);

    PcServerOptions m_options;
    PcHandler *m_handler;
    Log *m_log;
    mg_context *m_ctx = nullptr;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_streams{0};
};

}  // namespace bridge
