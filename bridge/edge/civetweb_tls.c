/* civetweb's TLS accept with mbedTLS loops on mbedtls_ssl_handshake() over a
 * non-blocking socket with no deadline: a peer that connects and sends
 * nothing, or half a ClientHello, keeps a worker thread spinning a core for
 * ever. civetweb.c is compiled with mbedtls_ssl_handshake renamed to this,
 * which waits for the socket instead of spinning and gives up after
 * zolvik_tls_handshake_ms. */
#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>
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
            /* A peer that closed before finishing is no refusal. */
            if (rc != MBEDTLS_ERR_NET_CONN_RESET && rc != MBEDTLS_ERR_SSL_CONN_EOF)
                Report(address, "tls-failed", "TLS handshake failed (not TLS, or a bad record)", rc);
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
