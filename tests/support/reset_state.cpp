// reset_state.cpp - put every process-wide variable of kestrune back to its starting value

#include "reset_state.h"

#include "error.h"
#include "http.h"
#include "icy.h"
#include "net.h"
#include "readahead.h"
#include "relay.h"
#include "run.h"
#include "shift.h"
#include "status.h"
#include "trackfile.h"
#include "tracks.h"
#include "wait.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

void reset_shared_state()
{
    free(dest_directory);
    dest_directory = nullptr;
    counter_disabled = FALSE;
    outputing_tracks = TRUE;
    keeping_complete = FALSE;
    shift_ms = 0;
    dumping_to_stdout = FALSE;
    reconnecting = FALSE;
    stall_seconds = DEFAULT_STALL_SECONDS;
    drop_connection();
    clear_connection_end();
    set_chunked_body(FALSE);
    memset(&stream_info, 0, sizeof stream_info);
    memset(&response, 0, sizeof response);
    (void)snprintf(user_agent, sizeof user_agent, "kestrune");
    memset(header_buffer, 0, sizeof header_buffer);
    memset(stream_title, 0, sizeof stream_title);
    memset(meta_title, 0, sizeof meta_title);
    readahead_set_flush(nullptr);
    readahead_release();
    buffer = nullptr;
    buffer_size = 0;
    track_close();
    track_forget();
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
