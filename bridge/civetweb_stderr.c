/* civetweb writes a few lines straight to stderr; the one for a peer that
 * closed its TLS session in the proper way (every browser tab does) is noise
 * on the bridge's console. civetweb.c is compiled with fprintf renamed to this. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#undef fprintf
int zolvik_civetweb_fprintf(FILE *stream, const char *format, ...) {
    va_list args;
    int n;
    va_start(args, format);
    if (strcmp(format, "SSL read failed, error %d\n") == 0) {
        const int code = va_arg(args, int);
        va_end(args);
        return code == -0x7880 ? 0 : fprintf(stream, "TLS read failed: mbedTLS -0x%04x\n", -code);
    }
    n = vfprintf(stream, format, args);
    va_end(args);
    return n;
}
