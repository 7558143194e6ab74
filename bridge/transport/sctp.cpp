/*
 * Carries one data channel over usrsctp, which runs without threads of its own: it acts when Input
 * hands it a packet, when Send or Start is called, and when HandleTimers passes time on. Startup
 * has to come first, then Start for each association. Packets that usrsctp produces leave through
 * OnOutput, and what it receives arrives in OnReceive, which sorts it into notifications, channel
 * openings and text. Two flags steer the rest: m_up lets Send work once the association stands,
 * and m_closed silences both directions after the end.
 */
#include "transport/sctp.h"

#include <usrsctp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif

namespace sctp {

namespace {

// Payload protocol identifiers of WebRTC's data channels.
constexpr uint32_t kPpidControl = 50;
constexpr uint32_t kPpidText = 51;
constexpr uint32_t kPpidTextEmpty = 56;
// The in-band channel opening's messages.
constexpr uint8_t kChannelOpen = 0x03;
constexpr uint8_t kChannelAck = 0x02;

// The moment up to which usrsctp's clock has been advanced. It is one value for the process,
// without a lock, shared by all associations.
std::chrono::steady_clock::time_point g_lastTimers;

}  // namespace

bool Startup() {
    static bool started = false;
    if (started)
        return true;
    // Port 0: no UDP encapsulation of usrsctp's own; DTLS carries the packets.
    usrsctp_init_nothreads(0, Association::OnOutput, nullptr);
    // OnOutput ignores the tos value it is given, so congestion marks in an IP header would not
    // get across.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // A phone's first message should not wait for a delayed acknowledgement.
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    g_lastTimers = std::chrono::steady_clock::now();
    started = true;
    return true;
}

// Moves the clock on by the whole milliseconds handed over, not to now, so the fraction is kept
// for the next call. After 2.7 ms usrsctp is told 2 and 0.7 ms stays pending; otherwise frequent
// calls would make its timers run slow.
void HandleTimers() {
    const auto now = std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - g_lastTimers).count();
    if (ms <= 0)
        return;
    g_lastTimers += std::chrono::milliseconds(ms);
    usrsctp_handle_timers(static_cast<uint32_t>(ms));
}

// Closing comes before deregistering because usrsctp_close may still send the abort through
// OnOutput, with this object as the address. Unless the association was already closed, that
// packet reaches m_events, which must therefore outlive the association.
Association::~Association() {
    if (m_socket) {
        // An abort, not a shutdown: nothing of ours is worth resending.
        struct linger off = {1, 0};
        usrsctp_setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
        usrsctp_close(m_socket);
    }
    if (m_registered)
        usrsctp_deregister_address(this);
}

// A true result means the handshake is under way, not finished: m_up turns true later, in
// Notification. After a false one the destructor releases whatever was already made, since
// m_registered and m_socket are set as soon as each exists.
bool Association::Start() {
    usrsctp_register_address(this);
    m_registered = true;
    m_socket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, OnReceive, nullptr, 0, this);
    if (!m_socket)
        return false;
    // Must precede the connect below, which would otherwise wait for an answer that this same
    // thread has to feed in through Input.
    usrsctp_set_non_blocking(m_socket, 1);
    const int on = 1;
    // Without this usrsctp leaves the rcvinfo passed to OnReceive unfilled, and the stream and
    // payload identifier there could not be relied on.
    usrsctp_setsockopt(m_socket, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof(on));
    usrsctp_setsockopt(m_socket, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof(on));
    // Data channels are closed by resetting their stream, so resets have to be allowed here for
    // Notification to learn of one.
    struct sctp_assoc_value reset = {};
    reset.assoc_id = SCTP_ALL_ASSOC;
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    usrsctp_setsockopt(m_socket, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof(reset));
    // Notifications are off until asked for: the first kind drives m_up and the end of the
    // association, the second the end of the channel.
    const uint16_t events[] = {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT};
    for (uint16_t type : events) {
        struct sctp_event e = {};
        e.se_assoc_id = SCTP_ALL_ASSOC;
        e.se_type = type;
        e.se_on = 1;
        usrsctp_setsockopt(m_socket, IPPROTO_SCTP, SCTP_EVENT, &e, sizeof(e));
    }
    struct sockaddr_conn address = {};
    address.sconn_family = AF_CONN;
    address.sconn_port = htons(kPort);
    // In AF_CONN an address is a plain pointer. The same one serves as local and remote end, as
    // the key Input passes in, and as the self that OnOutput gets back.
    address.sconn_addr = this;
    if (usrsctp_bind(m_socket, reinterpret_cast<struct sockaddr *>(&address), sizeof(address)) != 0)
        return false;
    const int rc = usrsctp_connect(m_socket, reinterpret_cast<struct sockaddr *>(&address), sizeof(address));
    // On a non-blocking socket EINPROGRESS is the normal outcome.
    return rc == 0 || errno == EINPROGRESS;
}

int Association::OnOutput(void *self, void *buffer, size_t length, uint8_t, uint8_t) {
    Association *a = static_cast<Association *>(self);
    if (!a->m_closed)
        a->m_events->Lower(static_cast<const uint8_t *>(buffer), length);
    return 0;
}

void Association::Input(const uint8_t *data, size_t size) {
    if (!m_closed)
        usrsctp_conninput(this, data, size, 0);
}

int Association::OnReceive(struct socket *, union sctp_sockstore, void *data, size_t size, struct sctp_rcvinfo info,
                           int flags, void *self) {
    Association *a = static_cast<Association *>(self);
    // Null data is how usrsctp reports the end of the association; there is no buffer to free on
    // this path.
    if (!data) {
        a->Close("the page's side ended the association");
        return 1;
    }
    // Payload identifiers other than the three below, binary messages among them, are dropped, as
    // is text on a stream that is not the channel's. The buffer is freed in each case, also after
    // the close.
    if (!a->m_closed) {
        const uint32_t ppid = ntohl(info.rcv_ppid);
        if (flags & MSG_NOTIFICATION)
            a->Notification(data, size);
        else if (ppid == kPpidControl)
            a->ControlMessage(static_cast<const uint8_t *>(data), size, info.rcv_sid);
        else if (ppid == kPpidText && info.rcv_sid == a->m_stream)
            a->m_events->Message(static_cast<const char *>(data), size);
        else if (ppid == kPpidTextEmpty && info.rcv_sid == a->m_stream)
            a->m_events->Message("", 0);
    }
    std::free(data);  // usrsctp's to allocate, ours to free
    return 1;
}

void Association::Notification(const void *data, size_t size) {
    union sctp_notification n;
    if (size < sizeof(n.sn_header))
        return;
    // Notifications differ in length and may be shorter than the union, so no more than size bytes
    // are copied, and the fields of a kind are read only after size is checked against its struct.
    std::memcpy(&n, data, size < sizeof(n) ? size : sizeof(n));
    if (n.sn_header.sn_type == SCTP_ASSOC_CHANGE && size >= sizeof(n.sn_assoc_change)) {
        switch (n.sn_assoc_change.sac_state) {
            case SCTP_COMM_UP:
                m_up = true;
                break;
            case SCTP_COMM_LOST:
            case SCTP_SHUTDOWN_COMP:
            case SCTP_CANT_STR_ASSOC:
                Close("the association ended");
                break;
            default:
                break;
        }
    } else if (n.sn_header.sn_type == SCTP_STREAM_RESET_EVENT) {
        // The page closed its channel: the stream it sends on was reset.
        const size_t count = (size - sizeof(struct sctp_stream_reset_event)) / sizeof(uint16_t);
        const auto *event = static_cast<const struct sctp_stream_reset_event *>(data);
        // Incoming is the page's sending side. A reset of our own outgoing stream is not the page
        // closing its channel.
        if (!(event->strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN))
            return;
        // An empty stream list means that all streams were reset, the channel's included.
        if (count == 0) {
            Close("the page closed the channel");
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            uint16_t stream;
            std::memcpy(
                &stream,
                reinterpret_cast<const uint8_t *>(data) + sizeof(struct sctp_stream_reset_event) + i * sizeof(uint16_t),
                sizeof(stream));
            if (stream == m_stream) {
                Close("the page closed the channel");
                return;
            }
        }
    }
}

// A channel the page opened in band: acknowledged, and from then the one.
void Association::ControlMessage(const uint8_t *data, size_t size, uint16_t stream) {
    if (size < 1 || data[0] != kChannelOpen)
        return;
    // Set before the acknowledgement, so text that follows on this stream is accepted and Send
    // uses it. A later opening on another stream takes its place.
    m_stream = stream;
    const uint8_t ack = kChannelAck;
    struct sctp_sndinfo info = {};
    info.snd_sid = stream;
    info.snd_ppid = htonl(kPpidControl);
    // Sent with no flags and no partial reliability, so the acknowledgement is ordered and
    // retransmitted if lost, unlike the text from Send.
    usrsctp_sendv(m_socket, &ack, 1, nullptr, 0, &info, sizeof(info), SCTP_SENDV_SNDINFO, 0);
}

// True means usrsctp took the message, not that it arrived. False also covers a full send buffer,
// as the socket does not block.
bool Association::Send(const std::string &text) {
    if (!m_up || m_closed)
        return false;
    struct sctp_sendv_spa spa = {};
    // Both parts of spa count only when flagged valid; without the second flag the retransmission
    // limit below would be ignored.
    spa.sendv_flags = SCTP_SEND_SNDINFO_VALID | SCTP_SEND_PRINFO_VALID;
    spa.sendv_sndinfo.snd_sid = m_stream;
    spa.sendv_sndinfo.snd_flags = SCTP_UNORDERED;
    spa.sendv_sndinfo.snd_ppid = htonl(text.empty() ? kPpidTextEmpty : kPpidText);
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    // Under the RTX policy this is the number of retransmissions: 0 means one attempt.
    spa.sendv_prinfo.pr_value = 0;
    // SCTP cannot carry a message of no bytes, so an empty text goes as one filler byte under its
    // own identifier, and OnReceive turns that back into an empty message.
    const char empty = 0;
    return usrsctp_sendv(m_socket, text.empty() ? &empty : text.data(), text.empty() ? 1 : text.size(), nullptr, 0,
                         &spa, sizeof(spa), SCTP_SENDV_SPA, 0) >= 0;
}

// Reports the end once, whichever cause comes first. The flag is set before the callback, so a
// nested call returns at once and Send already fails. The socket stays open until the destructor.
void Association::Close(const char *why) {
    if (m_closed)
        return;
    m_closed = true;
    m_up = false;
    m_events->Closed(why);
}

}  // namespace sctp
