// run.cpp - a recording run: the rip loops, reconnecting with its pauses, and the shutdown
//
// Every wait below returns once a signal is noted, and so do its callers, up to this module:
// it alone acts on the signal, where the state is whole. With -r a run that ends by itself
// connects again from the start, after a pause that doubles with each try that fails and
// starts again from the first once a connection has delivered audio for a minute.
// KESTRUNE_RETRY_UNIT_MS scales the pauses and that minute, for tests.

#include "run.h"

#include "error.h"
#include "hls.h"
#include "http.h"
#include "icy.h"
#include "net.h"
#include "readahead.h"
#include "relay.h"
#include "status.h"
#include "text.h"
#include "timelimit.h"
#include "trackfile.h"
#include "tracks.h"
#include "wait.h"

#include <cstdio>
#include <cstdlib>

constexpr int NO_META_BUFFER_SIZE = 8192;   // block size of a stream without metadata
constexpr int AUDIO_PIECE = 64 * 1024;      // the most audio of a metadata interval held
constexpr int DEFAULT_RETRY_UNIT_MS = 1000; // the first pause
constexpr int MOST_RETRY_UNITS = 60;        // the longest pause
constexpr int GOOD_CONNECTION_UNITS = 60;   // audio after which the pauses start again

//==== Shared state ====
BOOL reconnecting = FALSE; // a run that ends by itself connects again; keep_reconnecting

static BOOL signal_said = FALSE; // the stop was said; say_signal

void keep_reconnecting()
{
    reconnecting = TRUE;
}

//==== Rip loops ====

// say_signal: the stop on signal code begins: say so once, before the last audio is taken;
// the time limit's signal is said as the limit.
static void say_signal(int code)
{
    if (signal_said) return;
    signal_said = TRUE;
    if (time_limit_reached(code))
        scream(MSG_NORMAL, "\ntime limit reached: %d s\n", time_limit_seconds);
    else
        scream(MSG_NORMAL, "\ncaught sig: %d, bailing\n", code);
}

// take_block: hand the audio block in hand, whole or cut short (when a signal came, what had
// arrived), to the tracks. Returns TRUE when it was whole and the tracks took it.
static BOOL take_block(BOOL whole)
{
    if (!whole && caught_signal) say_signal(caught_signal);
    const BOOL taken = take_audio(buffer, buffer_size);
    audio_taken();
    return whole && taken;
}

BOOL rip_without_meta_data()
{
    if (!readahead_start(NO_META_BUFFER_SIZE)) return FALSE;
    print_header(header_buffer, header_length);
    if (!take_station_name(stream_info.name)) return FALSE;
    for (;;) {
        if (!take_block(buffer_data(NO_META_BUFFER_SIZE))) return FALSE;
        show_progress();
    }
}

BOOL rip_with_meta_data()
{
    // The audio between two metadata blocks is taken in pieces of at most AUDIO_PIECE, so
    // memory stays bounded however long the interval; the status line is redrawn once a block,
    // as ever. Room for the last piece of a block, its
    // length byte and the longest metadata block after it.
    const int interval = stream_info.meta_interval;
    const int piece = interval < AUDIO_PIECE ? interval : AUDIO_PIECE;
    if (!readahead_start((size_t)piece + 1 + MAX_META_DATA_SIZE)) return FALSE;
    print_header(header_buffer, header_length);
    for (;;) {
        int meta_data_size = 0;
        int left = interval;
        for (; left > piece; left -= piece)
            if (!take_block(buffer_data(piece))) return FALSE;
        if (!take_block(buffer_data(left))) return FALSE;
        if (!get_meta_data_size(&meta_data_size)) return FALSE;
        if (meta_data_size != 0) {
            if (!get_meta_data(meta_data_size * 16)) return FALSE;
            if (!take_title(meta_title)) return FALSE;
        }
        show_progress();
    }
}

// rip: record with the loop the stream's header calls for. Returns FALSE.
static BOOL rip()
{
    if (stream_info.meta_interval == NO_META_INTERVAL) {
        scream(MSG_NORMAL, "**stream has no meta info rip'n as one big track\n");
        return rip_without_meta_data();
    }
    scream(MSG_NORMAL, "meta-interval: %d\n", stream_info.meta_interval);
    return rip_with_meta_data();
}

// connect_and_rip: one connection from the start of url: connect, exchange headers (following
// redirects in URL mode), choose the stream's format from its Content-Type and record until a
// step fails. Sets *streaming once the header was taken and the format accepted, so a refused
// type is a failed try.
static void connect_and_rip(const stream_url_t *url, BOOL *streaming)
{
    audio_since_ms = -1;
    last_failure[0] = '\0';
    *streaming = FALSE;
    if (!open_stream(url)) return;
    if (hls_found.found) {
        *streaming = TRUE;
        (void)rip_hls(&hls_found.url, hls_found.body, hls_found.length);
        return;
    }
    if (!choose_track_format(stream_info.content_type)) return;
    resume_tracks(stream_info.meta_interval != NO_META_INTERVAL);
    *streaming = TRUE;
    (void)rip();
}

//==== Reconnecting ====

// retry_unit_ms: the first pause between tries, from KESTRUNE_RETRY_UNIT_MS (1 to 1000
// milliseconds) when it is set to such a number, else one second.
static int retry_unit_ms()
{
    const char *text = getenv("KESTRUNE_RETRY_UNIT_MS");
    long unit = DEFAULT_RETRY_UNIT_MS;
    if (text != nullptr && !whole_number(text, 1, DEFAULT_RETRY_UNIT_MS, &unit))
        return DEFAULT_RETRY_UNIT_MS;
    return (int)unit;
}

// report_end: one line on standard error for a connection or a try that ended: what it was,
// why it ended and the pause before the next try.
static void report_end(BOOL streaming, int tries, int pause_ms)
{
    char pause[32];
    if (pause_ms % 1000 == 0)
        (void)snprintf(pause, sizeof pause, "%d s", pause_ms / 1000);
    else
        (void)snprintf(pause, sizeof pause, "%d ms", pause_ms);
    // A copy: this very line becomes the latest failure while it is written.
    char reason[sizeof last_failure];
    (void)snprintf(reason, sizeof reason, "%s",
                   connection_end.how == CONNECTION_CLOSED ? "the server closed the connection"
                   : last_failure[0] != '\0'               ? last_failure
                                                           : "no reason given");
    if (streaming)
        scream(MSG_ERROR, "connection lost (%s), reconnecting in %s\n", reason, pause);
    else if (tries == 0)
        scream(MSG_ERROR, "connection failed (%s), reconnecting in %s\n", reason, pause);
    else
        scream(MSG_ERROR, "try %d failed (%s), reconnecting in %s\n", tries, reason, pause);
}

// pause_before_try: wait pause_ms, the connection closed; a signal ends the run from here.
static void pause_before_try(int pause_ms)
{
    if (!pause_for(pause_ms)) catch_sig(caught_signal);
}

// stop_run: the orderly end of a run that stops: the tracks keep their whole frames, the
// player gets what it can take at once, everything is closed, and the process exits with
// EXIT_STOPPED.
[[noreturn]] static void stop_run()
{
    end_tracks();
    release_pre_buffer();
    kt_shutdown();
    readahead_release();
    buffer = nullptr;
    exit(EXIT_STOPPED);
}

BOOL start_ripping(const stream_url_t *url)
{
    const int unit_ms = retry_unit_ms();
    int pause_ms = unit_ms;
    int tries = 0; // tries since the last connection that streamed
    relay_begin();
    begin_tracks();
    for (;;) {
        BOOL streaming = FALSE;
        connect_and_rip(url, &streaming);
        if (caught_signal) catch_sig(caught_signal);
        if (hls_ended) stop_run(); // an ended playlist recorded whole, -r or not
        if (!reconnecting || hls_refused) break;
        break_tracks();
        drop_connection();
        if (audio_since_ms >= 0 && now_ms() - audio_since_ms >= GOOD_CONNECTION_UNITS * unit_ms)
            pause_ms = unit_ms;
        report_end(streaming, streaming ? 0 : tries, pause_ms);
        pause_before_try(pause_ms);
        pause_ms =
            pause_ms * 2 < MOST_RETRY_UNITS * unit_ms ? pause_ms * 2 : MOST_RETRY_UNITS * unit_ms;
        tries = streaming ? 1 : tries + 1;
        if (url->classic)
            scream(MSG_ERROR, "reconnecting to %s:%d, try %d\n", url->host, url->port, tries);
        else
            scream(MSG_ERROR, "reconnecting to %s, try %d\n", url->text, tries);
    }
    end_tracks();
    release_pre_buffer();
    return FALSE;
}

//==== Shutdown ====

void kt_shutdown()
{
    scream(MSG_VERBOSE, "shutting down..\n");
    track_close();
    drop_connection();
    scream(MSG_VERBOSE, "done shutting down..\n");
}

void catch_sig(int code)
{
    say_signal(code);
    stop_run();
}
