/* The lock type mbedTLS uses on Windows: room for an SRWLOCK (one pointer),
 * without pulling <windows.h> into every file that includes mbedTLS. */
#pragma once

typedef struct mbedtls_threading_mutex_t {
    void *lock;
    char is_valid;
} mbedtls_threading_mutex_t;
