// SCTP over DTLS with usrsctp in its AF_CONN mode: the association's packets
// go out through Lower, and one data channel's messages come in. All of it on
// one thread, the one that calls Startup and HandleTimers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <usrsctp.h>

namespace sctp {

// Once per process; false when usrsctp cannot start.
bool Startup();
// Runs usrsctp's timers for the time since the last call.
void HandleTimers();

// Both ends use the port WebRTC's SDP names by default.
constexpr uint16_t kPort = 5000;

class Association {
public:
    class Events {
    public:
        virtual ~Events() = default;
        virtual void Lower(const uint8_t *data, size_t size) = 0;  // a packet for DTLS
        virtual void Message(const char *text, size_t size) = 0;  // a text message on the channel
        virtual void Closed(const char *why) = 0;  // the association or the channel ended
    };

    explicit Association(Events *events) : m_events(events) {}
    ~Association();
    Association(const Association &) = delete;
    Association &operator=(const Association &) = delete;

    // Opens towards the page (simultaneous open, as WebRTC does).
    bool Start();
    // A packet DTLS decrypted.
    void Input(const uint8_t *data, size_t size);
    // A text message on the channel: unordered, never retransmitted.
    bool Send(const std::string &text);
    bool Up() const { return m_up; }

    // usrsctp's callbacks.
    static int OnOutput(void *self, void *buffer, size_t length, uint8_t tos, uint8_t setDf);
    static int OnReceive(struct socket *sock, union sctp_sockstore addr, void *data, size_t size,
                         struct sctp_rcvinfo info, int flags, void *self);

private:
    void Notification(const void *data, size_t size);
    void ControlMessage(const uint8_t *data, size_t size, uint16_t stream);
    void Close(const char *why);

    Events *m_events;
    struct socket *m_socket = nullptr;
    bool m_up = false;
    bool m_closed = false;
    bool m_registered = false;
    uint16_t m_stream = 0;  // the channel's: negotiated as 0, or the one the page opened
};

}  // namespace sctp
