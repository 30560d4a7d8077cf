// types.h - the BOOL type shared by every kestrune module
#ifndef KESTRUNE_TYPES_H
#define KESTRUNE_TYPES_H

// Any non-zero value tests as true; operations that can fail return TRUE or FALSE.
typedef int BOOL;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

#endif
