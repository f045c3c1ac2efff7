// Changing a file so that a crash, SIGKILL or power cut at any instant
// leaves it recoverable, and so that a change reported done is on disk.
//
// Every change the tool makes to a file is one `FileChange`: a stretch of
// the file moved (the audio, when the tag grows or shrinks or is cut off),
// then `head` written at offset 0 (the new tag, or the patched tag of -i)
// and `tail` after the moved stretch (an APEv2 tag after the audio with new
// values, and what followed it), then the length set. Before the first byte of the file is written, a
// recovery record that describes the change is made durable beside the
// file, under a name derived from the file's; it is removed only once the
// changed file is durable. A later run that finds the record finishes the
// change before it reads the file (finishInterruptedChange).
//
// The record ("." NAME ".sonorel-redo" in the file's directory, or
// ".sonorel-redo-" and a hash of NAME when that would be too long) holds:
//   - a header: magic, version, the file's device, inode and owner, its
//     length before and after, the move (from, to, length), the window
//     size, the head's length, the tail's length and place, and a checksum
//     over all of it, the head and the tail;
//   - the head bytes, then the tail bytes;
//   - two window slots. The move goes in windows of at most kWindowBytes,
//     from the top down when the stretch moves up, from the bottom up when
//     it moves down, so that the bytes every later window reads are never
//     written by an earlier one. Window w goes to slot w % 2 with its
//     number, place, length, a checksum, and its bytes as they are to be
//     written.
//
// The order of writes and syncs, for one file:
//   1. the record created with O_CREAT|O_EXCL|O_NOFOLLOW (a name planted in
//      advance, a symlink too, makes the change fail, never redirects it),
//      header, head and empty slots written; fsync(record); fsync(directory).
//      Until this is done the file is untouched: a record that does not
//      check out is one whose file was never written.
//   2. a stretch that moves up: the file grown to its new length by writing
//      zeros (a full disk or a size limit shows here, and the file is cut
//      back and the record removed: unchanged).
//   3. per window: its bytes read from the file, written to its slot;
//      fdatasync(record); written to the file; fdatasync(file). A slot
//      torn by a power cut is found by its checksum; then the other slot's
//      window is the last one whose writes may have begun, and it is
//      complete on disk.
//   4. head written at offset 0, tail at its place; ftruncate to the new
//      length; fsync(file).
//   5. the record unlinked. The change is done: the file is durable. The
//      unlink is made durable by the directory's fsync in step 1 of the next
//      change in the same directory, or by syncRecordRemovals when the pass
//      ends (before another directory is written to, at the latest). A
//      power cut before that may bring the record back; the next run then
//      writes the same bytes into the complete file once more.
// Finishing an interrupted change: the last window whose slot checks out
// is written again from the slot (writing the same bytes twice is
// harmless), the windows after it are made from the file as in step 3
// (their source bytes are untouched), then steps 4 and 5.
//
// A change with nothing to write (a pure cut, as of an ID3v1 tag alone) is
// one ftruncate, atomic by itself, and needs no record: ftruncate, fsync.
#pragma once

#include <cstdint>
#include <string>

// The largest window of the move, and so what a record holds besides the
// head: two slots of it.
constexpr uint64_t kWindowBytes = 8u << 20;

struct FileChange {
  uint64_t old_length = 0;
  uint64_t new_length = 0;
  // The `move_length` bytes at `move_from` go to `move_to` (first).
  uint64_t move_from = 0;
  uint64_t move_to = 0;
  uint64_t move_length = 0;
  // Then these bytes go to offset 0.
  const unsigned char* head = nullptr;
  uint64_t head_length = 0;
  // And these to `tail_at`, at or after the end of the moved stretch (the
  // tags after the audio, rewritten with the new tag).
  const unsigned char* tail = nullptr;
  uint64_t tail_length = 0;
  uint64_t tail_at = 0;
};

enum class ChangeOutcome {
  kDone,       // the file holds the new content, durably
  kUnchanged,  // nothing was written to the file (a warning was printed)
  kRecorded,   // a write failed midway: the record stays for the next run
  kUnsynced,   // a cut made without a record whose sync failed: whether it is
               // on disk is not known (a warning was printed)
};

// Makes `change` to the file open (read-write) on `fd`, which the caller
// has locked and checked, in the order above. `path` names it in messages
// and locates the record's directory; the directory's entry must be the
// open file. Prints a warning naming the file unless the outcome is kDone.
ChangeOutcome applyFileChange(int fd, const char* path, const FileChange& change);

enum class RecoveryOutcome {
  kNothing,      // no record (or one that could be removed): go on
  kFinished,     // an interrupted change was finished: go on
  kLeaveAlone,   // a record that is not applied, or could not be: the
                 // file must be neither read nor changed in this run
};

// Looks for the record of the file at `path` and, when it is one of the
// tool's that matches the file, finishes the change it describes, under
// the file's lock; says so in one line on standard error. A record whose
// header does not check out (the run that made it was stopped before
// writing the file) is removed. A record that is not a regular file of the
// file's owner or of root, or that names another file or state, is left
// where it is and the file is left alone. With `display_only` nothing is
// written or removed: a file with a record to finish is left alone.
RecoveryOutcome finishInterruptedChange(const char* path, bool display_only);

// Makes the removals of step 5 durable that the next change has not; each
// pass calls it (through RecordRemovalsSynced) before it ends.
void syncRecordRemovals();

// Calls syncRecordRemovals when it goes out of scope: a pass holds one for
// its whole run, so that every way out of it syncs.
class RecordRemovalsSynced {
 public:
  RecordRemovalsSynced() = default;
  ~RecordRemovalsSynced() { syncRecordRemovals(); }
  RecordRemovalsSynced(const RecordRemovalsSynced&) = delete;
  RecordRemovalsSynced& operator=(const RecordRemovalsSynced&) = delete;
};

// The name of the record of a file called `name` (no directory).
std::string recoveryRecordName(const std::string& name);
