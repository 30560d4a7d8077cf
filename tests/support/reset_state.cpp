// reset_state.cpp - put every process-wide variable of kestrune back to its starting value

#include "reset_state.h"

#include "charset.h"
#include "error.h"
#include "hls.h"
#include "http.h"
#include "icy.h"
#include "net.h"
#include "readahead.h"
#include "relay.h"
#include "run.h"
#include "shift.h"
#include "status.h"
#include "timelimit.h"
#include "trackfile.h"
#include "tracks.h"
#include "wait.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

// Resets the recorder's globals one by one, so a test does not inherit settings, a connection or
// an open track from an earlier test in the same process. Nothing is found automatically: a new
// global needs its own line here. Memory and handles are released before their variables are
// overwritten.
void reset_shared_state()
{
    // free accepts null, and the null stored next keeps a second reset from freeing the same block
    // again.
    free(dest_directory);
    dest_directory = nullptr;
    counter_disabled = FALSE;
    outputing_tracks = TRUE;
    keeping_complete = FALSE;
    tagging_tracks = FALSE;
    shift_ms = 0;
    dumping_to_stdout = FALSE;
    reconnecting = FALSE;
    stall_seconds = DEFAULT_STALL_SECONDS;
    time_limit_seconds = 0;
    drop_connection();
    clear_connection_end();
    set_chunked_body(FALSE); // open_connection does this for the program's own connections
    memset(&stream_info, 0, sizeof stream_info);
    memset(&response, 0, sizeof response);
    hls_found.found = FALSE;
    hls_ended = FALSE;
    hls_refused = FALSE;
    (void)snprintf(user_agent, sizeof user_agent, "kestrune");
    memset(header_buffer, 0, sizeof header_buffer);
    memset(stream_title, 0, sizeof stream_title);
    audio_since_ms = -1;
    memset(meta_title, 0, sizeof meta_title);
    // (iconv_t)-1 is what iconv_open returns on failure; here it marks that no decoder is open, so
    // it must not reach iconv_close.
    if (text_decoder != (iconv_t)-1) (void)iconv_close(text_decoder);
    text_decoder = (iconv_t)-1;
    charset_mode = CHARSET_GUESS;
    decoder_failed = FALSE;
    readahead_set_flush(nullptr);
    readahead_release();
    buffer = nullptr;
    buffer_size = 0;
    track_close();
    track_forget();
    // Zeroed after track_close, so a value left by closing cannot survive.
    file_size = 0;
    track_last_frame = 0;
    relay_begin();
    caught_signal = 0;

    memset(logfile, 0, sizeof logfile);
    logging_errors = FALSE;
    is_verbose = FALSE;
    console_is_relay = FALSE;
    memset(last_failure, 0, sizeof last_failure);
}
