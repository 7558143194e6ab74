/* civetweb's TLS accept with mbedTLS loops on mbedtls_ssl_handshake() over a
 * non-blocking socket with no deadline: a peer that connects and sends
 * nothing, or half a ClientHello, keeps a worker thread spinning a core for
 * ever. civetweb.c is compiled with mbedtls_ssl_handshake renamed to this,
 * which waits for the socket instead of spinning and gives up after
 * zolvik_tls_handshake_ms. Its TLS configuration also takes session tickets
 * from here. */
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_ticket.h>
#include <stdio.h>
#include <time.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#define zolvik_poll WSAPoll
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#define zolvik_poll poll
#endif

#include "civetweb_hooks.h"

int zolvik_tls_handshake_ms = 5000;
zolvik_civetweb_cert_refused_fn zolvik_civetweb_cert_refused = NULL;
int zolvik_tls_ticket_seconds = 600;
zolvik_civetweb_admit_fn zolvik_civetweb_admit = NULL;
zolvik_civetweb_failed_fn zolvik_civetweb_failed = NULL;
zolvik_civetweb_gate_fn zolvik_civetweb_gate = NULL;
zolvik_ws_frame_fn zolvik_ws_frame = NULL;
int zolvik_ws_frame_ms = 5000;

static double NowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static void PeerAddress(int fd, char *address, size_t size) {
    struct sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    snprintf(address, size, "?");
    if (getpeername(fd, (struct sockaddr *)&peer, &length) != 0)
        return;
    if (peer.ss_family == AF_INET)
        inet_ntop(AF_INET, &((struct sockaddr_in *)&peer)->sin_addr, address, size);
    else if (peer.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&peer)->sin6_addr, address, size);
}

static void Report(const char *address, const char *key, const char *why, int code) {
    char line[160];
    if (!zolvik_civetweb_report)
        return;
    if (code)
        snprintf(line, sizeof(line), "refused a connection from %s: %s (mbedTLS -0x%04x)", address, why, -code);
    else
        snprintf(line, sizeof(line), "refused a connection from %s: %s", address, why);
    zolvik_civetweb_report(key, line);
}

/* The alerts a browser ends the handshake with when it does not (yet) trust
 * the certificate: Chromium sends certificate_unknown until the user goes
 * past its warning. */
static int RefusesCertificate(int alert) {
    switch (alert) {
        case MBEDTLS_SSL_ALERT_MSG_BAD_CERT:
        case MBEDTLS_SSL_ALERT_MSG_UNSUPPORTED_CERT:
        case MBEDTLS_SSL_ALERT_MSG_CERT_UNKNOWN:
        case MBEDTLS_SSL_ALERT_MSG_UNKNOWN_CA:
            return 1;
        default:
            return 0;
    }
}

/* The fatal alert the peer ended the handshake with, or -1. */
static int FatalAlert(const mbedtls_ssl_context *ssl, int rc) {
    if (rc != MBEDTLS_ERR_SSL_FATAL_ALERT_MESSAGE || ssl->in_msgtype != MBEDTLS_SSL_MSG_ALERT || ssl->in_msglen != 2)
        return -1;
    return ssl->in_msg[1];
}

static int Handshake(mbedtls_ssl_context *ssl, int fd, const char *address) {
    const double deadline = NowMs() + zolvik_tls_handshake_ms;
    /* Before any work, so one address cannot take every worker. */
    const int admitted = zolvik_civetweb_admit ? zolvik_civetweb_admit(address) : 2;
    if (!admitted) {
        Report(address, "per-address", "too many connections from one address", 0);
        return MBEDTLS_ERR_SSL_INTERNAL_ERROR;
    }
    const int gated = admitted == 1 && zolvik_civetweb_gate;
    for (;;) {
        if (gated && !zolvik_civetweb_gate(1, (int)(deadline - NowMs()))) {
            Report(address, "tls-timeout", "TLS handshake not done in time", 0);
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        const int rc = mbedtls_ssl_handshake(ssl);
        if (gated)
            zolvik_civetweb_gate(0, 0);
        if (rc == 0)
            return 0;
        if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE) {
            const int alert = FatalAlert(ssl, rc);
            if (alert >= 0 && RefusesCertificate(alert) && zolvik_civetweb_cert_refused) {
                zolvik_civetweb_cert_refused(address, alert);
            } else if (alert >= 0) {
                char why[64];
                snprintf(why, sizeof(why), "the client ended the TLS handshake (alert %d)", alert);
                Report(address, "tls-alert", why, 0);
            } else if (rc != MBEDTLS_ERR_NET_CONN_RESET && rc != MBEDTLS_ERR_SSL_CONN_EOF) {
                /* A peer that closed before finishing is no refusal. */
                Report(address, "tls-failed", "TLS handshake failed (not TLS, or a bad record)", rc);
            }
            return rc;
        }
        const double left = deadline - NowMs();
        if (left <= 0) {
            Report(address, "tls-timeout", "TLS handshake not done in time", 0);
            return MBEDTLS_ERR_SSL_TIMEOUT;
        }
        struct pollfd p;
        p.fd = fd;
        p.events = rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT;
        p.revents = 0;
        /* In slices, so a stopping server waits at most this long. */
        zolvik_poll(&p, 1, left < 200 ? (int)left + 1 : 200);
    }
}

int zolvik_tls_handshake(mbedtls_ssl_context *ssl) {
    const int fd = *(const int *)ssl->p_bio; /* civetweb's bio is the socket */
    char address[64];
    PeerAddress(fd, address, sizeof(address));
    const int rc = Handshake(ssl, fd, address);
    if (rc != 0 && zolvik_civetweb_admit && zolvik_civetweb_failed)
        zolvik_civetweb_failed(address);
    return rc;
}

/* Tickets (RFC 5077) rather than a session cache: the bridge keeps nothing
 * per client. Their key is random, in memory only, and replaced every
 * zolvik_tls_ticket_seconds (the one before still opens tickets for as long
 * again); a ticket is taken for that long after its session's full
 * handshake, then the browser makes a new one. */
int zolvik_tls_tickets(struct mbedtls_ssl_config *conf, struct mbedtls_ssl_ticket_context *tickets,
                       int (*f_rng)(void *, unsigned char *, size_t), void *p_rng) {
    const int rc = mbedtls_ssl_ticket_setup(tickets, f_rng, p_rng, MBEDTLS_CIPHER_AES_256_GCM,
                                            (uint32_t)zolvik_tls_ticket_seconds);
    if (rc != 0)
        return rc;
    mbedtls_ssl_conf_session_tickets_cb(conf, mbedtls_ssl_ticket_write, mbedtls_ssl_ticket_parse, tickets);
    return 0;
}
