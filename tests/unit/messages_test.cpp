// messages_test.cpp - scream's routing by class, verbose switch and log file; set_log_file

#include "error.h"
#include "capture.h"
#include "reset_state.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

struct MessagesTest : ::testing::Test {
    std::string dir; // a fresh directory for the log files of one test
    std::string log; // dir + "/run.log", a usable log path

    void SetUp() override
    {
        reset_shared_state();
        dir = make_temp_dir();
        ASSERT_FALSE(dir.empty());
        log = dir + "/run.log";
    }
    void TearDown() override
    {
        reset_shared_state();
        remove_tree(dir);
    }
};

// Where a message's console copy must show.
enum console_stream { SHOWN_NOWHERE, SHOWN_ON_STDOUT, SHOWN_ON_STDERR };

// One row: the class and settings of a message, where its console copy goes and whether the log
// gets a copy. Each row issues "<name>\n", so the rows' texts differ.
struct routing_row {
    const char *name;
    int where;
    BOOL verbose;
    bool log_set;
    console_stream shown_on;
    bool logged;
};

static const routing_row routing_rows[] = {
    {"normal_quiet_no_log", MSG_NORMAL, FALSE, false, SHOWN_ON_STDOUT, false},
    {"normal_quiet_log", MSG_NORMAL, FALSE, true, SHOWN_ON_STDOUT, true},
    {"normal_verbose_no_log", MSG_NORMAL, TRUE, false, SHOWN_ON_STDOUT, false},
    {"normal_verbose_log", MSG_NORMAL, TRUE, true, SHOWN_ON_STDOUT, true},
    {"error_quiet_no_log", MSG_ERROR, FALSE, false, SHOWN_ON_STDERR, false},
    {"error_quiet_log", MSG_ERROR, FALSE, true, SHOWN_ON_STDERR, true},
    {"error_verbose_no_log", MSG_ERROR, TRUE, false, SHOWN_ON_STDERR, false},
    {"error_verbose_log", MSG_ERROR, TRUE, true, SHOWN_ON_STDERR, true},
    {"verbose_class_quiet_no_log_shown_nowhere", MSG_VERBOSE, FALSE, false, SHOWN_NOWHERE, false},
    {"verbose_class_quiet_log_only", MSG_VERBOSE, FALSE, true, SHOWN_NOWHERE, true},
    {"verbose_class_verbose_no_log", MSG_VERBOSE, TRUE, false, SHOWN_ON_STDOUT, false},
    {"verbose_class_verbose_log", MSG_VERBOSE, TRUE, true, SHOWN_ON_STDOUT, true},
    {"unknown_class_7_quiet_no_log", 7, FALSE, false, SHOWN_ON_STDOUT, false},
    {"unknown_class_7_quiet_log", 7, FALSE, true, SHOWN_ON_STDOUT, true},
    {"unknown_class_7_verbose_no_log", 7, TRUE, false, SHOWN_ON_STDOUT, false},
    {"unknown_class_7_verbose_log", 7, TRUE, true, SHOWN_ON_STDOUT, true},
};

struct MessagesRouting : MessagesTest, ::testing::WithParamInterface<routing_row> {
};

TEST_P(MessagesRouting, ConsoleAndLog)
{
    const routing_row &row = GetParam();
    be_verbose(row.verbose);
    if (row.log_set) set_log_file(log.c_str());
    std::string text = std::string(row.name) + "\n";

    captured_output got = capture_output([&] { scream(row.where, "%s", text.c_str()); });

    EXPECT_EQ(got.out, row.shown_on == SHOWN_ON_STDOUT ? text : "");
    EXPECT_EQ(got.err, row.shown_on == SHOWN_ON_STDERR ? text : "");
    if (row.logged) {
        EXPECT_TRUE(same_bytes(text, read_file(log)));
    } else {
        EXPECT_FALSE(file_exists(log));
    }
}

INSTANTIATE_TEST_SUITE_P(Classes, MessagesRouting, ::testing::ValuesIn(routing_rows), row_name());

// The verbose switch for one run of LogHoldsTheConsoleTextsInOrder.
struct verbose_row {
    const char *name;
    BOOL verbose;
};

static const verbose_row verbose_rows[] = {
    {"verbose_off", FALSE},
    {"verbose_on", TRUE},
};

struct MessagesLogOrder : MessagesTest, ::testing::WithParamInterface<verbose_row> {
};

// A run's worth of messages of every class, with and without line ends: the log must be their
// texts in the order issued, byte for byte what the console got, verbose ones included.
TEST_P(MessagesLogOrder, LogHoldsTheConsoleTextsInOrder)
{
    const BOOL verbose = GetParam().verbose;
    be_verbose(verbose);
    set_log_file(log.c_str());

    const char header[] = "ICY 200 OK\r\nicy-name:Radio X\r\nicy-metaint:8192\r\n\r\n";
    captured_output got = capture_output([&] {
        scream(MSG_NORMAL, "%s", header);
        scream(MSG_NORMAL, "meta-interval: %d\n", 8192);
        scream(MSG_ERROR, "\n");
        scream(MSG_ERROR, "Current Track: %s [%ld] %s\r", "Song A", 123456L, "pre-buffering");
        scream(MSG_VERBOSE, "ending file with: %ld\nframe_size:%d\n", 4170L, 417);
        scream(MSG_NORMAL, "%s", "no line end");
        scream(MSG_ERROR, "error in read: %s\n", strerror(ECONNRESET));
    });

    std::string verbose_text = "ending file with: 4170\nframe_size:417\n";
    std::string status = "\nCurrent Track: Song A [123456] pre-buffering\r";
    std::string read_error = std::string("error in read: ") + strerror(ECONNRESET) + "\n";
    std::string expected_out = std::string(header) + "meta-interval: 8192\n" +
                               (verbose ? verbose_text : "") + "no line end";
    std::string expected_log = std::string(header) + "meta-interval: 8192\n" + status +
                               verbose_text + "no line end" + read_error;
    EXPECT_TRUE(same_bytes(expected_out, got.out));
    EXPECT_TRUE(same_bytes(status + read_error, got.err));
    EXPECT_TRUE(same_bytes(expected_log, read_file(log)));
}

INSTANTIATE_TEST_SUITE_P(Switch, MessagesLogOrder, ::testing::ValuesIn(verbose_rows), row_name());

TEST_F(MessagesTest, LogAppendsToWhatAnEarlierRunLeft)
{
    write_file(log, "earlier run\n");
    set_log_file(log.c_str());
    captured_output got = capture_output([] {
        scream(MSG_NORMAL, "first\n");
        scream(MSG_ERROR, "second\n");
    });
    EXPECT_EQ(got.out, "first\n");
    EXPECT_EQ(got.err, "second\n");
    EXPECT_TRUE(same_bytes("earlier run\nfirst\nsecond\n", read_file(log)));
}

TEST_F(MessagesTest, LogRemovedBetweenMessagesIsCreatedAgain)
{
    set_log_file(log.c_str());
    captured_output got = capture_output([&] {
        scream(MSG_NORMAL, "before\n");
        (void)unlink(log.c_str());
        scream(MSG_NORMAL, "after\n");
    });
    EXPECT_EQ(got.out, "before\nafter\n");
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(same_bytes("after\n", read_file(log)));
}

TEST_F(MessagesTest, LaterLogPathReplacesTheEarlier)
{
    std::string first = dir + "/first.log";
    set_log_file(first.c_str());
    set_log_file(log.c_str());
    captured_output got = capture_output([] { scream(MSG_ERROR, "where\n"); });
    EXPECT_EQ(got.err, "where\n");
    EXPECT_FALSE(file_exists(first));
    EXPECT_TRUE(same_bytes("where\n", read_file(log)));
}

// One row: an unusable log path and a message class. Each row issues two messages; the
// "[logfile] " report, a line of its own, comes once, before the first of them.
struct unusable_log_row {
    const char *name;
    bool empty_path; // "" as the path, else a path inside a missing directory
    int where;
    BOOL verbose;
    console_stream shown_on;
};

static const unusable_log_row unusable_log_rows[] = {
    {"missing_directory_normal", false, MSG_NORMAL, FALSE, SHOWN_ON_STDOUT},
    {"missing_directory_error", false, MSG_ERROR, FALSE, SHOWN_ON_STDERR},
    {"missing_directory_verbose_class_quiet", false, MSG_VERBOSE, FALSE, SHOWN_NOWHERE},
    {"missing_directory_verbose_class_verbose", false, MSG_VERBOSE, TRUE, SHOWN_ON_STDOUT},
    {"missing_directory_unknown_class_7", false, 7, FALSE, SHOWN_ON_STDOUT},
    {"empty_path_normal", true, MSG_NORMAL, FALSE, SHOWN_ON_STDOUT},
    {"empty_path_error", true, MSG_ERROR, FALSE, SHOWN_ON_STDERR},
    {"empty_path_verbose_class_quiet", true, MSG_VERBOSE, FALSE, SHOWN_NOWHERE},
    {"empty_path_verbose_class_verbose", true, MSG_VERBOSE, TRUE, SHOWN_ON_STDOUT},
};

struct MessagesUnusableLog : MessagesTest, ::testing::WithParamInterface<unusable_log_row> {
};

TEST_P(MessagesUnusableLog, ReportedOnceOnALineOfItsOwn)
{
    const unusable_log_row &row = GetParam();
    const std::string report = std::string("[logfile] ") + strerror(ENOENT) + "\n";
    std::string path = row.empty_path ? "" : dir + "/missing/run.log";
    be_verbose(row.verbose);
    set_log_file(path.c_str());
    EXPECT_TRUE(logging_errors); // the path is accepted; it fails only when used

    captured_output got = capture_output([&] {
        scream(row.where, "one\n");
        scream(row.where, "two\n");
    });

    std::string expected_out, expected_err = report;
    for (const char *text : {"one\n", "two\n"}) {
        if (row.shown_on == SHOWN_ON_STDOUT) expected_out += text;
        if (row.shown_on == SHOWN_ON_STDERR) expected_err += text;
    }
    EXPECT_TRUE(same_bytes(expected_out, got.out));
    EXPECT_TRUE(same_bytes(expected_err, got.err));
    EXPECT_FALSE(file_exists(dir + "/missing"));
}

INSTANTIATE_TEST_SUITE_P(Paths, MessagesUnusableLog, ::testing::ValuesIn(unusable_log_rows),
                         row_name());

// A path of `length` characters inside dir; never opened by the tests that use it.
static std::string path_of_length(const std::string &dir, size_t length)
{
    std::string path = dir + "/";
    path.append(length - path.size(), 'p');
    return path;
}

TEST_F(MessagesTest, LogPathOf1023CharactersIsAccepted)
{
    std::string path = path_of_length(dir, sizeof logfile - 1);
    ASSERT_EQ(path.size(), 1023u);
    captured_output got = capture_output([&] { set_log_file(path.c_str()); });
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    EXPECT_TRUE(logging_errors);
    EXPECT_EQ(std::string(logfile), path);
}

TEST_F(MessagesTest, LogPathOf1024CharactersIsRefused)
{
    std::string path = path_of_length(dir, sizeof logfile);
    ASSERT_EQ(path.size(), 1024u);
    captured_output got = capture_output([&] { set_log_file(path.c_str()); });
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "logfile path to long\n");
    EXPECT_FALSE(logging_errors);
    EXPECT_STREQ(logfile, "");
}

TEST_F(MessagesTest, LogPathRefusedKeepsTheEarlierAndLogsTheRefusal)
{
    set_log_file(log.c_str());
    std::string path = path_of_length(dir, sizeof logfile);
    captured_output got = capture_output([&] {
        set_log_file(path.c_str());
        scream(MSG_NORMAL, "still logged\n");
    });
    EXPECT_EQ(got.out, "still logged\n");
    EXPECT_EQ(got.err, "logfile path to long\n");
    EXPECT_TRUE(logging_errors);
    EXPECT_EQ(std::string(logfile), log);
    EXPECT_TRUE(same_bytes("logfile path to long\nstill logged\n", read_file(log)));
}

// Every message is shown as the titles are, whatever its arguments hold: a terminal escape, a
// C1 control or a byte of no UTF-8 character becomes "?"; line ends, tabs and valid characters
// stay. The log gets the same bytes.
TEST_F(MessagesTest, ArgumentsFromTheServerAreShownPrintable)
{
    set_log_file(log.c_str());
    captured_output got = capture_output([] {
        scream(MSG_ERROR, "not a valid URL: %s\n", "\x1b]0;owned\x07\x1b[2J");
        scream(MSG_NORMAL, "trying playlist entry 1: %s\n",
               "a\tb\xc2\x9b"
               "31m\xe9t\xc3\xa9");
    });
    const std::string err = "not a valid URL: ?]0;owned??[2J\n";
    const std::string out = "trying playlist entry 1: a\tb?31m?t\xc3\xa9\n";
    EXPECT_TRUE(same_bytes(err, got.err));
    EXPECT_TRUE(same_bytes(out, got.out));
    EXPECT_TRUE(same_bytes(err + out, read_file(log)));
}
