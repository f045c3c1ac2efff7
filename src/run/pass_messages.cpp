/*
 * Prints the lines that passes share, to standard output for tag findings and to standard error
 * for warnings and failures. Nothing here exits: failRun and stopAfterFile return a status for the
 * caller to pass on.
 */
#include "run/pass_messages.h"

#include <cstdio>

#include "base/base.h"

const char* const kUnreadableFileMessage = "File could not be read or is empty.";
const char* const kCannotExamineMessage = "Error while opening file for updating!";

void reportProbe(const TagProbe& probe, bool verbose) {
  if (!verbose) return;
  if (probe.has_id3v1) std::printf("File has an ID3v1 tag.\n");
  if (probe.has_id3v2) std::printf("File has an ID3v2 tag.\n");
}

void reportKeptID3v1(ID3v1Anchor anchor, bool verbose) {
  if (!verbose) return;
  // Stands for every anchor not matched below, so kNone would print it too.
  const char* why = "the bytes before it could not be read";
  if (anchor == ID3v1Anchor::kLyrics3) why = "a Lyrics3 block before it relies on it";
  if (anchor == ID3v1Anchor::kAPEv2) why = "an APEv2 tag before it relies on it";
  if (anchor == ID3v1Anchor::kExtended) why = "an extended ID3v1 block (TAG+) before it belongs to it";
  std::printf("Keeping old id3v1 tag: %s.\n", why);
}

void reportSameFile(const char* path, const char* first_path) {
  std::fprintf(stderr, "WARNING: %s: same file as %s; written once\n", path, first_path);
}

int failRun(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stdout);
  return 1;
}

int stopAfterFile(const char* path) {
  // Tested before the streams, so a held signal stops the run without the stream message.
  if (heldSignal().signal != 0) return 1;
  const char* stream = failedStandardStream();
  if (stream == nullptr) return 0;
  // Tried even when standard error is the failed stream; the returned 1 still reports the stop.
  std::fprintf(stderr, "sonorel: could not write to %s; stopped after %s; no later file was changed\n",
               stream, path);
  return 1;
}
