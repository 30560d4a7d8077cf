// deps_test.cpp - tools/deps.sh, the step before CMake that installs the missing Debian packages
// as root and names them otherwise, run against stand-ins for dpkg-query, apt-get and id
//
// PATH holds the stand-ins and nothing else, so no real package tool can ever be reached.
// dpkg-query reports every package installed but those a row names, id -u gives the row's user,
// and apt-get logs how it was called (DEBIAN_FRONTEND, whether its standard input is /dev/null,
// its arguments) and fails where the row says. The script's own standard input is a file
// holding "y", as a terminal could answer a prompt, so that an apt-get left to read it shows.

#include "testkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>

#ifndef KESTRUNE_DEPS_SCRIPT
#error "KESTRUNE_DEPS_SCRIPT, the script under test, is given by the build"
#endif

namespace
{

// One row: the stand-ins' world, then how the script must end. A package in neither list is
// installed.
struct deps_row {
    const char *name;
    const char *set;                  // the script's argument
    std::vector<std::string> unknown; // dpkg-query knows no such package
    std::vector<std::string> removed; // its conffiles kept: "deinstall ok config-files"
    int uid;                          // what id -u says
    const char *apt_fails;            // the apt-get subcommand that fails (status 100), or ""
    bool dpkg_query;                  // whether dpkg-query is on PATH at all
    int status;
    std::string apt_log; // every apt-get call, one line each: "<DEBIAN_FRONTEND> <stdin> <args>"
    std::string said;    // "": stderr empty; else stderr is one line holding this
};

const std::string update = "noninteractive /dev/null update -q\n";

std::string install(const std::string &packages)
{
    return "noninteractive /dev/null install -y -q --no-install-recommends "
           "-o DPkg::Lock::Timeout=600 " +
           packages + "\n";
}

// clang-format off
const deps_row deps_rows[] = {
    {"all_installed_as_root", "check", {}, {}, 0, "", true, 0, "", ""},
    {"build_asks_nothing_of_the_test_packages", "build", {"libgtest-dev", "icecast2"}, {}, 0, "",
     true, 0, "", ""},
    {"missing_as_root_installed_unattended", "check", {"g++", "strace"}, {}, 0, "", true, 0,
     update + install("g++ strace"), ""},
    {"conffiles_left_is_missing", "build", {}, {"libssl-dev"}, 0, "", true, 0,
     update + install("libssl-dev"), ""},
    {"missing_not_root_names_the_line", "check", {"g++", "strace"}, {}, 1000, "", true, 1, "",
     "apt-get install g++ strace\n"},
    {"update_fails_as_root", "check", {"strace"}, {}, 0, "update", true, 1, update,
     "apt-get update failed"},
    {"install_fails_as_root", "check", {"strace"}, {}, 0, "install", true, 1,
     update + install("strace"), "apt-get install failed"},
    {"no_dpkg_query_goes_on", "check", {}, {}, 0, "", false, 0, "", "dpkg-query"},
};
// clang-format on

void PrintTo(const deps_row &row, std::ostream *os)
{
    *os << row.name;
}

// The stand-ins read the row's world from files beside them. dpkg-query takes only the query
// the script is meant to make, so a changed query cannot pass by misreading the answer.
const char dpkg_query_stand_in[] = R"sh(#!/bin/bash
[ $# -eq 3 ] && [ "$1" = -W ] && [ "$2" = '-f=${Status}' ] || exit 2
while read -r p; do [ "$p" != "$3" ] || exit 1; done <"${0%/*}/unknown"
while read -r p; do
    [ "$p" != "$3" ] || { printf 'deinstall ok config-files'; exit 0; }
done <"${0%/*}/removed"
printf 'install ok installed'
)sh";

const char apt_get_stand_in[] = R"sh(#!/bin/bash
input=other; [ /dev/stdin -ef /dev/null ] && input=/dev/null
echo "${DEBIAN_FRONTEND-unset} $input $*" >>"${0%/*}/apt-get.log"
[ "$1" != "$(<"${0%/*}/apt-fails")" ] || exit 100
)sh";

const char id_stand_in[] = R"sh(#!/bin/bash
[ "$*" = -u ] || exit 2
echo "$(<"${0%/*}/uid")"
)sh";

// write_program: an executable file at `path` holding `text`.
void write_program(const std::string &path, const std::string &text)
{
    write_file(path, text);
    ASSERT_EQ(0, chmod(path.c_str(), 0755)) << path;
}

// lines: `names` one a line.
std::string lines(const std::vector<std::string> &names)
{
    std::string text;
    for (const std::string &name : names)
        text += name + "\n";
    return text;
}

// write_stand_ins: dpkg-query (unless the row has none), apt-get and id in `bin`, and the row's
// world beside them.
void write_stand_ins(const std::string &bin, const deps_row &row)
{
    write_file(bin + "/unknown", lines(row.unknown));
    write_file(bin + "/removed", lines(row.removed));
    write_file(bin + "/apt-fails", row.apt_fails);
    write_file(bin + "/uid", std::to_string(row.uid));
    write_file(bin + "/answers", "y\n");
    if (row.dpkg_query) write_program(bin + "/dpkg-query", dpkg_query_stand_in);
    write_program(bin + "/apt-get", apt_get_stand_in);
    write_program(bin + "/id", id_stand_in);
}

class DepsScript : public ::testing::TestWithParam<deps_row>
{
};

TEST_P(DepsScript, InstallsOrNamesOnlyWhatIsMissing)
{
    const deps_row &row = GetParam();
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string bin = dir + "/bin";
    ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
    write_stand_ins(bin, row);

    // bash by its path, as PATH has none; DEBIAN_FRONTEND unset, so only the script can set it.
    child_t child = spawn_program("/usr/bin/env",
                                  {"-u", "DEBIAN_FRONTEND", "PATH=" + bin, "/bin/bash", "-c",
                                   "exec /bin/bash \"$0\" \"$1\" <\"$2\"", KESTRUNE_DEPS_SCRIPT,
                                   row.set, bin + "/answers"},
                                  dir);
    run_result result = wait_child(child);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(0, result.term_signal);
    EXPECT_EQ(row.status, result.status);
    EXPECT_TRUE(same_bytes(row.apt_log, read_file(bin + "/apt-get.log"))) << "apt-get calls";
    if (row.apt_log.empty()) {
        EXPECT_TRUE(same_bytes("", result.out)) << "stdout";
    }
    if (row.said.empty()) {
        EXPECT_TRUE(same_bytes("", result.err)) << "stderr";
    } else {
        EXPECT_EQ(1, std::count(result.err.begin(), result.err.end(), '\n')) << result.err;
        EXPECT_NE(std::string::npos, result.err.find(row.said)) << result.err;
    }
    remove_tree(dir);
}

INSTANTIATE_TEST_SUITE_P(Deps, DepsScript, ::testing::ValuesIn(deps_rows), row_name());

} // namespace
