// The bridge's HTTPS side: the embedded page, the WebSocket /ws and the POST
// endpoint /u, each message forwarded as one datagram.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "liveness.h"
#include "net.h"
#include "phone_packet_keys.h"

struct mg_context;
struct mg_connection;

namespace bridge {

// Limits for a port anyone on the network can reach (docs/bridge.md, Limits).
struct Limits {
    static constexpr int kWorkers = 64;  // connections served at once
    static constexpr int kPerAddress = 16;  // of those, from one address (a phone's browser uses up to 7)
    static constexpr int kQueued = 32;  // accepted, waiting for a worker
    static constexpr int kBacklog = 64;  // not yet accepted
    static constexpr int kTlsHandshakeMs = 5000;  // connect to finished handshake
    static constexpr int kHeaderMs = 5000;  // a request's headers, whole
    static constexpr int kKeepAliveMs = 2000;  // idle between requests
    static constexpr int kWebSocketIdleMs = 30000;  // a WebSocket without a frame
    static constexpr int kMaxHeaderBytes = 8192;  // request line and headers
    static constexpr size_t kMaxFrameBytes = 1024;  // a larger frame closes the WebSocket
};

struct ServerOptions {
    int port = 8443;
    std::string identityPath;  // key and certificate
    std::string token;
    net::Address to;
    // The --to port is checked on this PC only when --to is this PC.
    bool toIsLocal = true;
    uint16_t toPort = phone_keys::kPort;
};

struct PhoneStatus {
    bool left = false;
    bool live = false;
    bool websocket = false;
    std::string address;
    int rate = 0;
    double sinceLast = 0.0;  // seconds
};

// Log lines, at most one per key per second (with a count of those held back).
class Log {
public:
    explicit Log(std::function<void(const std::string &)> sink) : m_sink(std::move(sink)) {}
    void Line(const std::string &line);
    void Limited(const std::string &key, const std::string &line, double now);

private:
    std::function<void(const std::string &)> m_sink;
    std::mutex m_mutex;
    struct Held {
        double last = -1e9;
        int suppressed = 0;
    };
    std::map<std::string, Held> m_held;
};

// One WebSocket connection or one POST session.
struct Session {
    std::mutex mutex;
    Liveness liveness;
    RateCounter rate;
    TokenBucket bucket;
    std::string address;
    bool websocket = false;
    double lastReply = -1e9;
    double created = 0.0;
};

// Parses one message and sends what it calls for; the cause when rejected.
// Shared by both transports and by the benchmark.
class Forwarder {
public:
    Forwarder(const net::Address &to, Log *log) : m_to(to), m_log(log) {}
    Reject Handle(Session &session, const char *data, size_t size, double now);
    void Send(const Sends &sends);
    uint64_t Sent() const { return m_sent.load(); }

private:
    net::UdpSocket m_socket;
    net::Address m_to;
    Log *m_log;
    std::atomic<uint64_t> m_sent{0};
};

double Now();  // seconds on the steady clock

class Server {
public:
    Server(const ServerOptions &options, Log *log);
    ~Server();
    // Error text names --port when the port is taken.
    bool Start(std::string *error);
    void Stop();
    // Releases after silence, forgets old POST sessions.
    void Tick(double now);
    std::vector<PhoneStatus> Phones(double now);
    // Looks the --to port up in the system's socket table again (a file read
    // on Linux): at the status display's pace, not every tick.
    void RefreshUdpHeld();
    bool UdpHeld() const { return m_udpHeld.load(); }

private:
    static int OnWsConnect(const mg_connection *conn, void *self);
    static void OnWsReady(mg_connection *conn, void *self);
    static int OnWsData(mg_connection *conn, int opcode, char *data, size_t size, void *self);
    static void OnWsClose(const mg_connection *conn, void *self);
    static int OnPost(mg_connection *conn, void *self);
    static int OnStatic(mg_connection *conn, void *self);
    static int OnHttpError(mg_connection *conn, int status, const char *message);

    bool Authorised(const mg_connection *conn, const char *what);
    std::string Reply(Session &session, double now);

    ServerOptions m_options;
    Log *m_log;
    Forwarder m_forwarder;
    mg_context *m_ctx = nullptr;
    std::atomic<bool> m_udpHeld{false};
    std::mutex m_mutex;  // the two registries
    std::vector<std::shared_ptr<Session>> m_sockets;
    std::map<std::string, std::shared_ptr<Session>> m_posts;
};

}  // namespace bridge
