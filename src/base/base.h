// The base room: what every other room may build on, and nothing that knows
// of a run, a command line or an exit status.
//  - handles.h: owners for C handles (stdio stream, libid3tag tag, malloc'd
//    buffer, file descriptor, shared read-write file mapping).
//  - signal_hold.h: holding the termination signals over a file's change.
//  - output_streams.h: whether standard output and standard error still
//    take writes.
//  - messages.h: the warning line of a file left unchanged.
//
// Include rule for the whole tree: a file includes headers of its own room
// and the contract header of a room below it, never one above:
//   cli -> run -> loudness, soundcheck -> tags -> base
#pragma once

#include "base/handles.h"
#include "base/messages.h"
#include "base/output_streams.h"
#include "base/signal_hold.h"
