/* What the bridge learns from inside civetweb (failed TLS handshakes, each
 * WebSocket frame's header, the lines civetweb would print to stderr, passed
 * on to the bridge's rate-limited log instead) and what it asks of it
 * (closing a connection after a refusal, resuming TLS sessions);
 * civetweb.patch adds the hooks.
 * Both C and C++ include this. */
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* key: the cause (a short fixed text); line: what to log. Set before civetweb
 * starts; when unset, lines go to stderr. */
typedef void (*zolvik_civetweb_report_fn)(const char *key, const char *line);
extern zolvik_civetweb_report_fn zolvik_civetweb_report;

/* A TLS handshake must be done within this many milliseconds of its start. */
extern int zolvik_tls_handshake_ms;

/* A browser that refused the certificate (a fatal alert naming it, such as
 * certificate_unknown: the user has not gone past the warning yet). alert is
 * the TLS alert's number. When unset, it is reported as a failed handshake. */
typedef void (*zolvik_civetweb_cert_refused_fn)(const char *address, int alert);
extern zolvik_civetweb_cert_refused_fn zolvik_civetweb_cert_refused;

/* Session tickets for civetweb's TLS configuration: set up TICKETS (its key
 * drawn from f_rng, replaced every zolvik_tls_ticket_seconds) and let CONF
 * issue and take them. 0 on success. */
struct mbedtls_ssl_config;
struct mbedtls_ssl_ticket_context;
extern int zolvik_tls_ticket_seconds;
int zolvik_tls_tickets(struct mbedtls_ssl_config *conf, struct mbedtls_ssl_ticket_context *tickets,
                       int (*f_rng)(void *, unsigned char *, size_t), void *p_rng);

/* Asked with the peer's address before each TLS handshake; the connection is
 * refused when it answers 0, and its handshake's work is gated (below) when it
 * answers 1 rather than 2. Every call counts one connection, which the
 * bridge's connection_close callback gives back: a handshake that fails
 * (refused or not) is told first, on the same thread, because civetweb then
 * closes a connection whose address its own calls no longer show. */
typedef int (*zolvik_civetweb_admit_fn)(const char *address);
/* Around each step of a gated handshake: enter (1) waits at most waitMs for
 * a turn and answers 0 when none came; leave (0) gives the turn back. A
 * flood's handshakes then take a bounded share of the processors, and a
 * phone's messages keep their pace. */
typedef int (*zolvik_civetweb_gate_fn)(int enter, int waitMs);
extern zolvik_civetweb_gate_fn zolvik_civetweb_gate;
typedef void (*zolvik_civetweb_failed_fn)(const char *address);
extern zolvik_civetweb_admit_fn zolvik_civetweb_admit;
extern zolvik_civetweb_failed_fn zolvik_civetweb_failed;

/* Shown each WebSocket frame's first byte (FIN and opcode) and payload
 * length before civetweb reads the payload. */
enum { ZOLVIK_FRAME_CLOSE = 0, ZOLVIK_FRAME_HANDLE = 1, ZOLVIK_FRAME_DROP = 2 };
struct mg_connection;
typedef int (*zolvik_ws_frame_fn)(struct mg_connection *conn, unsigned char first, unsigned long long length);
extern zolvik_ws_frame_fn zolvik_ws_frame;
/* A frame's payload must arrive within this many milliseconds of its header. */
extern int zolvik_ws_frame_ms;

/* Ends the connection once the handler's reply is sent. */
void zolvik_close_after_reply(struct mg_connection *conn);

#ifdef __cplusplus
}
#endif
