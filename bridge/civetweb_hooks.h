/* What the bridge learns from inside civetweb: failed TLS handshakes and the
 * lines civetweb would print to stderr, passed on to the bridge's rate-limited
 * log instead. Both C and C++ include this. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* key: the cause (a short fixed text); line: what to log. Set before civetweb
 * starts; when unset, lines go to stderr. */
typedef void (*zolvik_civetweb_report_fn)(const char *key, const char *line);
extern zolvik_civetweb_report_fn zolvik_civetweb_report;

/* A TLS handshake must be done within this many milliseconds of its start. */
extern int zolvik_tls_handshake_ms;

/* Asked with the peer's address before each TLS handshake; the connection is
 * refused when it answers 0. Every call counts one connection, which the
 * bridge's connection_close callback gives back: a handshake that fails
 * (refused or not) is told first, on the same thread, because civetweb then
 * closes a connection whose address its own calls no longer show. */
typedef int (*zolvik_civetweb_admit_fn)(const char *address);
typedef void (*zolvik_civetweb_failed_fn)(const char *address);
extern zolvik_civetweb_admit_fn zolvik_civetweb_admit;
extern zolvik_civetweb_failed_fn zolvik_civetweb_failed;

#ifdef __cplusplus
}
#endif
