/* civetweb writes a few lines straight to stderr; the one for a peer that
 * closed its TLS session in the proper way (every browser tab does) is noise
 * on the bridge's console, and the others go to the bridge's log, where they
 * are rate-limited. civetweb.c is compiled with fprintf renamed to this. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "civetweb_hooks.h"

zolvik_civetweb_report_fn zolvik_civetweb_report = NULL;

#undef fprintf
int zolvik_civetweb_fprintf(FILE *stream, const char *format, ...) {
    va_list args;
    char line[256];
    va_start(args, format);
    if (strcmp(format, "SSL read failed, error %d\n") == 0) {
        const int code = va_arg(args, int);
        va_end(args);
        if (code == -0x7880)
            return 0;
        snprintf(line, sizeof(line), "TLS read failed: mbedTLS -0x%04x", -code);
    } else {
        vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        line[strcspn(line, "\n")] = '\0';
    }
    if (stream == stderr && zolvik_civetweb_report) {
        /* The format names the cause; the arguments only its details. */
        zolvik_civetweb_report(format, line);
        return 0;
    }
    return fprintf(stream, "%s\n", line);
}
