// reset_state.h - put every process-wide variable of kestrune back to its starting value
#ifndef KESTRUNE_RESET_STATE_H
#define KESTRUNE_RESET_STATE_H

// reset_shared_state: the settings, the recording state, the relay and the message settings
// as they stand when the program starts. Closes a track file or socket a test left open.
void reset_shared_state();

#endif
