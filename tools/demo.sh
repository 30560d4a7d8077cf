#!/usr/bin/env bash
# demo.sh - build kestrune and the station, play the bundled MP3 as a live station on
# 127.0.0.1, record about 20 seconds of it into ./demo/, one file per title, and decode every
# track with ffmpeg (when installed) to show that each one is clean
set -eu
cd "$(dirname "$0")/.."

build=${BUILD:-build}
record_seconds=${DEMO_SECONDS:-20}
titles="Kestrel Ensemble - Morning Glide,Rune Quartet - Updraft,Kestrune Trio - Night/Day"
titles="$titles,The Hoverers - Long Return"

echo "== building kestrune and the station in $build/"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target kestrune kestrune_station_tool \
    >/dev/null

work=$(mktemp -d /tmp/kestrune-demo.XXXXXX)
station_pid=
kestrune_pid=
# cleanup: stop whatever is still running, by its process id, and remove the scratch directory.
cleanup() {
    [ -n "$kestrune_pid" ] && kill -INT "$kestrune_pid" 2>/dev/null && wait "$kestrune_pid"
    [ -n "$station_pid" ] && kill -TERM "$station_pid" 2>/dev/null && wait "$station_pid"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The station paces the file by its bit rate (128 kbit/s), as a real server does, and announces
# the next title every 5 seconds of audio.
"$build/tools/station" --file tools/demo/demo.mp3 --name "kestrune demo station" \
    --metaint 8192 --titles "$titles" --title-every-seconds 5 \
    --port-file "$work/port" >"$work/station.out" &
station_pid=$!
for _ in $(seq 100); do
    [ -s "$work/port" ] && break
    kill -0 "$station_pid" 2>/dev/null || break
    sleep 0.1
done
if [ ! -s "$work/port" ]; then
    echo "demo: the station did not start" >&2
    exit 1
fi
port=$(cat "$work/port")

mkdir -p demo
rm -f demo/*.mp3
echo "== station on 127.0.0.1:$port; recording $record_seconds seconds into demo/"
echo "   $build/kestrune -h 127.0.0.1 -p $port -d demo"
echo
"$build/kestrune" -h 127.0.0.1 -p "$port" -d demo </dev/null &
kestrune_pid=$!
sleep "$record_seconds"

# kestrune ends the current track on a frame boundary on SIGINT, as on Ctrl-C.
kill -INT "$kestrune_pid"
status=0
wait "$kestrune_pid" || status=$?
kestrune_pid=
kill -TERM "$station_pid"
wait "$station_pid" || true
station_pid=

echo
echo "== kestrune stopped on SIGINT with exit status $status; the tracks in demo/, oldest first:"
ls -1tr demo | grep '\.mp3$' | while read -r track; do
    printf '%10d bytes  %s\n' "$(stat -c %s "demo/$track")" "$track"
done

# Every track is a chain of whole frames, cut between two of them, so a decoder meets no broken
# frame at either end. ffmpeg -v error prints nothing for a clean file.
if command -v ffmpeg >/dev/null 2>&1; then
    echo
    echo "== decoding every track with ffmpeg -v error (a clean track prints nothing):"
    while read -r track; do
        said=$(ffmpeg -nostdin -v error -i "demo/$track" -f null - 2>&1) || said="$said (ffmpeg failed)"
        if [ -n "$said" ]; then
            echo "   NOT CLEAN: $track: $said"
            status=1
        else
            echo "   clean: $track"
        fi
    done < <(ls -1tr demo | grep '\.mp3$')
else
    echo "(install ffmpeg to have each track's decoding checked)"
fi
echo "Play one with: mpg123 \"demo/Rune Quartet - Updraft.mp3\""
exit "$status"
