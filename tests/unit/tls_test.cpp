// tls_test.cpp - net's receive on a TLS session, against a server in a thread of the test on a
// socket pair: the stream read whole in pieces smaller than a record, and each way a session
// can end: close_notify, a bare close without it, a record cut by the close, a record that does
// not decrypt, a reset socket; a session that fails while a stream is opened, reported once;
// and a request's send, plain or TLS, cut short by a signal while it waits for room

#include "capture.h"
#include "certificates.h"
#include "reset_state.h"
#include "testkit.h"

#include "http.h"
#include "net.h"
#include "tls.h"
#include "url.h"
#include "wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

// How the server ends its side once the stream is sent.
enum server_end {
    SAYS_CLOSE_NOTIFY,  // SSL_shutdown, then the socket closed
    JUST_CLOSES,        // the socket closed with no close_notify
    SENDS_A_BAD_RECORD, // an application-data record of 32 bytes that no key decrypts
    CUTS_A_RECORD,      // the header of a 32-byte record and 10 of its bytes, then the close
    RESETS              // the socket closed with the client's request unread: on a socket
                        // pair, the client's next read past the stream fails ECONNRESET
};

// read_request: take a request header from the session, up to its blank line. Returns false
// when the session ends first.
static bool read_request(SSL *session)
{
    std::string request;
    char piece[512];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const int got = SSL_read(session, piece, (int)sizeof piece);
        if (got <= 0) return false;
        request.append(piece, (size_t)got);
    }
    return true;
}

// accepted_session: the server's session on the blocking socket fd, with the certificate of
// loopback.pem in pki, its handshake done; nullptr when it failed. *context is the session's
// context, for the caller to free with it.
static SSL *accepted_session(int fd, const std::string &pki, SSL_CTX **context)
{
    *context = SSL_CTX_new(TLS_server_method());
    SSL *session = nullptr;
    if (*context != nullptr &&
        SSL_CTX_use_certificate_chain_file(*context, (pki + "/loopback.pem").c_str()) == 1 &&
        SSL_CTX_use_PrivateKey_file(*context, (pki + "/loopback.key").c_str(), SSL_FILETYPE_PEM) ==
            1)
        session = SSL_new(*context);
    if (session != nullptr && SSL_set_fd(session, fd) == 1 && SSL_accept(session) == 1)
        return session;
    SSL_free(session);
    return nullptr;
}

// wait_for_request: wait at most 10 s until bytes from the client are on fd, unread.
static void wait_for_request(int fd)
{
    pollfd waiting = {fd, POLLIN, 0};
    (void)poll(&waiting, 1, 10000);
}

// end_session: what the server sends after the stream to end it `how`.
static void end_session(SSL *session, int fd, server_end how)
{
    const std::string bad_record = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'x');
    if (how == SAYS_CLOSE_NOTIFY) (void)SSL_shutdown(session);
    if (how == SENDS_A_BAD_RECORD) (void)!write(fd, bad_record.data(), bad_record.size());
    if (how == CUTS_A_RECORD) (void)!write(fd, bad_record.data(), 5 + 10);
    if (how == RESETS) wait_for_request(fd);
}

// serve: the server of one session on the blocking socket fd, with the certificate of
// loopback.pem in pki: the handshake, the client's request header when answers_a_request (and
// the end is not RESETS, which leaves it unread), `stream` in one write (records of at most
// 16 KiB), the end `how`, and the socket closed.
static void serve(int fd, const std::string &pki, const std::string &stream, server_end how,
                  bool answers_a_request)
{
    SSL_CTX *context = nullptr;
    SSL *session = accepted_session(fd, pki, &context);
    if (session != nullptr && (!answers_a_request || how == RESETS || read_request(session)) &&
        SSL_write(session, stream.data(), (int)stream.size()) == (int)stream.size())
        end_session(session, fd, how);
    SSL_free(session);
    SSL_CTX_free(context);
    (void)close(fd);
}

struct session_end_row {
    const char *name;
    server_end how;
    ssize_t last;               // what the last receive returned: 0 at the end of the stream
    int error;                  // errno after it: 0 at the end of the stream, as for TCP
    connection_end_kind_t kind; // the end noted
    bool reported;              // the end has been said: by tls, for a failed session alone
    std::string err;            // the whole of standard error
};

static const std::vector<session_end_row> session_end_rows = {
    {"close_notify", SAYS_CLOSE_NOTIFY, 0, 0, CONNECTION_CLOSED, false, ""},
    // A station that drops its socket without close_notify has ended its stream all the same.
    {"bare_close", JUST_CLOSES, 0, 0, CONNECTION_CLOSED, false, ""},
    // A record the close cuts short is no failure of the session: the stream ended there, as
    // a plain stream ends where its server closes.
    {"record_cut_by_the_close", CUTS_A_RECORD, 0, 0, CONNECTION_CLOSED, false, ""},
    // A failed session is reported once, with OpenSSL's reason; receive then fails with EPROTO.
    {"bad_record", SENDS_A_BAD_RECORD, -1, EPROTO, CONNECTION_TLS_FAILED, true,
     "TLS read failed: decryption failed or bad record mac\n"},
    // A socket that fails below the session gives the system's error, as a plain one does,
    // and the caller, which knows what it was reading, says it.
    {"socket_reset", RESETS, -1, ECONNRESET, CONNECTION_RESET, false, ""},
};

// The certificates are made once per process, by the first suite that needs them: the
// client's context, and the CA it trusts, are made once per process too. They are removed when
// every test has run. SIGPIPE is ignored, as the program ignores it: a close_notify said to a
// server that has gone must not end the test.
struct TlsServer : ::testing::Test {
    static void SetUpTestSuite()
    {
        (void)signal(SIGPIPE, SIG_IGN);
        const std::string openssl = program_path("openssl");
        if (!pki.empty() || openssl.empty()) return;
        pki = make_temp_dir();
        if (!pki.empty()) made = make_certificates(openssl, pki);
        setenv("SSL_CERT_FILE", (pki + "/ca.pem").c_str(), 1);
    }

    static void TearDownTestSuite()
    {
        (void)signal(SIGPIPE, SIG_DFL);
    }

    void SetUp() override
    {
        reset_shared_state();
        if (pki.empty()) GTEST_SKIP() << "needs openssl (Debian package openssl)";
        ASSERT_EQ(made, "");
    }

    void TearDown() override
    {
        drop_connection();
        if (server.joinable()) server.join();
        reset_shared_state();
    }

    static std::string pki;  // the certificates' directory, "" without openssl
    static std::string made; // what make_certificates said
    std::thread server;
};

std::string TlsServer::pki;
std::string TlsServer::made;

// The certificates' removal once every test has run.
struct TlsCertificates : ::testing::Environment {
    void TearDown() override
    {
        unsetenv("SSL_CERT_FILE");
        if (!TlsServer::pki.empty()) remove_tree(TlsServer::pki);
        TlsServer::pki.clear();
    }
};

static ::testing::Environment *const certificates_removal =
    ::testing::AddGlobalTestEnvironment(new TlsCertificates);

struct TlsReceive : TlsServer, ::testing::WithParamInterface<session_end_row> {
};

// 100000 bytes are several records; read 1000 at a time, most of each record waits decrypted
// in the session while the socket has nothing new, which receive must hand out without a wait.
// The client sends its request first, which the server reads unless it is to reset.
TEST_P(TlsReceive, ReadsTheStreamToItsEnd)
{
    const session_end_row &row = GetParam();
    const std::string stream = junk(100000, 7);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    server = std::thread(serve, ends[1], pki, stream, row.how, true);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    socket_handle = ends[0];

    BOOL secured = FALSE;
    BOOL asked = FALSE;
    std::string got;
    ssize_t last = 0;
    int last_errno = 0;
    captured_output said = capture_output([&] {
        secured = secure_connection("127.0.0.1");
        asked = secured && send_whole(request.data(), request.size());
        if (!asked) return;
        char piece[1000];
        while ((last = receive(piece, sizeof piece)) > 0)
            got.append(piece, (size_t)last);
        last_errno = errno;
    });

    ASSERT_TRUE(secured) << said.err;
    ASSERT_TRUE(asked) << said.err;
    EXPECT_TRUE(same_bytes(stream, got));
    EXPECT_EQ(said.err, row.err);
    EXPECT_EQ(said.out, "");
    EXPECT_EQ(last, row.last);
    EXPECT_EQ(last_errno, row.error);
    EXPECT_EQ(connection_end.how, row.kind);
    EXPECT_EQ(connection_end.error, row.error);
    EXPECT_EQ(connection_end.reported != FALSE, row.reported);
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsReceive, ::testing::ValuesIn(session_end_rows), row_name());

//==== A session that fails while a stream is opened ====

// The failure is reported once, by tls with OpenSSL's reason; neither the response's reader nor
// the playlist's reader says it again, and the opening fails.
struct failed_open_row {
    const char *name;
    std::string reply; // what the server answers the request with, before the bad record
};

static const std::vector<failed_open_row> failed_open_rows = {
    {"in_the_response_header", "HTTP/1.0 200 OK\r\nContent-Type: audio/x-mpe"},
    {"in_the_playlist",
     "HTTP/1.0 200 OK\r\nContent-Type: audio/x-mpegurl\r\n\r\n#EXTM3U\r\nhttp://127.0.0.1:1/"},
};

struct TlsFailedOpen : TlsServer, ::testing::WithParamInterface<failed_open_row> {
};

// accept_and_serve: take one connection on listener (waiting at most 10 s for it) and serve
// it a session that answers the request with reply, then a record that does not decrypt.
static void accept_and_serve(int listener, const std::string &pki, const std::string &reply)
{
    pollfd waiting = {listener, POLLIN, 0};
    if (poll(&waiting, 1, 10000) == 1) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) serve(fd, pki, reply, SENDS_A_BAD_RECORD, true);
    }
    (void)close(listener);
}

TEST_P(TlsFailedOpen, IsReportedOnce)
{
    const failed_open_row &row = GetParam();
    int port = 0;
    const int listener = listen_loopback(1, &port);
    ASSERT_GE(listener, 0);
    server = std::thread(accept_and_serve, listener, pki, row.reply);
    stream_url_t url;
    const std::string text = "https://127.0.0.1:" + std::to_string(port) + "/list.m3u";
    ASSERT_TRUE(parse_stream_url(text.c_str(), &url));

    BOOL opened = TRUE;
    captured_output said = capture_output([&] { opened = open_stream(&url); });

    EXPECT_FALSE(opened);
    EXPECT_EQ(said.err, "TLS read failed: decryption failed or bad record mac\n");
    EXPECT_EQ(said.out, "");
    EXPECT_EQ(connection_end.how, CONNECTION_TLS_FAILED);
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsFailedOpen, ::testing::ValuesIn(failed_open_rows), row_name());

//==== A request cut short by a signal ====

// serve_without_reading: the server of a connection that takes nothing after its handshake,
// if it is secure: it waits, the client's bytes unread, until the client hangs up (at most
// 20 s), so that a request fills the socket and the client's send waits for room.
static void serve_without_reading(int fd, const std::string &pki, bool secure)
{
    SSL_CTX *context = nullptr;
    SSL *session = secure ? accepted_session(fd, pki, &context) : nullptr;
    pollfd hang_up = {fd, 0, 0}; // POLLHUP is reported whatever the events asked
    if (!secure || session != nullptr) (void)poll(&hang_up, 1, 20000);
    SSL_free(session);
    SSL_CTX_free(context);
    (void)close(fd);
}

// interrupt_once_sent_to: SIGINT to `thread` once the client's bytes wait unread on `peer`
// (looked at for at most 10 s): the thread's send has begun, and the full socket holds it.
static void interrupt_once_sent_to(pthread_t thread, int peer)
{
    for (int i = 0; i < 2000; i++) {
        int queued = 0;
        if (ioctl(peer, FIONREAD, &queued) == 0 && queued > 0) break;
        usleep(5000);
    }
    (void)pthread_kill(thread, SIGINT);
}

struct send_row {
    const char *name;
    bool secure; // the request goes through a TLS session
};

static const std::vector<send_row> send_rows = {
    {"plain", false},
    {"tls", true},
};

struct SendCutShort : TlsServer, ::testing::WithParamInterface<send_row> {
};

// A server that takes no byte of a 1 MiB request, on a socket pair whose send buffer is
// shrunk to its least: the send waits for room, and SIGINT ends the wait. As in the program,
// note_signal is the handler and the signal stays blocked outside the wait, so it is taken by
// the wait whenever it comes. The send returns at once, quietly, the connection's end noted as
// a signal's; the server holds a start of the request, never all of it. The stall time is 60 s:
// a wait that the signal did not end would fail the test with "Connection timed out" rather
// than hang it.
TEST_P(SendCutShort, EndsTheSendAtOnce)
{
    const send_row &row = GetParam();
    const std::string request = junk(1 << 20, 3);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int least = 1;
    ASSERT_EQ(setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &least, sizeof least), 0);
    const int peer = dup(ends[1]); // kept to count what came, after the server has closed
    ASSERT_GE(peer, 0);
    server = std::thread(serve_without_reading, ends[1], pki, row.secure);
    ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    socket_handle = ends[0];
    stall_seconds = 60;

    struct sigaction noting = {}, before = {};
    noting.sa_handler = note_signal;
    ASSERT_EQ(sigaction(SIGINT, &noting, &before), 0);
    sigset_t interrupt, mask;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &interrupt, &mask), 0);
    BOOL secured = TRUE;
    BOOL sent = TRUE;
    captured_output said = capture_output([&] {
        if (row.secure) secured = secure_connection("127.0.0.1");
        if (!secured) return;
        std::thread signaller(interrupt_once_sent_to, pthread_self(), peer);
        sent = send_whole(request.data(), request.size());
        signaller.join();
    });
    (void)pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    (void)sigaction(SIGINT, &before, nullptr);

    ASSERT_TRUE(secured) << said.err;
    EXPECT_FALSE(sent);
    EXPECT_EQ(said.out + said.err, "");
    EXPECT_EQ(caught_signal, SIGINT);
    EXPECT_EQ(connection_end.how, CONNECTION_STOPPED);
    EXPECT_NE(connection_end.reported, FALSE); // a signal's end is the run's to say
    int queued = 0;
    EXPECT_EQ(ioctl(peer, FIONREAD, &queued), 0);
    EXPECT_GT(queued, 0);
    EXPECT_LT((size_t)queued, request.size());
    (void)close(peer);
}

INSTANTIATE_TEST_SUITE_P(Tls, SendCutShort, ::testing::ValuesIn(send_rows), row_name());
