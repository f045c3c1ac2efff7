#include "tags/file_identity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include <id3tag.h>

#include "base/base.h"
#include "tags/trailing_tags.h"

namespace {

constexpr size_t kHeadBytes = 2048;
constexpr size_t kTailBytes = 128;
// How often a held lock is tried again.
constexpr long kLockPollNanoseconds = 20 * 1000 * 1000;

// Reads up to `count` bytes at `offset`; the number read.
size_t readAt(int fd, unsigned char* bytes, size_t count, uint64_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

double secondsNow() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int openWithoutWaiting(const char* path, int flags) {
  return ::open(path, flags | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

FileIdentity identifyOpenFile(int fd) {
  FileIdentity identity;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return identity;
  identity.known = true;
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  identity.length = static_cast<uint64_t>(st.st_size);

  // The tail first: a file shorter than 128 bytes has none, so no ID3v1.
  if (identity.length >= kTailBytes) {
    unsigned char tail[kTailBytes];
    identity.has_id3v1 = readAt(fd, tail, kTailBytes, identity.length - kTailBytes) == kTailBytes &&
                         id3_tag_query(tail, kTailBytes) == static_cast<signed long>(kTailBytes) &&
                         endsWithID3v1(fd, identity.length);
  }
  unsigned char head[kHeadBytes];
  size_t head_count = readAt(fd, head, kHeadBytes, 0);
  identity.id3v2_size = head_count > 0 ? id3v2TagSizeInFile(fd, head, head_count) : 0;
  identity.has_id3v2 = identity.id3v2_size > 0;
  return identity;
}

FileIdentity identityOf(const struct stat& st, const TagProbe& probe) {
  FileIdentity identity;
  identity.known = S_ISREG(st.st_mode);
  identity.device = static_cast<uint64_t>(st.st_dev);
  identity.inode = static_cast<uint64_t>(st.st_ino);
  identity.length = static_cast<uint64_t>(st.st_size);
  identity.id3v2_size = probe.id3v2_size;
  identity.has_id3v1 = probe.has_id3v1;
  identity.has_id3v2 = probe.has_id3v2;
  return identity;
}

FileIdentity identifyFile(const char* path) {
  FileDescriptor fd(openWithoutWaiting(path, O_RDONLY));
  if (!fd.valid()) return FileIdentity();
  return identifyOpenFile(fd.get());
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.known && b.known && a.device == b.device && a.inode == b.inode;
}

bool sameState(const FileIdentity& a, const FileIdentity& b) {
  return sameFile(a, b) && a.length == b.length && a.id3v2_size == b.id3v2_size &&
         a.has_id3v1 == b.has_id3v1 && a.has_id3v2 == b.has_id3v2;
}

std::vector<size_t> firstOccurrences(const std::vector<FileIdentity>& identities) {
  std::vector<size_t> first(identities.size());
  std::map<std::pair<uint64_t, uint64_t>, size_t> seen;
  for (size_t i = 0; i < identities.size(); ++i) {
    first[i] = i;
    if (!identities[i].known) continue;
    auto found = seen.emplace(std::make_pair(identities[i].device, identities[i].inode), i);
    first[i] = found.first->second;
  }
  return first;
}

int lockExclusively(int fd) {
  // A lock is held only while another run changes one file, so it is
  // polled for a little while rather than waited for without end: a run
  // that hangs, or another program that keeps the file locked, must not
  // stop this one.
  const double deadline = secondsNow() + kLockWaitSeconds;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    // A file system without such locks: the caller's check is still made.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL) return 0;
    if (errno != EWOULDBLOCK) return errno;
    if (secondsNow() >= deadline) return EWOULDBLOCK;
    struct timespec pause = {0, kLockPollNanoseconds};
    ::nanosleep(&pause, nullptr);
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

bool FileLock::lockAsMeasured(const char* path, const FileIdentity& measured) {
  // Opened for writing at once: the change goes through this descriptor, and
  // where flock is carried out as a record lock (NFS) an exclusive lock
  // needs one open for writing anyway.
  fd_ = openWithoutWaiting(path, O_RDWR);
  if (fd_ < 0) {
    warnFileUnchanged(path, "could not be opened for updating (%s)", std::strerror(errno));
    return false;
  }
  int error = lockExclusively(fd_);
  if (error == EWOULDBLOCK) {
    warnFileUnchanged(path, "another run kept the file locked for %d seconds", kLockWaitSeconds);
    return false;
  }
  if (error != 0) {
    warnFileUnchanged(path, "could not be locked for updating (%s)", std::strerror(error));
    return false;
  }
  identity_ = identifyOpenFile(fd_);
  if (!sameState(identity_, measured)) {
    warnFileUnchanged(path, "the file changed since it was measured");
    return false;
  }
  return true;
}
