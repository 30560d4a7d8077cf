// service_test.cpp - dist/kestrune@.service as systemd runs it: the unit checked by
// systemd-analyze, its ExecStart expanded with a station's conf and recording from the scripted
// station, and what Restart= makes of each way the recorder ends; the weekly show's example
// pair (dist/kestrune-show.timer and .service) checked and run the same way
//
// No systemd runs the unit here: the test reads the unit and the conf by the rules of
// systemd.unit(5), systemd.exec(5) and systemd.service(5) and runs the command they give, in
// a tree under the test's directory that stands for the root (/etc/kestrune/NAME.conf,
// /var/lib/kestrune/NAME). The stream has metadata every 1000 bytes; positions are audio bytes
// of a connection. Frames are the 417-byte ones (FF FB 90 64).

#include "e2e_helpers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#ifndef KESTRUNE_SERVICE_UNIT
#error "KESTRUNE_SERVICE_UNIT, the unit file under test, is given by the build"
#endif

namespace
{

const char *const INSTANCE = "radio";
// Where the package puts the binary, and so where the unit must look for it.
const char *const INSTALLED_BINARY = "/usr/bin/kestrune";

//==== The unit and the conf, read as systemd reads them ====

// One assignment of the unit's [Service] section, its specifiers resolved.
struct unit_line {
    std::string key;
    std::string value;
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string trimmed(const std::string &text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_blank(text[begin]))
        begin++;
    while (end > begin && is_blank(text[end - 1]))
        end--;
    return text.substr(begin, end - begin);
}

// resolve_specifiers: `text` with the specifiers of a system service kestrune@INSTANCE
// replaced; one the test does not know is a failure.
std::string resolve_specifiers(const std::string &text)
{
    const std::string instance = INSTANCE;
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char letter = text[++i];
        if (letter == 'i' || letter == 'I')
            out += instance;
        else if (letter == 'n')
            out += "kestrune@" + instance + ".service";
        else if (letter == 'N')
            out += "kestrune@" + instance;
        else if (letter == 'p')
            out += "kestrune";
        else if (letter == 'S')
            out += "/var/lib";
        else if (letter == '%')
            out += '%';
        else
            ADD_FAILURE() << "the test knows no specifier %" << letter << " in: " << text;
    }
    return out;
}

// read_unit_section: the assignments of `wanted` ("[Service]", "[Timer]") in the unit file at
// `path` in their order:
// comment lines skipped, a line that ends in a backslash joined to the next with a space,
// whitespace around keys and values dropped.
std::vector<unit_line> read_unit_section(const std::string &path,
                                         const std::string &wanted = "[Service]")
{
    const std::string text = read_file(path);
    EXPECT_FALSE(text.empty()) << "cannot read " << path;
    std::vector<unit_line> lines;
    std::string section;
    std::string pending;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (pending.empty() && (line.empty() || line[0] == '#' || line[0] == ';')) continue;
        if (!line.empty() && line.back() == '\\') {
            line.back() = ' ';
            pending += line;
            continue;
        }
        line = pending + line;
        pending.clear();
        if (line[0] == '[') {
            section = line;
            continue;
        }
        const size_t equals = line.find('=');
        if (section != wanted || equals == std::string::npos) continue;
        lines.push_back({trimmed(line.substr(0, equals)),
                         resolve_specifiers(trimmed(line.substr(equals + 1)))});
    }
    return lines;
}

// setting: the value the last assignment of `key` gives, or `absent`.
std::string setting(const std::vector<unit_line> &unit, const std::string &key,
                    const std::string &absent = "")
{
    std::string value = absent;
    for (const unit_line &line : unit)
        if (line.key == key) value = line.value;
    return value;
}

// every_setting: the values of every assignment of `key`, in order.
std::vector<std::string> every_setting(const std::vector<unit_line> &unit, const std::string &key)
{
    std::vector<std::string> values;
    for (const unit_line &line : unit)
        if (line.key == key) values.push_back(line.value);
    return values;
}

// split_words: `text` cut into words at whitespace as systemd.syntax(7) quotes: "..." and '...'
// keep whitespace within a word, a backslash keeps the next character; with `c_escapes` a
// backslash begins a C escape instead. Returns false, and records why, on text systemd
// refuses.
bool split_words(const std::string &text, bool c_escapes, std::vector<std::string> *words)
{
    size_t i = 0;
    for (;;) {
        while (i < text.size() && is_blank(text[i]))
            i++;
        if (i == text.size()) return true;
        std::string word;
        char quote = 0;
        for (; i < text.size() && (quote != 0 || !is_blank(text[i])); i++) {
            const char c = text[i];
            if (c == '\\') {
                if (++i == text.size()) {
                    ADD_FAILURE() << "a backslash ends: " << text;
                    return false;
                }
                const char n = text[i];
                const char *const plain = "\\\"'";
                if (!c_escapes || strchr(plain, n) != nullptr)
                    word += n;
                else if (n == 'n')
                    word += '\n';
                else if (n == 't')
                    word += '\t';
                else if (n == 's')
                    word += ' ';
                else {
                    ADD_FAILURE() << "the test knows no escape \\" << n << " in: " << text;
                    return false;
                }
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (c == quote) {
                quote = 0;
            } else {
                word += c;
            }
        }
        if (quote != 0) {
            ADD_FAILURE() << "unbalanced quoting: " << text;
            return false;
        }
        words->push_back(word);
    }
}

bool is_variable_name(const std::string &name)
{
    if (name.empty() || isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// read_environment_file: the variables an EnvironmentFile= with `text` sets. A value runs to
// its line's end, outer whitespace dropped, a backslash keeping the next character (a line
// end: the value goes on on the next line); '...' keeps everything verbatim; "..." keeps all
// but a backslash before one of "\`$ or a line end. Lines that begin with # or ; and lines
// without "=" set nothing; a later assignment replaces an earlier one.
std::map<std::string, std::string> read_environment_file(const std::string &text)
{
    enum {
        PRE_KEY,
        KEY,
        PRE_VALUE,
        VALUE,
        VALUE_ESCAPE,
        SINGLE_QUOTED,
        DOUBLE_QUOTED,
        DOUBLE_QUOTED_ESCAPE,
        COMMENT,
        COMMENT_ESCAPE
    } state = PRE_KEY;
    std::map<std::string, std::string> variables;
    std::string key;
    std::string value;
    size_t kept = 0; // the value's length without unquoted trailing whitespace
    for (char c : text + "\n") {
        switch (state) {
        case PRE_KEY:
            if (c == '#' || c == ';')
                state = COMMENT;
            else if (!is_blank(c) && c != '\n') {
                key = std::string(1, c);
                state = KEY;
            }
            break;
        case KEY:
            if (c == '\n')
                state = PRE_KEY;
            else if (c == '=') {
                value.clear();
                kept = 0;
                state = PRE_VALUE;
            } else
                key += c;
            break;
        case PRE_VALUE:
        case VALUE:
            if (c == '\n') {
                if (is_variable_name(trimmed(key))) variables[trimmed(key)] = value.substr(0, kept);
                state = PRE_KEY;
            } else if (c == '\\') {
                state = VALUE_ESCAPE;
            } else if (state == PRE_VALUE && c == '\'') {
                state = SINGLE_QUOTED;
            } else if (state == PRE_VALUE && c == '"') {
                state = DOUBLE_QUOTED;
            } else if (state == VALUE || !is_blank(c)) {
                value += c;
                if (!is_blank(c)) kept = value.size();
                state = VALUE;
            }
            break;
        case VALUE_ESCAPE:
            if (c != '\n') {
                value += c;
                kept = value.size();
            }
            state = VALUE;
            break;
        case SINGLE_QUOTED:
            if (c == '\'') {
                kept = value.size();
                state = PRE_VALUE;
            } else
                value += c;
            break;
        case DOUBLE_QUOTED:
            if (c == '"') {
                kept = value.size();
                state = PRE_VALUE;
            } else if (c == '\\')
                state = DOUBLE_QUOTED_ESCAPE;
            else
                value += c;
            break;
        case DOUBLE_QUOTED_ESCAPE:
            if (strchr("\"\\`$", c) != nullptr)
                value += c;
            else if (c != '\n')
                value += std::string("\\") + c;
            state = DOUBLE_QUOTED;
            break;
        case COMMENT:
            if (c == '\\')
                state = COMMENT_ESCAPE;
            else if (c == '\n')
                state = PRE_KEY;
            break;
        case COMMENT_ESCAPE:
            state = COMMENT;
            break;
        }
    }
    return variables;
}

// substitute_variables: the command's words as systemd hands them to exec: a word that is
// $NAME alone becomes the words of NAME's value (none when it is unset), ${NAME} anywhere in
// a word becomes NAME's value as it is (nothing when unset), and $$ becomes $.
std::vector<std::string> substitute_variables(const std::vector<std::string> &words,
                                              const std::map<std::string, std::string> &env)
{
    std::vector<std::string> out;
    for (const std::string &word : words) {
        if (word.size() > 1 && word[0] == '$' && word[1] != '{' && word[1] != '$') {
            auto found = env.find(word.substr(1));
            if (found != env.end()) (void)split_words(found->second, false, &out);
            continue;
        }
        std::string expanded;
        for (size_t i = 0; i < word.size(); i++) {
            if (word.compare(i, 2, "$$") == 0) {
                expanded += '$';
                i++;
            } else if (word.compare(i, 2, "${") == 0 && word.find('}', i) != std::string::npos) {
                const size_t close = word.find('}', i);
                auto found = env.find(word.substr(i + 2, close - i - 2));
                if (found != env.end()) expanded += found->second;
                i = close;
            } else {
                expanded += word[i];
            }
        }
        out.push_back(expanded);
    }
    return out;
}

//==== Starting the instance and what Restart= makes of its end ====

// What systemd would run for kestrune@INSTANCE, the paths moved under the test's root.
struct service_command {
    std::vector<std::string> args; // the arguments after the program
    std::string working_dir;       // the WorkingDirectory=, under the root
    bool failure_ignored;          // the command has the "-" prefix
};

// signal_number: the number of a signal named as in a unit (SIGTERM or TERM), or of a number.
int signal_number(const std::string &name)
{
    static const struct {
        const char *name;
        int number;
    } signals[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT}, {"ABRT", SIGABRT},
                   {"KILL", SIGKILL}, {"SEGV", SIGSEGV}, {"PIPE", SIGPIPE}, {"TERM", SIGTERM},
                   {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
    const std::string bare = name.compare(0, 3, "SIG") == 0 ? name.substr(3) : name;
    for (const auto &s : signals)
        if (bare == s.name) return s.number;
    ADD_FAILURE() << "the test knows no signal " << name;
    return 0;
}

// listed: whether the status lists in `values` (exit codes and signal names, as
// SuccessExitStatus= and RestartPreventExitStatus= take them) hold how `r` ended.
bool listed(const std::vector<std::string> &values, const run_result &r)
{
    for (const std::string &value : values) {
        std::vector<std::string> words;
        (void)split_words(value, false, &words);
        for (const std::string &word : words) {
            const bool numeric = isdigit(static_cast<unsigned char>(word[0])) != 0;
            if (numeric && r.term_signal == 0 && strtol(word.c_str(), nullptr, 10) == r.status)
                return true;
            if (!numeric && r.term_signal != 0 && signal_number(word) == r.term_signal) return true;
        }
    }
    return false;
}

enum service_state {
    SERVICE_INACTIVE, // ended well, stays down
    SERVICE_FAILED,   // ended badly, stays down: systemctl status and --failed show it
    SERVICE_RESTARTED // systemd starts it again after RestartSec=
};

const char *state_name(service_state s)
{
    return s == SERVICE_INACTIVE ? "inactive" : s == SERVICE_FAILED ? "failed" : "restarted";
}

// state_after: what systemd makes of the service whose process ended as `r` did, after
// `systemctl stop` when `stopped`, else by itself. A success is status 0, a death by SIGHUP,
// SIGINT, SIGTERM or SIGPIPE, what SuccessExitStatus= lists, or anything with the "-" prefix.
service_state state_after(const std::vector<unit_line> &unit, const service_command &command,
                          const run_result &r, bool stopped)
{
    const int clean_signals[] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE};
    bool success = r.term_signal == 0 ? r.status == 0 : false;
    for (int s : clean_signals)
        if (r.term_signal == s) success = true;
    if (listed(every_setting(unit, "SuccessExitStatus"), r) || command.failure_ignored)
        success = true;
    const service_state down = success ? SERVICE_INACTIVE : SERVICE_FAILED;
    if (stopped || listed(every_setting(unit, "RestartPreventExitStatus"), r)) return down;

    const std::string restart = setting(unit, "Restart", "no");
    const bool abnormal = r.term_signal != 0 && !success;
    bool again = false;
    if (restart == "always")
        again = true;
    else if (restart == "on-success")
        again = success;
    else if (restart == "on-failure")
        again = !success;
    else if (restart == "on-abnormal" || restart == "on-abort")
        again = abnormal;
    else if (restart != "no" && restart != "on-watchdog")
        ADD_FAILURE() << "the test knows no Restart=" << restart;
    return again ? SERVICE_RESTARTED : down;
}

class ServiceTest : public RecorderTest
{
  protected:
    void SetUp() override
    {
        RecorderTest::SetUp();
        // Only the pause before a reconnect is shortened; the unit is not changed for it.
        ASSERT_EQ(0, setenv("KESTRUNE_RETRY_UNIT_MS", "10", 1));
        unit = read_unit_section(KESTRUNE_SERVICE_UNIT);
    }
    void TearDown() override
    {
        (void)unsetenv("KESTRUNE_RETRY_UNIT_MS");
        RecorderTest::TearDown();
    }

    // rooted: the absolute path `p` of the system, inside the test's root.
    std::string rooted(const std::string &p) const
    {
        return dir + p;
    }

    // make_dirs: create `p` under the root with its parents, as systemd or the admin would.
    void make_dirs(const std::string &p)
    {
        std::string made = dir;
        size_t start = 1;
        while (start <= p.size()) {
            size_t slash = p.find('/', start);
            if (slash == std::string::npos) slash = p.size();
            made += "/" + p.substr(start, slash - start);
            (void)mkdir(made.c_str(), 0755);
            start = slash + 1;
        }
    }

    // install_conf: /etc/kestrune/INSTANCE.conf with `text`, in which {url} stands for the
    // station's http://127.0.0.1:PORT and {root} for the root.
    void install_conf(std::string text)
    {
        const std::string url = "http://127.0.0.1:" + std::to_string(station_port(station));
        for (size_t at; (at = text.find("{url}")) != std::string::npos;)
            text.replace(at, 5, url);
        for (size_t at; (at = text.find("{root}")) != std::string::npos;)
            text.replace(at, 6, dir);
        make_dirs("/etc/kestrune");
        write_file(rooted("/etc/kestrune/") + INSTANCE + ".conf", text);
    }

    // service_command_of: what systemd runs for the instance, read from the unit and the conf:
    // the environment of EnvironmentFile= and Environment=, the StateDirectory= made and named
    // in $STATE_DIRECTORY, the ExecStart= words with the variables substituted.
    service_command service_command_of()
    {
        service_command command{{}, dir, false};
        std::map<std::string, std::string> env;
        for (std::string file : every_setting(unit, "EnvironmentFile")) {
            const bool optional = !file.empty() && file[0] == '-';
            if (optional) file.erase(0, 1);
            const std::string text = read_file(rooted(file));
            if (text.empty() && !optional) ADD_FAILURE() << "systemd cannot read " << file;
            for (const auto &assignment : read_environment_file(text))
                env[assignment.first] = assignment.second;
        }
        for (const std::string &value : every_setting(unit, "Environment")) {
            std::vector<std::string> words;
            (void)split_words(value, true, &words);
            for (const std::string &word : words)
                env[word.substr(0, word.find('='))] = word.substr(word.find('=') + 1);
        }
        std::string state_directories; // their absolute paths, separated by colons
        for (const std::string &value : every_setting(unit, "StateDirectory")) {
            std::vector<std::string> names;
            (void)split_words(value, false, &names);
            for (const std::string &name : names) {
                make_dirs("/var/lib/" + name);
                state_directories +=
                    (state_directories.empty() ? "" : ":") + rooted("/var/lib/" + name);
            }
        }
        if (!state_directories.empty()) env["STATE_DIRECTORY"] = state_directories;
        const std::string working = setting(unit, "WorkingDirectory", "/");
        command.working_dir = rooted(working);
        struct stat st;
        EXPECT_TRUE(stat(command.working_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            << "the service cannot enter WorkingDirectory=" << working;

        std::vector<std::string> words;
        EXPECT_TRUE(split_words(setting(unit, "ExecStart"), true, &words));
        if (words.empty()) {
            ADD_FAILURE() << "the unit has no ExecStart";
            return command;
        }
        bool substitutes = true;
        std::string &program = words[0];
        while (!program.empty() && strchr("@-:+!", program[0]) != nullptr) {
            if (program[0] == '-') command.failure_ignored = true;
            if (program[0] == ':') substitutes = false;
            if (program[0] == '@') ADD_FAILURE() << "the test does not follow an @ command";
            program.erase(0, 1);
        }
        EXPECT_EQ(INSTALLED_BINARY, program) << "the package installs the program elsewhere";
        words.erase(words.begin());
        command.args = substitutes ? substitute_variables(words, env) : words;
        return command;
    }

    // install_system: the root holds what systemd-analyze looks at beside a unit: the targets a
    // unit is ordered against, the program where the package puts it and its manual page, whose
    // MANPATH is then the root's.
    void install_system()
    {
        const std::string units = "/lib/systemd/system";
        make_dirs(units);
        for (const std::string &name : list_files(units))
            if (name.size() > 7 && name.compare(name.size() - 7, 7, ".target") == 0)
                write_file(rooted(units + "/" + name), read_file(units + "/" + name));
        make_dirs("/usr/bin");
        write_file(rooted(INSTALLED_BINARY), read_file(kestrune_binary()));
        ASSERT_EQ(0, chmod(rooted(INSTALLED_BINARY).c_str(), 0755));
        make_dirs("/usr/share/man/man1");
        write_file(rooted("/usr/share/man/man1/kestrune.1"), read_file(KESTRUNE_MAN_PAGE));
    }

    // start_service: run the instance's command against the station, in its working directory.
    service_command start_service()
    {
        service_command command = service_command_of();
        child = spawn_program(kestrune_binary(), command.args, command.working_dir);
        return command;
    }

    std::vector<unit_line> unit;
};

// joined: the arguments one per line, for a failure message.
std::string joined(const std::vector<std::string> &args)
{
    std::string text;
    for (const std::string &arg : args)
        text += "  [" + arg + "]\n";
    return text;
}

//==== The unit as systemd-analyze sees it ====

// A program from the usual system directories, or "".
std::string system_program(const std::string &name)
{
    for (const char *d : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        const std::string p = d + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// verify_units: systemd-analyze verify of `units` in the root `root` (as install_system made
// it); Documentation= is checked against the root's manual page where man is installed.
run_result verify_units(const std::string &analyze, const std::string &root,
                        const std::vector<std::string> &units)
{
    const bool has_man = !system_program("man").empty();
    std::vector<std::string> args = {"MANPATH=" + root + "/usr/share/man", analyze, "verify",
                                     "--root=" + root, has_man ? "--man=yes" : "--man=no"};
    args.insert(args.end(), units.begin(), units.end());
    child_t c = spawn_program("/usr/bin/env", args, root);
    return wait_child(c, 60000);
}

// rate_sandbox: systemd-analyze security of `unit` in the root `root`, which fails above an
// exposure of 2.0 of 10.
run_result rate_sandbox(const std::string &analyze, const std::string &root,
                        const std::string &unit)
{
    child_t c = spawn_program(
        analyze, {"security", "--offline=true", "--root=" + root, "--threshold=20", unit}, root);
    return wait_child(c, 60000);
}

// systemd-analyze verify finds no fault and no warning in the unit, with the program where the
// package puts it and Documentation= naming the manual page it installs; systemd-analyze
// security rates its sandbox as the unit was written (exposure 1.2 of 10), with room to spare:
// a unit that lost the better part of it rates above 2.0.
TEST_F(ServiceTest, SystemdAcceptsTheUnitAndItsSandbox)
{
    const std::string analyze = system_program("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "needs systemd-analyze (Debian package systemd)";

    // The root holds the unit, the targets it is ordered against, the program and its page.
    install_system();
    write_file(rooted("/lib/systemd/system/kestrune@.service"), read_file(KESTRUNE_SERVICE_UNIT));

    const std::string unit_name = std::string("kestrune@") + INSTANCE + ".service";
    const run_result verified = verify_units(analyze, dir, {unit_name});
    EXPECT_EQ(0, verified.status) << verified.err;
    EXPECT_EQ("", verified.out + verified.err);

    const run_result rated = rate_sandbox(analyze, dir, unit_name);
    EXPECT_EQ(0, rated.status) << rated.out << rated.err;
}

//==== Recording through the unit ====

const int INTERVAL = 1000;
const std::string TITLE = "Morning Show";

// The first connection: frames from position 0, the title after block 1 (at 1000); the track
// begins with the first frame that begins after it, 3 * 417 = 1251. The server closes after
// 5500 bytes, inside block 6: the last whole frame ends at 13 * 417 = 5421. So the track is
// [1251, 5421), 4170 bytes, 10 frames.
const std::string audio = audio_of(0, frames_417(20, 7), 5500);
const std::string header = icy_header("Service", INTERVAL);

// The station closes the first connection, as a restarting server would; the recorder must
// come back by itself (-r) for the second, where the station raises "back" and waits.
std::vector<std::vector<station_step>> closing_then_waiting()
{
    return {{await_request(),
             send_bytes(header + icy_body(audio, INTERVAL, {{1, title_block(TITLE)}}), 3),
             close_connection()},
            {await_request(), raise_event("back"), hold_open()}};
}

// A station's conf and what its recording must show.
struct ConfRow {
    const char *name;
    std::string conf;   // /etc/kestrune/radio.conf, {url} and {root} as install_conf takes them
    std::string target; // the request target the station must see
    std::string tracks; // where the tracks must go, under the root
};

class ServiceConf : public ServiceTest, public ::testing::WithParamInterface<ConfRow>
{
};

// The example conf as shipped, its URL pointed at the station and nothing else changed.
std::string example_conf_for(const std::string &url)
{
    std::string text = read_file(KESTRUNE_EXAMPLE_CONF);
    const size_t at = text.find("\nKESTRUNE_URL=");
    if (at == std::string::npos) {
        ADD_FAILURE() << "the example conf sets no KESTRUNE_URL";
        return text;
    }
    const size_t end = text.find('\n', at + 1);
    return text.replace(at + 1, end - at - 1, "KESTRUNE_URL=" + url);
}

// Each conf records the station into its directory, asking for the URL's target on every
// connection, with one "Current Track:" line for the journal; the station's close is ridden
// out, and the stop signal ends the run cleanly with the track on its last whole frame.
TEST_P(ServiceConf, RecordsTheStationIntoItsDirectory)
{
    const ConfRow &row = GetParam();
    station = station_start_sequence(closing_then_waiting());
    ASSERT_NE(station, nullptr);
    make_dirs("/srv/My Radio");
    install_conf(row.conf.empty() ? example_conf_for("{url}/live.mp3") : row.conf);
    const service_command command = start_service();

    ASSERT_TRUE(station_wait_event(station, "back", 20000))
        << "no second connection; the recorder said:\n"
        << child_err() << "it ran with:\n"
        << joined(command.args);
    const int stop_signal = signal_number(setting(unit, "KillSignal", "SIGTERM"));
    ASSERT_TRUE(signal_child(child, stop_signal));
    const run_result r = finish_recorder();

    EXPECT_EQ(SERVICE_INACTIVE, state_after(unit, command, r, true))
        << "status " << r.status << ", signal " << r.term_signal << "\n"
        << r.err;
    expect_files(row.tracks, {{TITLE + ".mp3", audio.substr(1251, 4170)}});
    const std::string request = "GET " + row.target + " HTTP/1.0\r\nHost: 127.0.0.1:" +
                                std::to_string(station_port(station)) +
                                "\r\nUser-Agent: kestrune/1.0.0\r\nIcy-MetaData:1\r\n\r\n";
    EXPECT_TRUE(same_bytes(request + request, station_request(station)));
    EXPECT_EQ(console_start(INTERVAL, header) + "Current Track: " + TITLE + "\n" +
                  caught_line(stop_signal),
              r.out);
    EXPECT_NE(std::string::npos,
              r.err.find("connection lost (the server closed the connection), reconnecting in "))
        << r.err;
}

const ConfRow conf_rows[] = {
    {"url_with_a_query_and_a_directory_with_a_space",
     "KESTRUNE_URL={url}/live.mp3?sid=1&type=.mp3\nKESTRUNE_DIR={root}/srv/My Radio\n",
     "/live.mp3?sid=1&type=.mp3", "srv/My Radio"},
    {"quoted_values_and_options_of_two_words",
     "# the morning station\n"
     "KESTRUNE_URL=\"{url}/stream?a=1&b=2\"\n"
     "KESTRUNE_DIR='{root}/srv/My Radio'\n"
     "KESTRUNE_OPTIONS=-t 60\n",
     "/stream?a=1&b=2", "srv/My Radio"},
    // No KESTRUNE_DIR: the tracks go to the station's state directory.
    {"the_example_conf_with_its_url_set", "", "/live.mp3", "var/lib/kestrune/radio"},
};

INSTANTIATE_TEST_SUITE_P(Service, ServiceConf, ::testing::ValuesIn(conf_rows), row_name());

//==== What Restart= makes of each end ====

// An end of the recorder and what systemd must make of it.
struct EndRow {
    const char *name;
    std::string conf;
    int kill_signal;      // sent once the recorder is back on the second connection, or 0
    service_state state;  // the service's state after it
    std::string err_head; // how standard error, the journal's, begins
};

class ServiceEnd : public ServiceTest, public ::testing::WithParamInterface<EndRow>
{
};

// A process that was killed is started again; a conf the recorder cannot use leaves the unit
// failed with the usage text in the journal, not restarted every RestartSec= for ever.
TEST_P(ServiceEnd, RestartsOnlyWhatARestartMends)
{
    const EndRow &row = GetParam();
    station = station_start_sequence(closing_then_waiting());
    ASSERT_NE(station, nullptr);
    make_dirs("/srv/My Radio");
    install_conf(row.conf);
    const service_command command = start_service();
    if (row.kill_signal != 0) {
        ASSERT_TRUE(station_wait_event(station, "back", 20000)) << child_err();
        ASSERT_TRUE(signal_child(child, row.kill_signal));
    }
    const run_result r = finish_recorder();

    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(row.kill_signal, r.term_signal);
    EXPECT_STREQ(state_name(row.state), state_name(state_after(unit, command, r, false)))
        << "status " << r.status << ", signal " << r.term_signal;
    EXPECT_EQ(row.err_head, r.err.substr(0, row.err_head.size())) << r.err;
    if (row.kill_signal == 0) {
        EXPECT_EQ(0, station_connections(station)) << "a usage error connects nowhere";
    }
}

const EndRow end_rows[] = {
    {"killed", "KESTRUNE_URL={url}/live.mp3\nKESTRUNE_DIR={root}/srv/My Radio\n", SIGKILL,
     SERVICE_RESTARTED, ""},
    {"conf_without_a_url", "KESTRUNE_DIR={root}/srv/My Radio\n", 0, SERVICE_FAILED,
     "Usage: kestrune -h <host> -p <port>"},
};

INSTANTIATE_TEST_SUITE_P(Service, ServiceEnd, ::testing::ValuesIn(end_rows), row_name());

//==== The weekly show ====
// The pair is an example: the admin copies it to /etc/systemd/system and fills in the station's
// URL, the show's length (-T) and its slot (OnCalendar=). The tests do the same in the root.

const char *const SHOW_UNITS = "/etc/systemd/system";
const char *const EXAMPLE_URL = "http://stream.example.org:8000/live.mp3";
const char *const EXAMPLE_LENGTH = " -T 7440 ";

// filled_in: the show's service with its URL and length replaced, as the admin edits it.
std::string filled_in(const std::string &url, int seconds)
{
    std::string text = read_file(KESTRUNE_SHOW_SERVICE);
    const size_t url_at = text.find(EXAMPLE_URL);
    const size_t length_at = text.find(EXAMPLE_LENGTH);
    if (url_at == std::string::npos || length_at == std::string::npos) {
        ADD_FAILURE() << "the show's service names no " << EXAMPLE_URL << " or no"
                      << EXAMPLE_LENGTH;
        return text;
    }
    text.replace(url_at, strlen(EXAMPLE_URL), url);
    return text.replace(length_at, strlen(EXAMPLE_LENGTH), " -T " + std::to_string(seconds) + " ");
}

// elapse_seconds: the time a line of systemd-analyze calendar gives after `label` (such as
// "Next elapse: Sat 2025-01-04 19:58:00 CET"), its fields read as UTC so that two of them
// differ by the calendar's own seconds across a change of the clocks; -1 when it is not there.
long long elapse_seconds(const std::string &said, const std::string &label)
{
    const size_t at = said.find(label);
    if (at == std::string::npos) return -1;
    struct tm when = {};
    if (sscanf(said.c_str() + at + label.size(), " %*s %d-%d-%d %d:%d:%d", &when.tm_year,
               &when.tm_mon, &when.tm_mday, &when.tm_hour, &when.tm_min, &when.tm_sec) != 6)
        return -1;
    when.tm_year -= 1900;
    when.tm_mon -= 1;
    return static_cast<long long>(timegm(&when));
}

// systemd-analyze verify finds no fault and no warning in the pair installed as the admin
// does, the timer and the service it starts, and rates the service's sandbox as the one of
// kestrune@.service, which it copies.
TEST_F(ServiceTest, SystemdAcceptsTheShowsTimerAndService)
{
    const std::string analyze = system_program("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "needs systemd-analyze (Debian package systemd)";
    install_system();
    make_dirs(SHOW_UNITS);
    write_file(rooted(std::string(SHOW_UNITS) + "/kestrune-show.service"),
               read_file(KESTRUNE_SHOW_SERVICE));
    write_file(rooted(std::string(SHOW_UNITS) + "/kestrune-show.timer"),
               read_file(KESTRUNE_SHOW_TIMER));

    const run_result verified =
        verify_units(analyze, dir, {"kestrune-show.timer", "kestrune-show.service"});
    EXPECT_EQ(0, verified.status) << verified.err;
    EXPECT_EQ("", verified.out + verified.err);

    const run_result rated = rate_sandbox(analyze, dir, "kestrune-show.service");
    EXPECT_EQ(0, rated.status) << rated.out << rated.err;
}

// The timer starts the show once a week at one time of day: the first two starts that
// systemd-analyze calendar finds for its OnCalendar= are 7 days apart to the second, on the
// wall clock, and the timer is meant to start its service on time (AccuracySec=1s).
TEST_F(ServiceTest, ShowsTimerComesOnceAWeek)
{
    const std::string analyze = system_program("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "needs systemd-analyze (Debian package systemd)";
    const std::vector<unit_line> timer = read_unit_section(KESTRUNE_SHOW_TIMER, "[Timer]");
    const std::vector<std::string> slots = every_setting(timer, "OnCalendar");
    ASSERT_EQ(1u, slots.size()) << "one slot a week";
    EXPECT_EQ("1s", setting(timer, "AccuracySec"));

    child_t c = spawn_program(analyze, {"calendar", "--iterations=2", slots[0]}, dir);
    const run_result said = wait_child(c, 60000);
    ASSERT_EQ(0, said.status) << said.err;
    const long long first = elapse_seconds(said.out, "Next elapse:");
    const long long second = elapse_seconds(said.out, "Iter. #2:");
    ASSERT_GE(first, 0) << said.out;
    ASSERT_GE(second, 0) << said.out;
    EXPECT_EQ(7 * 24 * 60 * 60LL, second - first) << said.out;
}

// The show's service, filled in with the station's URL and a show of 2 s, records the station
// into its state directory until the limit; the run ends with status 0, which leaves the unit
// inactive, neither failed nor started again, ready for the next week's start. The station
// sends the stream of the conf tests and then nothing, so the track is the same [1251, 5421).
TEST_F(ServiceTest, ShowsServiceRecordsForTheShowsLength)
{
    station =
        station_start({await_request(),
                       send_bytes(header + icy_body(audio, INTERVAL, {{1, title_block(TITLE)}}), 3),
                       hold_open()});
    ASSERT_NE(station, nullptr);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(station_port(station)) + "/live.mp3";
    make_dirs(SHOW_UNITS);
    const std::string show = rooted(std::string(SHOW_UNITS) + "/kestrune-show.service");
    write_file(show, filled_in(url, 2));
    unit = read_unit_section(show);
    const service_command command = start_service();
    const run_result r = finish_recorder();

    EXPECT_FALSE(r.timed_out) << "it ran with:\n" << joined(command.args);
    EXPECT_STREQ(state_name(SERVICE_INACTIVE), state_name(state_after(unit, command, r, false)))
        << "status " << r.status << ", signal " << r.term_signal << "\n"
        << r.err;
    EXPECT_EQ(console_start(INTERVAL, header) + "Current Track: " + TITLE + "\n" +
                  time_limit_line(2),
              r.out);
    EXPECT_EQ("", r.err);
    expect_files("var/lib/kestrune/show", {{TITLE + ".mp3", audio.substr(1251, 4170)}});
}

} // namespace
