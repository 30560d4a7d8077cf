#!/usr/bin/env bash
# run.sh - build the libFuzzer targets with clang and run them: "run.sh fuzz SECONDS" fuzzes
# each target for SECONDS; "run.sh check SECONDS" first replays every seed corpus, then fuzzes
# each target briefly. Targets run side by side. A missing clang or libFuzzer is reported as
# a skip, never passed over in silence. Environment: FUZZ_BUILD (build-fuzz), FUZZ_CXX
# (clang++), JOBS.
set -u
cd "$(dirname "$0")/.." || exit 1
top=$(pwd)

mode=${1:-fuzz}
seconds=${2:-60}
build=${FUZZ_BUILD:-build-fuzz}
case $build in /*) ;; *) build=$top/$build ;; esac
cxx=${FUZZ_CXX:-clang++}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
targets=(fuzz_http_header fuzz_meta_title fuzz_mpeg_headers fuzz_playlist fuzz_m3u8
         fuzz_stream_body fuzz_ts fuzz_id3read)

# Inputs longer than a target takes are refused by the target itself; these keep libFuzzer
# from spending time on them.
declare -A max_len=([fuzz_http_header]=8192 [fuzz_meta_title]=8192
                    [fuzz_mpeg_headers]=8192 [fuzz_playlist]=70000
                    [fuzz_m3u8]=70000 [fuzz_stream_body]=32768 [fuzz_ts]=32768
                    [fuzz_id3read]=16384)

if ! command -v "$cxx" >/dev/null 2>&1; then
    echo "fuzz: SKIPPED: $cxx not found (install clang and libclang-rt-14-dev to fuzz)"
    exit 0
fi
probe=$(mktemp -d /tmp/kestrune-fuzzprobe-XXXXXX)
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }\n' \
    >"$probe/probe.cpp"
if ! "$cxx" -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
    >"$probe/log" 2>&1; then
    echo "fuzz: SKIPPED: $cxx cannot link libFuzzer with ASan/UBSan (install libclang-rt-14-dev):"
    sed 's/^/  /' "$probe/log" | head -5
    rm -rf "$probe"
    exit 0
fi
rm -rf "$probe"

cmake -S fuzz -B "$build" -DCMAKE_CXX_COMPILER="$cxx" >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
rm -f "$build.configure.log"
cmake --build "$build" -j "$jobs" >/dev/null || cmake --build "$build" || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
mkdir -p fuzz/artifacts "$build/logs"
status=0

# replay: run every committed seed once; any crash or failed check fails the run.
replay() {
    local t=$1
    "$build/$t" -runs=0 -close_fd_mask=3 -max_len="${max_len[$t]}" \
        -artifact_prefix="$top/fuzz/artifacts/$t-" "$top/fuzz/corpus/$t" \
        >"$build/logs/$t.replay.log" 2>&1
}

# fuzz_for: fuzz one target for the given seconds. New inputs go to a working corpus in the
# build tree, the committed seeds are only read.
fuzz_for() {
    local t=$1 s=$2
    mkdir -p "$build/corpus/$t"
    "$build/$t" -max_total_time="$s" -close_fd_mask=3 -max_len="${max_len[$t]}" \
        -print_final_stats=1 -artifact_prefix="$top/fuzz/artifacts/$t-" \
        "$build/corpus/$t" "$top/fuzz/corpus/$t" >"$build/logs/$t.fuzz.log" 2>&1
}

# report: one line per target from its log, the whole log when it failed.
report() {
    local t=$1 what=$2 rc=$3 log="$build/logs/$t.$2.log"
    if [ "$rc" -ne 0 ]; then
        echo "fuzz: $t $what FAILED (status $rc), log $log:"
        tail -n 60 "$log"
        status=1
        return
    fi
    if [ "$what" = replay ]; then
        echo "fuzz: $t replay ok ($(ls "fuzz/corpus/$t" | wc -l) seeds)"
    else
        local runs time
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        time=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
        echo "fuzz: $t ok: ${runs:-?} executions in ${time:-?} s," \
            "$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log") exec/s," \
            "peak rss $(sed -n 's/^stat::peak_rss_mb: *//p' "$log") MB"
    fi
}

# run_all: run one step (replay or fuzz_for) for every target side by side, then report.
run_all() {
    local step=$1 what=$2
    shift 2
    declare -A pids=()
    for t in "${targets[@]}"; do
        "$step" "$t" "$@" &
        pids[$t]=$!
    done
    for t in "${targets[@]}"; do
        wait "${pids[$t]}"
        report "$t" "$what" $?
    done
}

if [ "$mode" = check ]; then
    run_all replay replay
    [ $status -eq 0 ] || exit $status
fi
echo "fuzz: fuzzing ${#targets[@]} targets for $seconds s each"
run_all fuzz_for fuzz "$seconds"
exit $status
