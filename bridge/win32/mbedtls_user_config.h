/* mbedTLS as the Windows build compiles it: thread-safe like Debian's build
 * (civetweb's workers share one random generator), with Windows' own locks:
 * civetweb brings its own pthread stand-ins, which winpthreads' header would
 * clash with. platform_win32.cpp installs the locks at start. */
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_ALT
