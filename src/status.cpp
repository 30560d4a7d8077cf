// status.cpp - the status line and the response header on the console

#include "status.h"

#include "error.h"
#include "text.h"

#include <cstdlib>
#include <cstring>

//==== Shared state ====
BOOL counter_disabled = FALSE; // status line off; disable_counter (-c, -l)

void disable_counter()
{
    counter_disabled = TRUE;
}

void print_status(const char *shown_title, long file_size, BOOL pre_buffering)
{
    if (counter_disabled) {
        if (file_size == 0) scream(MSG_NORMAL, "Current Track: %s\n", shown_title);
        return;
    }
    if (file_size == 0) scream(MSG_ERROR, "\n");
    scream(MSG_ERROR, "Current Track: %s [%ld] %s\r", shown_title, file_size,
           pre_buffering ? "pre-buffering" : "             ");
}

void print_header(const char *header, size_t length)
{
    const size_t size = length + 1;
    char *shown = static_cast<char *>(malloc(size));
    if (shown == nullptr) return; // a header not shown loses nothing recorded
    printable_bytes(shown, size, header, length, TRUE);
    scream(MSG_NORMAL, "%s", shown);
    scream(MSG_NORMAL, "ready...\n");
    free(shown);
}
