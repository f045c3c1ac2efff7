// What a run knows of a file it measured, and the step that every change of
// a file begins with: take an exclusive advisory lock on it, then make sure
// it is still the file that was measured.
//
// A file is changed from what was found in it earlier (the ID3v2 tag size,
// the ID3v1 tag). A file named twice, or changed by another program or
// another run of this tool since, would be changed from stale figures: a
// second tag put in front of the first, audio cut at the wrong place. The
// lock keeps two runs of this tool from changing one file at the same time;
// other programs do not take it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tags/probe.h"

struct FileIdentity {
  bool known = false;  // false: the file could not be opened or examined
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t length = 0;
  uint64_t id3v2_size = 0;  // 0 when the file has no ID3v2 tag
  bool has_id3v1 = false;
  bool has_id3v2 = false;
};

// The identity of an open file: its status and its tags, read through the
// descriptor by the same rules as the tag probe.
FileIdentity identifyOpenFile(int fd);

// The identity of a file with status `st` whose tags the probe found.
FileIdentity identityOf(const struct stat& st, const TagProbe& probe);

// Opens the path read-only (without waiting, should it name a FIFO) and
// identifies the file.
FileIdentity identifyFile(const char* path);

// The same file: the same device and inode, under whatever name.
bool sameFile(const FileIdentity& a, const FileIdentity& b);

// The same file in the same state: length and tags as well.
bool sameState(const FileIdentity& a, const FileIdentity& b);

// For each entry, the index of the first entry that is the same file (its
// own index when no earlier entry is). Unknown files match nothing.
std::vector<size_t> firstOccurrences(const std::vector<FileIdentity>& identities);

// How long a file that another run holds is waited for.
constexpr int kLockWaitSeconds = 5;

// Takes an exclusive flock on the descriptor, waiting up to
// kLockWaitSeconds while another open file holds it. Returns 0 (also when
// the file system has no such locks), EWOULDBLOCK when it was still held at
// the end, or the errno of the failing call.
int lockExclusively(int fd);

// Owns a read-write descriptor that holds an exclusive lock on a file; the
// lock goes when it is destroyed. Every change of the file goes through it.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens the path and locks it (waiting as lockExclusively does), then
  // checks that the open file is still `measured`. False, with a warning
  // naming the file on standard error, when it cannot be opened or locked
  // or has changed: the caller leaves it alone. Only the descriptor is
  // examined, so the check is made on the file that is locked.
  bool lockAsMeasured(const char* path, const FileIdentity& measured);

  // The file as it is now, under the lock (after lockAsMeasured).
  const FileIdentity& identity() const { return identity_; }
  // The locked descriptor, open for reading and writing.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  FileIdentity identity_;
};
