// What more than one pass prints: the probe's findings, and the messages
// that end a run.
#pragma once

#include "tags/tags.h"

// The line that ends a run on a file that opens but yields no byte.
extern const char* const kUnreadableFileMessage;
// The line that ends a run on a file that cannot be examined with stat.
extern const char* const kCannotExamineMessage;

// "File has an ID3v1 tag." / "File has an ID3v2 tag." when verbose.
void reportProbe(const TagProbe& probe, bool verbose);

// "Keeping old id3v1 tag: <why>." when verbose, for an ID3v1 tag kept for
// what stands right before it (`anchor` is not kNone).
void reportKeptID3v1(ID3v1Anchor anchor, bool verbose);

// A later name of a file the run has already named: the write and strip
// passes change it only at its first name.
void reportSameFile(const char* path, const char* first_path);

// `message` and a newline on standard error, standard output flushed; the
// exit status of a failed run, 1.
int failRun(const char* message);

// Called after each file's turn: whether the run stops here rather than go
// on with the next file. It stops when a termination signal was held during
// a change (main then ends the process by that signal) or when standard
// output or standard error no longer takes writes: then "sonorel: could not
// write to standard output; stopped after PATH; no later file was changed"
// (or standard error) goes to standard error. Returns 0 to go on, or the
// exit status of the stopped run, 1.
int stopAfterFile(const char* path);
