// net.h - the one signal-safe wait, receiving and sending on the stream socket (plain or TLS),
// connecting to a host
#ifndef KESTRUNE_NET_H
#define KESTRUNE_NET_H

#include "types.h"

#include <sys/types.h>

//==== Shared state ====
extern int socket_handle;  // stream socket, -1 before open_connection creates it
extern BOOL server_closed; // the connection ended with the server's orderly close; receive
extern BOOL stalled;       // the connection stalled; receive reported it

//==== Waiting for the network ====
void block_stop_signals();
BOOL wait_for(int fd, short events, int limit_ms);
ssize_t receive(void *data, size_t length, size_t low_water = 1);
ssize_t receive_arrived(void *data, size_t length);
BOOL send_whole(const void *data, size_t length);

//==== Connection ====
BOOL open_connection(const char *host, int port);
BOOL secure_connection(const char *host);
void drop_connection();

#endif
