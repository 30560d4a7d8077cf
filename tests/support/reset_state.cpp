// reset_state.cpp - put every process-wide variable of kestrune back to its starting value

#include "reset_state.h"

#include "error.h"
#include "kestrune_lib.h"
#include "readahead.h"
#include "tls.h"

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
    dumping_to_stdout = FALSE;
    reconnecting = FALSE;
    stall_seconds = DEFAULT_STALL_SECONDS;
    drop_connection();
    server_closed = FALSE;
    stalled = FALSE;
    tls_failed = FALSE;
    memset(&stream_info, 0, sizeof stream_info);
    memset(&response, 0, sizeof response);
    (void)snprintf(user_agent, sizeof user_agent, "kestrune");
    memset(header_buffer, 0, sizeof header_buffer);
    memset(stream_title, 0, sizeof stream_title);
    memset(meta_title, 0, sizeof meta_title);
    readahead_release();
    buffer = nullptr;
    buffer_size = 0;
    file_size = 0;
    if (current_file >= 0) (void)close(current_file);
    current_file = -1;
    shutting_down = FALSE;
    memset(pre_buffer, 0, sizeof pre_buffer);
    pre_buffer_count = 0;
    caught_signal = 0;

    memset(logfile, 0, sizeof logfile);
    logging_errors = FALSE;
    is_verbose = FALSE;
    console_is_relay = FALSE;
    memset(last_failure, 0, sizeof last_failure);
}
