// floor_reader.c - the benchmark's floor: the least a client can do to save an ICY stream

// It sends kestrune's request and writes every byte it receives (header and metadata included)
// to one file, gathering 1 MiB before each write. Nothing is parsed, so its CPU time and system
// calls are what the kernel's copies cost; a recorder cannot do less per byte.
//
// Usage: floor_reader HOST-IPV4 PORT FILE. Exits 0 when the server closes the stream, 1 on any
// failure (reported on standard error).

#define _POSIX_C_SOURCE 200809L // O_CLOEXEC, SOCK_CLOEXEC with -std=c11
#define _DEFAULT_SOURCE

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { CHUNK_SIZE = 1 << 20 }; // bytes gathered before each write to the file

static const char request_header[] = "GET / HTTP/1.0\r\nIcy-MetaData:1\r\n\r\n";

static char chunk[CHUNK_SIZE]; // received bytes not yet written; filled by main

// write_all: write length bytes at data to fd, going on after short writes. Returns 0, or -1
// with errno.
static int write_all(int fd, const char *data, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return -1;
        data += written;
        length -= (size_t)written;
    }
    return 0;
}

// connect_to: a TCP connection to address:port (dotted IPv4). Returns the socket, or -1 after
// reporting.
static int connect_to(const char *address, const char *port_text)
{
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    char *end = NULL;
    long port = strtol(port_text, &end, 10);
    if (end == port_text || *end != '\0' || port <= 0 || port > 65535 ||
        inet_pton(AF_INET, address, &peer.sin_addr) != 1) {
        fprintf(stderr, "floor_reader: bad address %s:%s\n", address, port_text);
        return -1;
    }
    peer.sin_port = htons((uint16_t)port);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (struct sockaddr *)&peer, sizeof peer) != 0) {
        fprintf(stderr, "floor_reader: connect: %s\n", strerror(errno));
        return -1;
    }
    return fd;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: floor_reader HOST-IPV4 PORT FILE\n");
        return 2;
    }
    int sock = connect_to(argv[1], argv[2]);
    if (sock < 0) return 1;
    if (write_all(sock, request_header, sizeof request_header - 1) != 0) {
        fprintf(stderr, "floor_reader: send: %s\n", strerror(errno));
        return 1;
    }
    int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        fprintf(stderr, "floor_reader: %s: %s\n", argv[3], strerror(errno));
        return 1;
    }

    size_t held = 0;
    for (;;) {
        ssize_t got = recv(sock, chunk + held, sizeof chunk - held, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            fprintf(stderr, "floor_reader: recv: %s\n", strerror(errno));
            return 1;
        }
        held += (size_t)got;
        if (held == sizeof chunk || (got == 0 && held > 0)) {
            if (write_all(out, chunk, held) != 0) {
                fprintf(stderr, "floor_reader: write: %s\n", strerror(errno));
                return 1;
            }
            held = 0;
        }
        if (got == 0) break;
    }
    (void)close(sock);
    return close(out) == 0 ? 0 : 1;
}
