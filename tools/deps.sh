#!/usr/bin/env bash
# deps.sh - make sure the Debian packages a build needs are there before CMake runs: "deps.sh
# build" for the program, the station tool and the demo, "deps.sh check" for make check and CI.
# As root the missing ones are installed with apt-get, unattended; otherwise one message gives
# the apt-get line to run, and the status is 1. When all are there apt-get is not called at all.
set -euo pipefail

# The program needs CMake, a C++17 compiler and what src/modules.cmake finds with pkg-config.
# The demo needs no more: it decodes its tracks with ffmpeg only when ffmpeg is there.
build_packages=(cmake make g++ pkg-config liburiparser-dev libexpat1-dev libssl-dev)
# make check adds GoogleTest, the source check (clang-format, and git for the file list),
# clang and its libFuzzer runtime for the fuzz replays, the peers the end-to-end tests run
# (icecast2 fed by ffmpeg, nginx serving ffmpeg's live HLS stream, lame, mpg123, stunnel4
# with certificates from openssl), strace, time and curl, systemd for systemd-analyze on the
# service unit, iproute2 and python3 for the network namespaces of the fault tests and the
# silent resolver in them, nftables, vde-switch and vde-wirefilter for the drops, loss and
# delay between those hosts, and python3-mutagen, the independent reader of the tags -i
# writes and writer of the tags the tag reader's tests read.
check_packages=("${build_packages[@]}" libgtest-dev clang-format git
                ffmpeg nginx lame mpg123 icecast2 clang libclang-rt-14-dev strace time curl
                openssl stunnel4 systemd iproute2 python3 nftables vde-switch vde-wirefilter
                python3-mutagen)

case ${1:-} in
    build) wanted=("${build_packages[@]}") ;;
    check) wanted=("${check_packages[@]}") ;;
    *) echo "usage: deps.sh build|check" >&2; exit 2 ;;
esac

# Elsewhere than on Debian the packages have other names: the build then finds out for itself.
if ! command -v dpkg-query >/dev/null; then
    echo "deps: no dpkg-query (not Debian?), not checking the packages the build needs" >&2
    exit 0
fi

missing=()
for p in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null) || true
    [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "deps: missing ${missing[*]}; as root, run: apt-get install ${missing[*]}" >&2
    exit 1
fi

# apt_get: apt-get with no prompt and nothing to read, whoever runs make (CI has no stdin). A
# failure is reported here, once, and ends the script.
apt_get() {
    local rc=0
    DEBIAN_FRONTEND=noninteractive apt-get "$@" </dev/null || rc=$?
    if [ "$rc" -ne 0 ]; then
        echo "deps: apt-get $1 failed (status $rc); the build needs ${missing[*]}" >&2
        exit 1
    fi
}

echo "deps: installing ${missing[*]}"
apt_get update -q # a fresh machine may have no package lists yet
# Another build may be installing at the same time: wait for it rather than fail.
apt_get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
