// kestrune_lib.h - shared state and operations of the recorder: audio and metadata blocks,
// track output, stdout relay, rip loops and shutdown
#ifndef KESTRUNE_LIB_H
#define KESTRUNE_LIB_H

#include "http.h"
#include "net.h"
#include "types.h"

#include <csignal>
#include <cstddef>

// Exit statuses, so that a supervisor can tell a stop from a failure from a wrong command.
constexpr int EXIT_STOPPED = 0; // SIGINT or SIGTERM ended the run
constexpr int EXIT_FAILED = 1;  // the run ended by itself: a failure, the server's close included
constexpr int EXIT_USAGE = 2;   // the command line asks for no recording that can be made

// Audio bytes since the last whole frame, without a trusted run again, after which the
// recording gives up.
constexpr long long JUNK_LIMIT = 256 * 1024;

// Seconds a connection may deliver no byte before it counts as stalled, unless -t says.
constexpr int DEFAULT_STALL_SECONDS = 30;
constexpr int MOST_STALL_SECONDS = 24 * 60 * 60;

//==== Shared state ====
extern char *dest_directory;   // track file prefix ending in "/", or none; set_dest_directory
extern BOOL counter_disabled;  // status line off; disable_counter (-c, -l)
extern BOOL outputing_tracks;  // track files are written; FALSE through dont_write_tracks
extern BOOL dumping_to_stdout; // relay audio to standard output; dump_to_stdout
extern char stream_title[512]; // the current track's title, at most 511 bytes; set_title
extern char meta_title[512];   // title of the latest metadata block, "" for none; get_meta_data
extern char *buffer;           // the audio block in hand, inside readahead; buffer_data
extern int buffer_size;        // its bytes that arrived; buffer_data
extern long file_size;         // bytes in the current track; before one, audio received
extern int current_file;       // open track file descriptor, or -1
extern BOOL shutting_down;     // set by kt_shutdown; a failed read then stays quiet
extern char pre_buffer[65536]; // relayed audio held back before the first write to stdout
extern long pre_buffer_count;  // bytes held in pre_buffer, or -1 once writing straight out
extern volatile sig_atomic_t caught_signal; // first SIGINT/SIGTERM number, 0 before; note_signal
extern BOOL reconnecting; // a run that ends by itself connects again; keep_reconnecting
extern int stall_seconds; // silence that stalls a connection, 1 to MOST_STALL_SECONDS

//==== Settings ====
void disable_counter();
void dont_write_tracks();
void dump_to_stdout();
void keep_reconnecting();
BOOL set_stall_time(const char *str);
void set_dest_directory(const char *str);
void add_trailing_slash(char *str);

//==== Audio and metadata blocks ====
BOOL buffer_data(int size);
BOOL get_meta_data_size(int *meta_data_size);
BOOL get_meta_data(int meta_data_size);

//==== Track files ====
void clean_file_name(char *str);
void track_file_name(char *name, size_t size, const char *title, int copy);
BOOL choose_track_format();
void begin_tracks();
BOOL take_audio();
BOOL take_title();
BOOL take_station_name();
BOOL start_new_file();
void break_tracks();
void resume_tracks();
void end_tracks();

//==== Stdout relay ====
void relay_to_stdout(const char *data, int length);

//==== Rip loops ====
BOOL start_ripping(const stream_url_t *url);
BOOL rip_without_meta_data();
BOOL rip_with_meta_data();
void print_status();

//==== Shutdown ====
void note_signal(int code);
[[noreturn]] void catch_sig(int code);
void kt_shutdown();

#endif
