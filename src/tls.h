// tls.h - TLS with OpenSSL over the stream socket: one verifying client context, a session per
// connection, and the steps that never wait, for net's one signal-safe wait to drive
#ifndef KESTRUNE_TLS_H
#define KESTRUNE_TLS_H

#include "types.h"

#include <cstddef>

#include <sys/types.h>

//==== Session ====
BOOL tls_begin(int fd, const char *host);
BOOL tls_active();
BOOL tls_session_failed();
void tls_end();

//==== Steps that never wait ====
int tls_handshake(const char *host);
ssize_t tls_read(void *data, size_t length, short *wanted);
ssize_t tls_write(const void *data, size_t length, short *wanted);
size_t tls_pending();

#endif
