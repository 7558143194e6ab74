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

#include "net.h"
#include "transport/channel_transport.h"
#include "phone_packet_keys.h"
#include "session/pages.h"
#include "session/session_core.h"

struct mg_context;
struct mg_connection;

namespace bridge {

// Limits for a port anyone on the network can reach (docs/bridge.md, Limits).
struct Limits {
    static constexpr int kWorkers = 64;  // connections served at once
    static constexpr int kPerAddress = 16;  // of those, from one address (a phone's browser uses up to 7)
    // Of kWorkers, kept for addresses that showed the token in the last
    // kProvenSeconds, so a phone gets back in while others flood the port.
    static constexpr int kReservedForProven = 16;
    static constexpr double kProvenSeconds = 600.0;
    // Handshakes of other addresses doing their work at once.
    static constexpr int kHandshakeTurns = 2;
    static constexpr int kQueued = 32;  // accepted, waiting for a worker
    static constexpr int kBacklog = 64;  // not yet accepted
    static constexpr int kTlsHandshakeMs = 5000;  // connect to finished handshake
    static constexpr int kHeaderMs = 5000;  // a request's headers, whole
    static constexpr int kKeepAliveMs = 2000;  // idle between requests
    static constexpr int kWebSocketIdleMs = 30000;  // a WebSocket without a frame (pinged at each third)
    static constexpr int kMaxHeaderBytes = 8192;  // request line and headers
    static constexpr size_t kMaxFrameBytes = 1024;  // a larger frame closes the WebSocket
    static constexpr int kFrameMs = 5000;  // a frame's payload after its header
    static constexpr long long kMaxBodyBytes = 1024;  // a POST's body; only /u takes one
    static constexpr size_t kPostSessions = 64;
    static constexpr size_t kPostSessionsPerAddress = 8;
    // Pages that reported themselves open (POST /h), for the PC page.
    static constexpr size_t kPages = 64;
    static constexpr size_t kPagesPerAddress = 8;
};

// What a page disconnected from the PC page is told, instead of a reply.
constexpr char kBye[] = "bye pc";
// What a page opened with a token the PC page has since replaced is told:
// its address is dead, so it neither connects again nor waits for Start.
constexpr char kByeToken[] = "bye token";

struct ServerOptions {
    int port = 8443;
    std::string identityPath;  // key and certificate
    std::string token;
    net::Address to;
    // The --to port is checked on this PC only when --to is this PC.
    bool toIsLocal = true;
    uint16_t toPort = phone_keys::kPort;
    // The data channel's UDP port (0: the HTTPS port's number) and the
    // addresses offered for it.
    uint16_t channelPort = 0;
    std::vector<std::string> addresses;
};

struct PhoneStatus {
    uint64_t id = 0;
    bool left = false;
    bool live = false;
    bool websocket = false;
    std::string transport;  // "websocket", "post" or "channel": what carried its last message
    std::string address;
    std::string page;  // its page's id, when the page named it
    int rate = 0;
    double sinceLast = 0.0;  // seconds
    int roundTripMs = -1;  // its page's last round trip to us (-1: not measured)
    int predictMs = -1;  // the prediction its page uses (-1: it has not said)
    // With Phones(now, true) only: what its hand was last sent, and the gaps
    // between its messages over the last seconds.
    phone::State state;
    bool sentAny = false;
    std::vector<float> gaps;
};

class Server {
public:
    Server(const ServerOptions &options, Log *log);
    ~Server();
    // Error text names --port when the port is taken.
    bool Start(std::string *error);
    void Stop();
    // Releases after silence, forgets old POST sessions.
    void Tick(double now);
    std::vector<PhoneStatus> Phones(double now, bool detail = false);
    // What the open pages said of themselves, before Start too.
    std::vector<PageSteps> PageStepsNow(double now) { return m_pages.Snapshot(now); }
    // Ends the phone's session as when it leaves, and tells its page so: it
    // waits for Start rather than connecting again. False: no such phone.
    bool Disconnect(uint64_t id, double now);
    // Pages opened with the old token stop working at once: every session
    // ends (its hand let go, its channel closed) and its page is told why.
    void SetToken(const std::string &token, double now);
    // Whether anyone has opened a connection to the HTTPS port yet.
    bool Reached() const;
    SessionCore &Core() { return m_core; }
    // Looks the --to port up in the system's socket table again (a file read
    // on Linux): at the status display's pace, not every tick.
    void RefreshUdpHeld();
    bool UdpHeld() const { return m_udpHeld.load(); }
    // When the bridge knows the driver cannot be loaded, the page says so.
    void SetDriverMissing(bool missing) { m_driverMissing = missing; }
    // Whether pages can open a data channel, and on which UDP port.
    bool ChannelRunning() const { return m_channel.Running(); }
    uint16_t ChannelPort() const { return m_channel.Port(); }

private:
    static int OnWsConnect(const mg_connection *conn, void *self);
    static void OnWsReady(mg_connection *conn, void *self);
    static int OnWsData(mg_connection *conn, int opcode, char *data, size_t size, void *self);
    static void OnWsClose(const mg_connection *conn, void *self);
    static int OnPost(mg_connection *conn, void *self);
    static int OnPageReport(mg_connection *conn, void *self);
    static int OnManifest(mg_connection *conn, void *self);
    static int OnStatic(mg_connection *conn, void *self);
    static int OnHttpError(mg_connection *conn, int status, const char *message);
    static int OnFrame(mg_connection *conn, unsigned char first, unsigned long long length);

    static std::string GivenToken(const mg_connection *conn);  // its k=, "" without
    // *replaced: it showed a token the PC page has replaced.
    bool Authorised(const mg_connection *conn, const char *what, bool *replaced = nullptr);
    bool OriginAllowed(const mg_connection *conn, const char *what);
    std::shared_ptr<Session> PostSession(const std::string &id, const std::string &address, const std::string &token,
                                         double now);
    // Under m_mutex: a session made after its request's token was replaced
    // ends before its first message. True: it was.
    bool EndIfTokenReplaced(Session &session, const std::string &token, double now);
    std::string Reply(Session &session, double now);
    std::string Token();
    std::string ChannelAnswer(Session &session, const char *data, size_t size, double now);
    void StartChannel();
    void EndSession(Session &session, double now);

    ServerOptions m_options;
    Log *m_log;
    SessionCore m_core;
    ChannelAgent m_channel;
    mg_context *m_ctx = nullptr;
    std::atomic<bool> m_udpHeld{false};
    std::atomic<bool> m_driverMissing{false};
    std::mutex m_tokenMutex;  // taken inside m_mutex, never around it
    std::string m_token;
    std::vector<std::string> m_oldTokens;  // the last few replaced, so that their pages learn why
    std::atomic<uint64_t> m_nextId{1};
    std::mutex m_mutex;  // the two registries
    std::vector<std::shared_ptr<Session>> m_sockets;
    std::map<std::string, std::shared_ptr<Session>> m_posts;
    Pages m_pages{m_log, Limits::kPages, Limits::kPagesPerAddress};
};

}  // namespace bridge
