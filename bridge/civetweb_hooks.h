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

#ifdef __cplusplus
}
#endif
