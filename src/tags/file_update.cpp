// Changing MP3 files in place through a shared read-write mapping of the
// whole file.
//
// Every change is ordered so that a failing call leaves the file as it was:
// the file is grown before any byte is moved, a failed cut puts the moved
// bytes back, and nothing is touched when the file is not the one the run
// examined (other length, a tag that claims more than the file holds).
//
// What an interruption (a kill, a crash) leaves behind, step by step:
//  - tag of the same size: only offsets 0 to N-1 are written; the file may
//    hold a mix of old and new tag bytes there, the rest is untouched.
//  - smaller tag: while the new tag is copied, the start of the file mixes
//    old and new tag bytes; while the audio moves down, part of it sits at
//    its new place and the rest is still at the old one (a stretch of the
//    audio appears twice); once moved and before the cut, the file has its
//    old length and ends with S - N stale bytes (a copy of its old end).
//  - larger tag: after the grow the file is the old content followed by
//    N - S zero bytes; while the audio moves up, part of it is shifted and
//    the rest is not; once moved and before the tag is copied, the file
//    starts with the old tag, stale bytes, then the audio at offset N.
//  - both tags cut off (-N): as for the smaller tag, with no tag copied.
// No msync is made: the kernel writes the pages back. A crash of the whole
// system can therefore leave any mix of the pages written so far.
#include "tags/file_update.h"

#include "base/base.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

namespace {

constexpr uint64_t kID3v1Size = 128;

// The longest file that both a mapping (size_t) and a file offset (off_t)
// can describe.
constexpr uint64_t kMaxFileLength =
    static_cast<uint64_t>(std::numeric_limits<off_t>::max()) <
            static_cast<uint64_t>(std::numeric_limits<size_t>::max())
        ? static_cast<uint64_t>(std::numeric_limits<off_t>::max())
        : static_cast<uint64_t>(std::numeric_limits<size_t>::max());

void reportUnchanged(const char* path, const char* what, int error) {
  warnFileUnchanged(path, "%s (%s)", what, std::strerror(error));
}

// Opens the file with `flags`; an invalid descriptor (and a message) when
// it cannot be opened.
int openForUpdate(const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC);
  if (fd < 0) reportUnchanged(path, "could not be opened for updating", errno);
  return fd;
}

// True when the open file is still the regular file of `length` bytes that
// the caller examined; otherwise says why on standard error.
bool isAsExamined(int fd, const char* path, uint64_t length) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    reportUnchanged(path, "could not be examined", errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    warnFileUnchanged(path, "not a regular file");
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) != length) {
    warnFileUnchanged(path, "is now %jd bytes long instead of %" PRIu64,
                      static_cast<intmax_t>(st.st_size), length);
    return false;
  }
  return true;
}

// File systems that write a changed block to a new place (always, or for
// blocks shared with a copy such as `cp --reflink` makes), so that even
// rewriting bytes that already exist needs free space.
constexpr unsigned long kCopyOnWriteFileSystems[] = {
    0x9123683EUL,  // btrfs
    0x58465342UL,  // XFS (reflinked copies)
    0x2FC12FC1UL,  // ZFS
    0xCA451A4EUL,  // bcachefs
};

// The free space asked for beyond the bytes rewritten, for the file
// system's own records of the new blocks.
uint64_t copyMargin(uint64_t bytes) { return bytes / 8 + (4u << 20); }

// True when the file system of the open file can take `bytes` rewritten
// bytes. A write through the mapping that finds no free block does not
// fail: the kernel kills the process with SIGBUS, in the middle of a move.
// On a copy-on-write file system every rewritten block needs a new one, so
// there the free space is checked first; elsewhere the blocks exist already
// (the grow has allocated the new ones). Otherwise says why on standard
// error.
bool hasRoomToRewrite(int fd, const char* path, uint64_t bytes) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return true;  // nothing known: as before
  bool copies = false;
  for (unsigned long type : kCopyOnWriteFileSystems) {
    if (static_cast<unsigned long>(fs.f_type) == type) copies = true;
  }
  if (!copies) return true;
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) != 0) return true;
  const uint64_t free_bytes =
      static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  const uint64_t needed = bytes + copyMargin(bytes);
  if (free_bytes >= needed) return true;
  warnFileUnchanged(path,
                    "its file system writes changed blocks anew and has %" PRIu64
                    " bytes free, less than the %" PRIu64 " needed to rewrite it",
                    free_bytes, needed);
  return false;
}

// True when the open file holds `magic` (three bytes) at `offset`.
bool hasMagicAt(int fd, uint64_t offset, const char* magic) {
  char bytes[3];
  ssize_t got = ::pread(fd, bytes, sizeof bytes, static_cast<off_t>(offset));
  return got == static_cast<ssize_t>(sizeof bytes) && std::memcmp(bytes, magic, 3) == 0;
}

// Appends `count` zero bytes to a descriptor opened with O_APPEND. Writing
// real bytes (not just raising the length, which would leave a hole) makes
// the file system allocate the room now, so that a full disk or a size
// limit shows here, before anything has been moved. Returns 0 or the errno
// of the failing write.
int appendZeros(int fd, uint64_t count) {
  static const unsigned char zeros[64 * 1024] = {};
  while (count > 0) {
    size_t chunk = count < sizeof zeros ? static_cast<size_t>(count) : sizeof zeros;
    ssize_t written = ::write(fd, zeros, chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return EIO;  // no progress: give up rather than spin
    count -= static_cast<uint64_t>(written);
  }
  return 0;
}

// Puts the `to` bytes of `tag` at offset 0 and the bytes from offset `from`
// to the end right after them, then cuts the open file (of `length` bytes)
// to `new_length`. Needs to <= from. When the cut fails the moved bytes and
// the saved old start are put back, so the file is again as it was; false
// then, with a message.
bool moveDownAndCut(int fd, const char* path, uint64_t length, uint64_t from,
                    const unsigned char* tag, uint64_t to, uint64_t new_length) {
  if (from == to) {
    if (::ftruncate(fd, static_cast<off_t>(new_length)) != 0) {
      int error = errno;
      std::fprintf(stderr, "WARNING: Error while truncating file!\n");
      reportUnchanged(path, "could not be shortened", error);
      return false;
    }
    return true;
  }

  // The old start is kept so that a failed cut can be undone; it is the
  // old tag region, at most one tag's worth of memory.
  std::unique_ptr<unsigned char[]> saved(new (std::nothrow) unsigned char[from]);
  if (!saved) {
    reportUnchanged(path, "no memory to keep its old tag while moving the audio", ENOMEM);
    return false;
  }
  FileMapping map(fd, length);
  if (!map.valid()) {
    reportUnchanged(path, "could not be mapped", errno);
    return false;
  }
  unsigned char* bytes = map.data();
  std::memcpy(saved.get(), bytes, from);

  if (to > 0) std::memcpy(bytes, tag, to);
  std::memmove(bytes + to, bytes + from, length - from);
  // The cut is made while the mapping still exists: on failure the file
  // still has its old length and the move can be reversed in place.
  if (::ftruncate(fd, static_cast<off_t>(new_length)) != 0) {
    int error = errno;
    std::memmove(bytes + from, bytes + to, length - from);
    std::memcpy(bytes, saved.get(), from);
    std::fprintf(stderr, "WARNING: Error while truncating file!\n");
    reportUnchanged(path, "could not be shortened, its old content was put back", error);
    return false;
  }
  return true;
}

// N == S: the new tag is written over the old one; nothing else changes.
bool writeOverTag(const char* path, uint64_t L, const unsigned char* tag, uint64_t N) {
  {
    FileDescriptor fd(openForUpdate(path, O_RDWR));
    if (!fd.valid() || !isAsExamined(fd.get(), path, L)) return false;
    if (!hasRoomToRewrite(fd.get(), path, N)) return false;
    if (N > 0) {
      FileMapping map(fd.get(), L);
      if (!map.valid()) {
        reportUnchanged(path, "could not be mapped", errno);
        return false;
      }
      std::memcpy(map.data(), tag, N);
    }
  }
  // Writes through a mapping do not reliably bring the modification time
  // forward; the file has changed, so say so.
  ::utimes(path, nullptr);
  return true;
}

// N < S: the new tag goes to offset 0, the audio moves down, the file is cut.
bool shrinkTag(const char* path, uint64_t L, uint64_t S, const unsigned char* tag, uint64_t N) {
  FileDescriptor fd(openForUpdate(path, O_RDWR));
  if (!fd.valid() || !isAsExamined(fd.get(), path, L)) return false;
  if (!hasRoomToRewrite(fd.get(), path, L)) return false;
  return moveDownAndCut(fd.get(), path, L, S, tag, N, L - (S - N));
}

// N > S: the file is grown by d = N - S bytes first, and only when that has
// worked is the audio moved up by d inside a mapping of the grown file and
// the tag copied to offset 0. Mapping the grown length also serves a file
// shorter than its new tag.
bool growTag(const char* path, uint64_t L, uint64_t S, const unsigned char* tag, uint64_t N) {
  const uint64_t d = N - S;
  FileDescriptor fd(openForUpdate(path, O_RDWR | O_APPEND));
  if (!fd.valid() || !isAsExamined(fd.get(), path, L)) return false;
  // The d new bytes, then everything from the old tag on moved or copied.
  if (!hasRoomToRewrite(fd.get(), path, L + d)) return false;

  // What is appended must be removable again should a later step fail. A
  // file that may only be appended to (chattr +a) takes the zeros but
  // refuses both the writable mapping and the cut back; setting its length
  // to what it is already fails there too, and changes nothing anywhere.
  if (::ftruncate(fd.get(), static_cast<off_t>(L)) != 0) {
    reportUnchanged(path, "could not be grown for the new tag", errno);
    return false;
  }

  // Nothing has been moved while this runs: cutting off what was appended
  // restores the file exactly.
  auto cutBack = [&](const char* failure, int error) {
    if (::ftruncate(fd.get(), static_cast<off_t>(L)) != 0) {
      int cut_error = errno;
      std::fprintf(stderr,
                   "WARNING: %s: %s (%s) and could not be cut back to %" PRIu64
                   " bytes (%s); its content is unchanged but up to %" PRIu64
                   " zero bytes follow it\n",
                   path, failure, std::strerror(error), L, std::strerror(cut_error), d);
      return false;
    }
    reportUnchanged(path, failure, error);
    return false;
  };

  int error = appendZeros(fd.get(), d);
  if (error != 0) return cutBack("could not be grown for the new tag", error);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return cutBack("could not be examined after growing", errno);
  if (static_cast<uint64_t>(st.st_size) != L + d) {
    return cutBack("did not reach its new length for the new tag", EIO);
  }
  FileMapping map(fd.get(), L + d);
  if (!map.valid()) return cutBack("could not be mapped", errno);

  unsigned char* bytes = map.data();
  std::memmove(bytes + N, bytes + S, L - S);
  std::memcpy(bytes, tag, N);
  return true;
}

}  // namespace

bool replaceTagInFile(const char* path, uint64_t file_length, uint64_t old_tag_size,
                      const unsigned char* tag, uint64_t tag_size) {
  const uint64_t L = file_length;
  const uint64_t S = old_tag_size;
  const uint64_t N = tag_size;
  if (L == 0) {
    warnFileUnchanged(path, "the file is empty");
    return false;
  }
  if (S > L) {
    warnFileUnchanged(path, "its tag claims %" PRIu64 " bytes but the file holds only %" PRIu64, S,
                      L);
    return false;
  }
  if (L > kMaxFileLength || (N > S && N - S > kMaxFileLength - L)) {
    warnFileUnchanged(path, "the new tag would make the file too long");
    return false;
  }
  if (N == S) return writeOverTag(path, L, tag, N);
  if (N < S) return shrinkTag(path, L, S, tag, N);
  return growTag(path, L, S, tag, N);
}

bool eraseID3v1Tag(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return false;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  // Only an ID3v1 tag is cut: a file that no longer ends with one (changed
  // by someone else since it was probed) keeps its last bytes.
  bool ends_with_tag = false;
  if (length >= kID3v1Size) {
    FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    ends_with_tag = fd.valid() && hasMagicAt(fd.get(), length - kID3v1Size, "TAG");
  }
  if (!ends_with_tag) {
    warnFileUnchanged(path, "does not end with an ID3v1 tag");
    return true;
  }
  if (::truncate(path, static_cast<off_t>(length - kID3v1Size)) != 0) {
    std::fprintf(stderr, "WARNING: Error while truncating file!\n");
  }
  return true;
}

bool stripTagsFromFile(const char* path, uint64_t file_length, uint64_t id3v2_size,
                       bool has_id3v1) {
  const uint64_t L = file_length;
  const uint64_t S = id3v2_size;
  const bool has_v1 = has_id3v1;
  const bool has_v2 = S > 0;
  if (S > L || (has_v1 && L - S < kID3v1Size)) {
    warnFileUnchanged(path, "its tags claim %" PRIu64 " bytes but the file holds only %" PRIu64,
                      S + (has_v1 ? kID3v1Size : 0), L);
    return false;
  }
  const uint64_t cut = S + (has_v1 ? kID3v1Size : 0);

  FileDescriptor fd(openForUpdate(path, O_RDWR));
  if (!fd.valid() || !isAsExamined(fd.get(), path, L)) return false;
  // The tags found when the run began must still be where they were.
  if ((has_v2 && !hasMagicAt(fd.get(), 0, "ID3")) ||
      (has_v1 && !hasMagicAt(fd.get(), L - kID3v1Size, "TAG"))) {
    warnFileUnchanged(path, "its tags are no longer where they were found");
    return false;
  }
  if (!hasRoomToRewrite(fd.get(), path, L)) return false;
  return moveDownAndCut(fd.get(), path, L, S, nullptr, 0, L - cut);
}
