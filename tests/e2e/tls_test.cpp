// tls_test.cpp - https:// URLs: recordings through a TLS front (stunnel4) before the scripted
// station, with a CA and certificates that the openssl CLI makes for each test; certificates
// refused, redirects between http and https, a reconnect, and how a handshake can end

#include "certificates.h"
#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

constexpr int GUARD_MS = 20000; // a case takes well under a second

//==== The stream ====

// 120 frames of 417 bytes (50040 audio bytes), metadata every 4170 bytes (10 frames), so every
// block ends on a frame. Title A after block 1, B after block 6. A begins with the frame at
// 4170, the first after A's metadata; the frame that ends at 25020, where B's metadata stands,
// is still A's. So A.mp3 is audio bytes 4170 to 25020 (20850 bytes, 50 frames) and B.mp3 is
// 25020 to 50040 (25020 bytes, 60 frames) when the server closes after the twelfth block.
constexpr int INTERVAL = 4170;

static std::string stream_audio()
{
    return frames_417(120);
}

static std::string stream_answer()
{
    return icy_header("Radio", INTERVAL) +
           icy_body(stream_audio(), INTERVAL, {{1, title_block("A")}, {6, title_block("B")}});
}

// The whole stream, sent in many pieces so that the front passes it on in many TLS records.
static station_step send_stream()
{
    return send_bytes(stream_answer(), 40, 1);
}

// request_size: the size of url_request for target on a host with a five-digit port, which
// the system's ephemeral range (32768 to 60999 unless set otherwise) always gives.
static int request_size(const std::string &target, const std::string &host)
{
    return (int)url_request(target, host + ":00000").size();
}

static std::string moved(const std::string &location)
{
    return "HTTP/1.0 302 Found\r\nLocation: " + location + "\r\nContent-Type: text/html\r\n\r\n";
}

// has_ipv6_loopback: whether [::1] can be listened on here.
static bool has_ipv6_loopback()
{
    int port = 0;
    const int fd = station_listen6(0, 1, &port);
    if (fd < 0) return false;
    (void)close(fd);
    return true;
}

//==== The front ====

// A test with a scripted station, the certificates of make_certificates in a directory of its
// own and, when started, stunnel4 on 127.0.0.1 (and [::1]) at a port held from the start,
// passing the decrypted stream on to the station. Skipped where stunnel4 or openssl is missing.
class TlsFront : public RecorderTest
{
  protected:
    void SetUp() override
    {
        RecorderTest::SetUp();
        stunnel = program_path("stunnel4");
        openssl = program_path("openssl");
        if (stunnel.empty() || openssl.empty())
            GTEST_SKIP() << "needs stunnel4 and openssl (Debian packages stunnel4, openssl)";
        pki = make_temp_dir();
        ASSERT_FALSE(pki.empty());
        ASSERT_EQ(make_certificates(openssl, pki), "");
        held = bind_loopback(&front_port);
        ASSERT_GE(held, 0);
        ASSERT_EQ(std::to_string(front_port).size(), 5u) << "the request sizes assume it";
    }

    void TearDown() override
    {
        if (front.pid > 0) {
            (void)signal_child(front, SIGTERM);
            (void)wait_child(front, 10000);
        }
        if (held >= 0) (void)close(held);
        if (!pki.empty()) remove_tree(pki);
        RecorderTest::TearDown();
    }

    // start_front: stunnel4 in the foreground on 127.0.0.1:front_port (and [::1]:front_port
    // when ipv6) with the certificate `certificate`, passing each connection on to the
    // station. Returns once the front accepts connections: stunnel4 finishes the handshake
    // before it connects on, so a probe that closes at once never reaches the station.
    void start_front(const std::string &certificate, bool ipv6)
    {
        const std::string service = "connect = 127.0.0.1:" + std::to_string(station_port(station)) +
                                    "\ncert = " + pki + "/" + certificate + ".pem\nkey = " + pki +
                                    "/" + certificate + ".key\nsocket = l:SO_REUSEADDR=yes\n";
        std::string config =
            "foreground = yes\npid =\n[ipv4]\naccept = 127.0.0.1:" + std::to_string(front_port) +
            "\n" + service;
        if (ipv6) config += "[ipv6]\naccept = ::1:" + std::to_string(front_port) + "\n" + service;
        write_file(pki + "/stunnel.conf", config);
        front = spawn_program(stunnel, {pki + "/stunnel.conf"}, pki);
        ASSERT_GT(front.pid, 0);
        bool ended = false;
        const bool up = wait_until(
            [&] {
                const int fd = connect_loopback(front_port);
                if (fd >= 0) (void)close(fd);
                ended = fd < 0 && kill(front.pid, 0) != 0;
                return fd >= 0 || ended;
            },
            15000);
        ASSERT_TRUE(up && !ended) << "stunnel4 did not start: " << wait_child(front, 1000).err;
    }

    // run_with_ca: run the recorder with args to its end, trusting the test CA: SSL_CERT_FILE
    // names its file, or with by_dir SSL_CERT_DIR names a directory that holds it under its
    // hash, as `openssl rehash` lays it out.
    run_result run_with_ca(const std::vector<std::string> &args, bool by_dir = false)
    {
        const char *variable = by_dir ? "SSL_CERT_DIR" : "SSL_CERT_FILE";
        std::string trusted = pki + "/ca.pem";
        if (by_dir) {
            trusted = pki + "/trusted";
            EXPECT_EQ(mkdir(trusted.c_str(), 0700), 0);
            write_file(trusted + "/ca.pem", read_file(pki + "/ca.pem"));
            child_t rehash = spawn_program(openssl, {"rehash", trusted}, pki);
            EXPECT_EQ(wait_child(rehash, 60000).status, 0) << "openssl rehash failed";
        }
        setenv(variable, trusted.c_str(), 1);
        child_t c = spawn_kestrune(args, dir);
        unsetenv(variable);
        return wait_child(c, GUARD_MS);
    }

    // front_url: the https URL of target on the front, host "127.0.0.1", "localhost" or "[::1]".
    std::string front_url(const std::string &host, const std::string &target) const
    {
        return "https://" + host + ":" + std::to_string(front_port) + target;
    }

    // expect_tracks: A.mp3 and B.mp3 as worked out above, and nothing else.
    void expect_tracks()
    {
        expect_files("", {{"A.mp3", stream_audio().substr(4170, 20850)},
                          {"B.mp3", stream_audio().substr(25020, 25020)}});
    }

    std::string stunnel, openssl; // the programs
    std::string pki;              // the certificates' directory, also stunnel4's
    int held = -1;                // the socket that holds the front's port
    int front_port = 0;
    child_t front{-1, "", "", ""}; // stunnel4
};

//==== Recording through the front ====

struct recording_row {
    const char *name;
    std::string host; // as written in the URL
    bool ipv6;        // the front also listens on [::1]
    bool ca_by_dir;   // the CA is found through SSL_CERT_DIR rather than SSL_CERT_FILE
};

static const std::vector<recording_row> recording_rows = {
    // The certificate is checked for the address: no SNI is sent for an IP literal.
    {"ipv4_literal", "127.0.0.1", false, false},
    // By name, sent as SNI and checked against the certificate's DNS name. Where localhost
    // has [::1] first, that connect is refused and 127.0.0.1 takes it.
    {"host_name", "localhost", false, false},
    {"ipv6_literal", "[::1]", true, false},
    // The CA found in a hashed directory rather than a file.
    {"ca_in_a_directory", "localhost", false, true},
};

struct TlsRecording : TlsFront, ::testing::WithParamInterface<recording_row> {
};

// The tracks are byte for byte those of the plain recording of this stream, and the station
// gets the request of URL mode whole, with the front's port in the Host line.
TEST_P(TlsRecording, GivesThePlainTracks)
{
    const recording_row &row = GetParam();
    if (row.ipv6 && !has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    station = station_start_on(false, {{await_request(request_size("/live", row.host)),
                                        send_stream(), close_connection()}});
    ASSERT_NE(station, nullptr);
    ASSERT_NO_FATAL_FAILURE(start_front("loopback", row.ipv6));
    run_result r = run_with_ca({front_url(row.host, "/live"), "-c"}, row.ca_by_dir);

    expect_failed_end(r);
    EXPECT_TRUE(failed_read("", "error in read: ", r.err));
    const std::string authority = row.host + ":" + std::to_string(front_port);
    EXPECT_TRUE(same_bytes(url_request("/live", authority), station_request(station)));
    expect_tracks();
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsRecording, ::testing::ValuesIn(recording_rows), row_name());

// With -r the next connection gets a session of its own: the same first title goes on with A, and
// the run ends at a station event with SIGINT. The sanitizer build's leak check sees every
// session of the run released.
TEST_F(TlsFront, ReconnectsWithANewSession)
{
    const std::string host = "127.0.0.1";
    // The first connection ends after block 3: A holds audio bytes 4170 to 12510 (8340 bytes).
    const std::string first =
        icy_header("Radio", INTERVAL) +
        icy_body(stream_audio().substr(0, 3 * INTERVAL), INTERVAL, {{1, title_block("A")}});
    // The second plays the whole stream again. Its frames before the first title wait for it;
    // that title is A again, so they and A's frames join A: A gains 0 to 25020 (25020 bytes),
    // and B is 25020 to 50040 once the recorder has taken the last block.
    station = station_start_sequence(
        {{await_request(request_size("/live", host)), send_bytes(first), close_connection()},
         {await_request(request_size("/live", host)), send_stream(), raise_event("second"),
          hold_open()}});
    ASSERT_NE(station, nullptr);
    ASSERT_NO_FATAL_FAILURE(start_front("loopback", false));
    setenv("KESTRUNE_RETRY_UNIT_MS", "10", 1);
    setenv("SSL_CERT_FILE", (pki + "/ca.pem").c_str(), 1);
    child = spawn_kestrune({front_url(host, "/live"), "-c", "-r"}, dir);
    unsetenv("SSL_CERT_FILE");
    unsetenv("KESTRUNE_RETRY_UNIT_MS");
    ASSERT_GT(child.pid, 0);
    ASSERT_TRUE(station_wait_event(station, "second", GUARD_MS));
    // Every byte has left the station; B.mp3 whole but its last frame, which waits for the
    // header after it (the stop then confirms it), says the recorder waits for the next block.
    ASSERT_TRUE(wait_until([&] { return file_size_of(path("B.mp3")) == 25020 - 417; }));
    ASSERT_TRUE(signal_child(child, SIGINT));
    run_result r = finish_recorder();

    expect_clean_end(r);
    const std::string a = stream_audio().substr(4170, 8340) + stream_audio().substr(0, 25020);
    expect_files("", {{"A.mp3", a}, {"B.mp3", stream_audio().substr(25020, 25020)}});
}

//==== Certificates refused ====

struct refusal_row {
    const char *name;
    std::string certificate; // the front's
    std::string host;
    std::string err; // the whole of standard error
};

static const std::vector<refusal_row> refusal_rows = {
    {"certificate_of_another_ca", "stranger", "127.0.0.1",
     "certificate verify failed for 127.0.0.1: unable to get local issuer certificate\n"},
    {"certificate_for_another_name", "elsewhere", "localhost",
     "certificate verify failed for localhost: hostname mismatch\n"},
    {"certificate_for_another_address", "elsewhere", "127.0.0.1",
     "certificate verify failed for 127.0.0.1: IP address mismatch\n"},
};

struct TlsRefusal : TlsFront, ::testing::WithParamInterface<refusal_row> {
};

// A certificate that does not verify ends the run, status 1, with OpenSSL's reason; the
// request is never sent, so no station sees it, and no track is made.
TEST_P(TlsRefusal, EndsTheRunWithTheReason)
{
    const refusal_row &row = GetParam();
    station = station_start_on(false, {{send_stream(), close_connection()}});
    ASSERT_NE(station, nullptr);
    ASSERT_NO_FATAL_FAILURE(start_front(row.certificate, false));
    run_result r = run_with_ca({front_url(row.host, "/live"), "-c"});

    expect_failed_end(r);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(station_request(station), "");
    expect_files("", {});
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsRefusal, ::testing::ValuesIn(refusal_rows), row_name());

//==== Redirects between http and https ====

struct redirect_row {
    const char *name;
    bool starts_secure; // the URL given is the front's; the Location is the station's
};

static const std::vector<redirect_row> redirect_rows = {
    {"https_to_http", true},
    {"http_to_https", false},
};

struct TlsRedirect : TlsFront, ::testing::WithParamInterface<redirect_row> {
};

// The first answer, through the front or straight from the station, sends the recorder to the
// other scheme by an absolute Location; the stream comes on the second connection.
TEST_P(TlsRedirect, RecordsOnTheOtherScheme)
{
    const redirect_row &row = GetParam();
    const std::string front_at = "127.0.0.1:" + std::to_string(front_port);
    const std::string location =
        row.starts_secure ? "http://127.0.0.1:{port}/live" : "https://" + front_at + "/live";
    station = station_start_on(false, {{await_request(request_size("/x", "127.0.0.1")),
                                        send_bytes(moved(location)), close_connection()},
                                       {await_request(request_size("/live", "127.0.0.1")),
                                        send_stream(), close_connection()}});
    ASSERT_NE(station, nullptr);
    ASSERT_NO_FATAL_FAILURE(start_front("loopback", false));
    const std::string station_at = "127.0.0.1:" + std::to_string(station_port(station));
    const std::string given =
        row.starts_secure ? "https://" + front_at + "/x" : "http://" + station_at + "/x";
    run_result r = run_with_ca({given, "-c"});

    expect_failed_end(r);
    const std::string first = url_request("/x", row.starts_secure ? front_at : station_at);
    const std::string second = url_request("/live", row.starts_secure ? station_at : front_at);
    EXPECT_TRUE(same_bytes(first + second, station_request(station)));
    expect_tracks();
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsRedirect, ::testing::ValuesIn(redirect_rows), row_name());

// A playlist read over TLS, its entry on the same front: the playlist's session is ended
// before the entry's connection begins, and the entry's tracks are the plain recording's.
TEST_F(TlsFront, FollowsAPlaylistReadOverTls)
{
    const std::string front_at = "127.0.0.1:" + std::to_string(front_port);
    const std::string list = "#EXTM3U\r\nhttps://" + front_at + "/live\r\n";
    station = station_start_on(
        false,
        {{await_request(request_size("/list.m3u", "127.0.0.1")),
          send_bytes(playlist_answer("audio/x-mpegurl", list)), close_connection()},
         {await_request(request_size("/live", "127.0.0.1")), send_stream(), close_connection()}});
    ASSERT_NE(station, nullptr);
    ASSERT_NO_FATAL_FAILURE(start_front("loopback", false));
    run_result r = run_with_ca({front_url("127.0.0.1", "/list.m3u"), "-c"});

    expect_failed_end(r);
    EXPECT_TRUE(same_bytes(url_request("/list.m3u", front_at) + url_request("/live", front_at),
                           station_request(station)));
    expect_tracks();
}

//==== How a handshake ends ====

// The scripted station itself stands in for a TLS server: it takes the recorder's hello (its
// first record header is 5 bytes), then does what the row says. No certificate is involved.
struct handshake_row {
    const char *name;
    std::vector<station_step> after_hello;
    std::vector<std::string> options;
    bool signal;     // SIGINT at the station's "hello" event
    int status;      // the exit status
    std::string err; // the whole of standard error; "{port}" the station's
};

static const std::vector<handshake_row> handshake_rows = {
    // A signal ends the handshake at once, as it ends any other wait.
    {"signal", {hold_open()}, {}, true, 0, ""},
    {"no_answer",
     {hold_open()},
     {"-t", "1"},
     false,
     1,
     "TLS handshake with 127.0.0.1 failed: no answer for 1 s\n"},
    {"server_closes",
     {close_connection()},
     {},
     false,
     1,
     "TLS handshake with 127.0.0.1 failed: the server closed the connection\n"},
    {"plain_http_answer",
     {send_bytes(icy_header("Radio", INTERVAL)), hold_open()},
     {},
     false,
     1,
     "TLS handshake with 127.0.0.1 failed: wrong version number\n"},
};

struct TlsHandshake : RecorderTest, ::testing::WithParamInterface<handshake_row> {
};

TEST_P(TlsHandshake, EndsAsTheServerLets)
{
    const handshake_row &row = GetParam();
    std::vector<station_step> script = {await_request(5), raise_event("hello")};
    script.insert(script.end(), row.after_hello.begin(), row.after_hello.end());
    start_station(script);
    std::vector<std::string> args = {
        "https://127.0.0.1:" + std::to_string(station_port(station)) + "/live", "-c"};
    args.insert(args.end(), row.options.begin(), row.options.end());
    child = spawn_kestrune(args, dir);
    ASSERT_GT(child.pid, 0);
    if (row.signal) {
        ASSERT_TRUE(station_wait_event(station, "hello", GUARD_MS));
        ASSERT_TRUE(signal_child(child, SIGINT));
    }
    run_result r = finish_recorder();

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.out, row.signal ? caught_line(SIGINT) : "");
    expect_files("", {});
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsHandshake, ::testing::ValuesIn(handshake_rows), row_name());
