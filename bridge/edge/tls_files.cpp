// civetweb loads the bridge's key and certificate by file name through
// mbedTLS, whose file functions are the C library's: on Windows those take the
// name in the system's code page, so a state folder under a user name outside
// it could not be read. civetweb.c is compiled with the two calls renamed to
// these, which read the file by its UTF-8 name and parse it from memory.
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_crt.h>

#include <cstring>
#include <string>

#include "files.h"

namespace {

bool ReadPem(const char *path, std::string *pem) { return path && files::Read(path, pem); }

}  // namespace

extern "C" int zolvik_pk_parse_keyfile(mbedtls_pk_context *ctx, const char *path, const char *password) {
    std::string pem;
    if (!ReadPem(path, &pem))
        return MBEDTLS_ERR_PK_FILE_IO_ERROR;
    const int rc =
        mbedtls_pk_parse_key(ctx, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1,
                             reinterpret_cast<const unsigned char *>(password), password ? std::strlen(password) : 0);
    mbedtls_platform_zeroize(&pem[0], pem.size());
    return rc;
}

extern "C" int zolvik_x509_crt_parse_file(mbedtls_x509_crt *chain, const char *path) {
    std::string pem;
    if (!ReadPem(path, &pem))
        return MBEDTLS_ERR_X509_FILE_IO_ERROR;
    return mbedtls_x509_crt_parse(chain, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1);
}
