// The recovery record and the change made under it; the order of writes and
// syncs is set out in recovery_record.h.
#include "tags/recovery_record.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/base.h"
#include "tags/file_identity.h"

namespace {

constexpr unsigned char kRecordMagic[8] = {'S', 'N', 'R', 'L', 'R', 'E', 'D', 'O'};
constexpr unsigned char kSlotMagic[8] = {'S', 'N', 'R', 'L', 'S', 'L', 'O', 'T'};
constexpr uint64_t kRecordVersion = 1;
constexpr size_t kHeaderBytes = 128;
constexpr size_t kSlotHeaderBytes = 64;
constexpr uint64_t kSlotAlignment = 4096;
constexpr char kRecordSuffix[] = ".sonorel-redo";

// ---- Bytes in a fixed order -------------------------------------------------

void put64(unsigned char* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t get64(const unsigned char* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;

uint64_t mixLane(uint64_t lane, uint64_t word) {
  return rotl(lane + word * kPrime2, 31) * kPrime1;
}

// A 64-bit checksum over `count` bytes, continuing from `seed`: four lanes
// over 32-byte blocks, so that a window of megabytes costs little beside
// writing it. Words are read little-endian on every processor.
uint64_t checksum(const unsigned char* bytes, uint64_t count, uint64_t seed) {
  uint64_t lanes[4] = {seed + kPrime1 + kPrime2, seed + kPrime2, seed, seed - kPrime1};
  uint64_t at = 0;
  for (; at + 32 <= count; at += 32) {
    for (int k = 0; k < 4; ++k) lanes[k] = mixLane(lanes[k], get64(bytes + at + 8 * k));
  }
  uint64_t hash = rotl(lanes[0], 1) + rotl(lanes[1], 7) + rotl(lanes[2], 12) + rotl(lanes[3], 18);
  hash ^= count * kPrime3;
  for (; at < count; ++at) hash = rotl(hash ^ (bytes[at] * kPrime3), 11) * kPrime1;
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  return hash;
}

// ---- System calls, whole -------------------------------------------------------

// Reads exactly `count` bytes at `offset`: 0, or the errno (EIO for a file
// that ends early).
int readExactly(int fd, unsigned char* bytes, uint64_t count, uint64_t offset) {
  while (count > 0) {
    size_t chunk = count < (1u << 30) ? static_cast<size_t>(count) : (1u << 30);
    ssize_t got = ::pread(fd, bytes, chunk, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno;
    if (got == 0) return EIO;
    bytes += got;
    offset += static_cast<uint64_t>(got);
    count -= static_cast<uint64_t>(got);
  }
  return 0;
}

// Writes exactly `count` bytes at `offset`: 0, or the errno.
int writeExactly(int fd, const unsigned char* bytes, uint64_t count, uint64_t offset) {
  while (count > 0) {
    size_t chunk = count < (1u << 30) ? static_cast<size_t>(count) : (1u << 30);
    ssize_t put = ::pwrite(fd, bytes, chunk, static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return EIO;
    bytes += put;
    offset += static_cast<uint64_t>(put);
    count -= static_cast<uint64_t>(put);
  }
  return 0;
}

// Writes `count` zero bytes at `offset`: real blocks, not a hole, so that
// the room is taken now.
int writeZeros(int fd, uint64_t count, uint64_t offset) {
  static const unsigned char zeros[256 * 1024] = {};
  while (count > 0) {
    uint64_t chunk = count < sizeof zeros ? count : sizeof zeros;
    if (int error = writeExactly(fd, zeros, chunk, offset)) return error;
    offset += chunk;
    count -= chunk;
  }
  return 0;
}

// Takes the room for `count` bytes at `offset` (zeros to read), with one
// call where the file system can, else by writing zeros.
int reserve(int fd, uint64_t offset, uint64_t count) {
  if (::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(count)) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  return writeZeros(fd, count, offset);
}

int syncFile(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }
int syncData(int fd) { return ::fdatasync(fd) == 0 ? 0 : errno; }

// A directory's fsync makes the names created and removed in it durable.
// Some file systems refuse it on a directory (EINVAL, or no such operation)
// and keep names as they keep them; that counts as done, as it is all that
// can be asked of them.
int syncDirectory(int dirfd) {
  if (::fsync(dirfd) == 0 || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) return 0;
  return errno;
}

// ---- Where the record lives ---------------------------------------------------

uint64_t nameHash(const std::string& name) {
  uint64_t hash = 0xCBF29CE484222325ULL;
  for (unsigned char c : name) hash = (hash ^ c) * 0x100000001B3ULL;
  return hash;
}

// The file's directory, opened, and the file's name in it: from the path
// with every symbolic link resolved, so that the record is found whichever
// name the file is given by.
struct Place {
  std::string resolved;
  std::string name;
  std::string record;
  int dirfd = -1;
  ~Place() {
    if (dirfd >= 0) ::close(dirfd);
  }
};

// Fills `place`; 0 or the errno.
int locate(const char* path, Place& place) {
  char real[PATH_MAX];
  if (::realpath(path, real) == nullptr) return errno;
  place.resolved = real;
  const size_t slash = place.resolved.rfind('/');
  const std::string dir = slash == 0 ? "/" : place.resolved.substr(0, slash);
  place.name = place.resolved.substr(slash + 1);
  place.record = recoveryRecordName(place.name);
  place.dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return place.dirfd >= 0 ? 0 : errno;
}

// True when the directory's entry for the file is the open file.
bool entryIsFile(const Place& place, int fd) {
  struct stat entry;
  struct stat open_file;
  return ::fstatat(place.dirfd, place.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &open_file) == 0 && entry.st_dev == open_file.st_dev &&
         entry.st_ino == open_file.st_ino;
}

// ---- The record's layout --------------------------------------------------------

struct Record {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t owner = 0;
  // The file had other hard links: it bears the sticky bit while the
  // change is under way (see setMidChangeMark).
  bool marked = false;
  FileChange change;
  uint64_t window = kWindowBytes;
  std::unique_ptr<unsigned char[]> head;  // head and tail, read back from a record

  // The head and the tail, which the record holds one after the other.
  uint64_t bytesLength() const { return change.head_length + change.tail_length; }

  uint64_t slotWindow() const { return change.move_length < window ? change.move_length : window; }
  uint64_t windowCount() const {
    return change.move_length == 0 ? 0 : (change.move_length + window - 1) / window;
  }
  uint64_t slotsOffset() const {
    uint64_t end = kHeaderBytes + bytesLength();
    return (end + kSlotAlignment - 1) / kSlotAlignment * kSlotAlignment;
  }
  uint64_t slotOffset(uint64_t slot) const {
    return slotsOffset() + slot * (kSlotHeaderBytes + slotWindow());
  }
  uint64_t slotCount() const { return windowCount() < 2 ? windowCount() : 2; }
  uint64_t size() const {
    return change.move_length == 0 ? kHeaderBytes + bytesLength() : slotOffset(slotCount());
  }
  bool movesUp() const { return change.move_to > change.move_from; }
  // Window w as offsets into the moved stretch.
  void windowRange(uint64_t w, uint64_t& begin, uint64_t& length) const {
    const uint64_t total = change.move_length;
    if (movesUp()) {
      const uint64_t end = total - w * window;
      begin = end > window ? end - window : 0;
      length = end - begin;
    } else {
      begin = w * window;
      length = total - begin < window ? total - begin : window;
    }
  }
  // The highest offset the change writes or moves to.
  uint64_t reach() const {
    uint64_t moved = change.move_to + change.move_length;
    return moved > change.new_length ? moved : change.new_length;
  }
};

void encodeHeader(const Record& r, unsigned char* header) {
  std::memset(header, 0, kHeaderBytes);
  std::memcpy(header, kRecordMagic, 8);
  const uint64_t fields[] = {kRecordVersion,        r.device,
                             r.inode,               r.owner,
                             r.change.old_length,   r.change.new_length,
                             r.change.move_from,    r.change.move_to,
                             r.change.move_length,  r.window,
                             r.change.head_length,  r.change.tail_length,
                             r.change.tail_at,      r.marked ? 1u : 0u};
  for (size_t k = 0; k < sizeof fields / sizeof fields[0]; ++k) {
    put64(header + 8 + 8 * k, fields[k]);
  }
}

constexpr size_t kHeaderChecksumAt = kHeaderBytes - 8;

// Over the header, the head and the tail. A change without a tail (every
// change but one that rewrites tags after the audio) has zeros in the
// tail's fields and the checksum of the header and the head alone.
uint64_t headerChecksum(const unsigned char* header, const FileChange& change) {
  const uint64_t sum = checksum(change.head, change.head_length,
                                checksum(header, kHeaderChecksumAt, 0));
  return change.tail_length == 0 ? sum : checksum(change.tail, change.tail_length, sum);
}

enum class Decoded {
  kValid,
  kTorn,        // not written to the end: its change never began
  kUnreadable,  // a read failed, no memory, or another version's record
};

// Decodes and checks a header and its head.
Decoded decodeRecord(int recfd, uint64_t record_size, Record& r) {
  unsigned char header[kHeaderBytes];
  if (record_size < kHeaderBytes) return Decoded::kTorn;
  if (readExactly(recfd, header, kHeaderBytes, 0) != 0) return Decoded::kUnreadable;
  if (std::memcmp(header, kRecordMagic, 8) != 0) return Decoded::kTorn;
  if (get64(header + 8) != kRecordVersion) return Decoded::kUnreadable;
  r.device = get64(header + 16);
  r.inode = get64(header + 24);
  r.owner = get64(header + 32);
  r.change.old_length = get64(header + 40);
  r.change.new_length = get64(header + 48);
  r.change.move_from = get64(header + 56);
  r.change.move_to = get64(header + 64);
  r.change.move_length = get64(header + 72);
  r.window = get64(header + 80);
  r.change.head_length = get64(header + 88);
  r.change.tail_length = get64(header + 96);
  r.change.tail_at = get64(header + 104);
  r.marked = get64(header + 112) == 1;
  const FileChange& c = r.change;
  // Sizes that no change of ours has; checked before anything is allocated.
  if (r.window == 0 || r.window > kWindowBytes || c.head_length > record_size ||
      c.tail_length > record_size - c.head_length || c.tail_at > c.new_length ||
      c.tail_length > c.new_length - c.tail_at ||
      c.move_from > c.old_length || c.move_length > c.old_length - c.move_from ||
      c.move_to > UINT64_MAX / 2 || c.move_length > UINT64_MAX / 2 || r.size() != record_size) {
    return Decoded::kTorn;
  }
  // The head and the tail are no longer than the record, which is on disk.
  r.head.reset(new (std::nothrow) unsigned char[r.bytesLength() + 1]);
  if (!r.head) return Decoded::kUnreadable;
  if (readExactly(recfd, r.head.get(), r.bytesLength(), kHeaderBytes) != 0) {
    return Decoded::kUnreadable;
  }
  r.change.head = r.head.get();
  r.change.tail = r.head.get() + c.head_length;
  return headerChecksum(header, r.change) == get64(header + kHeaderChecksumAt) ? Decoded::kValid
                                                                                : Decoded::kTorn;
}

// ---- A file with other hard links ------------------------------------------------

// The record sits beside the name the change was made under, and a later run
// may be given the file under another of its links, where no record is
// found. So while such a file is changed it bears the sticky bit (which
// means nothing on a regular file, and which writes to it keep), made
// durable before the file's first byte is written and cleared only once the
// changed file is durable. A run that finds the mark without a record
// leaves the file alone, and a marked record whose file no longer bears the
// mark (the change never began, or was finished) is removed, never applied.
bool bearsMidChangeMark(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

// Sets (or clears) the mark durably: 0 or the errno.
int setMidChangeMark(int fd, bool on) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  const mode_t mode = st.st_mode & 07777;
  if (::fchmod(fd, on ? (mode | S_ISVTX) : (mode & ~static_cast<mode_t>(S_ISVTX))) != 0) {
    return errno;
  }
  return syncFile(fd);
}

// ---- The change -------------------------------------------------------------------

struct Failure {
  const char* what = nullptr;
  int error = 0;
};

// A buffer for one window, mapped for the change and given back whole when
// it ends, so that a run over many files keeps no memory from one to the
// next.
class WindowBuffer {
 public:
  explicit WindowBuffer(uint64_t size) : size_(static_cast<size_t>(size)) {
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<unsigned char*>(p);
  }
  ~WindowBuffer() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  WindowBuffer(const WindowBuffer&) = delete;
  WindowBuffer& operator=(const WindowBuffer&) = delete;
  unsigned char* get() const { return data_; }

 private:
  size_t size_;
  unsigned char* data_ = nullptr;
};

// Writes window w into slot w % 2 and then into the file, each made durable
// before the next step. `buffer` holds slot header room and a window.
Failure moveWindow(int fd, int recfd, const Record& r, uint64_t w, unsigned char* buffer) {
  uint64_t begin = 0;
  uint64_t length = 0;
  r.windowRange(w, begin, length);
  unsigned char* data = buffer + kSlotHeaderBytes;
  if (int error = readExactly(fd, data, length, r.change.move_from + begin)) {
    return {"could not be read while moving its audio", error};
  }
  const uint64_t dest = r.change.move_to + begin;
  std::memset(buffer, 0, kSlotHeaderBytes);
  std::memcpy(buffer, kSlotMagic, 8);
  put64(buffer + 8, w + 1);
  put64(buffer + 16, dest);
  put64(buffer + 24, length);
  put64(buffer + 32, checksum(data, length, checksum(buffer, 32, 0)));
  if (int error = writeExactly(recfd, buffer, kSlotHeaderBytes + length, r.slotOffset(w % 2))) {
    return {"its recovery record could not be written", error};
  }
  if (int error = syncData(recfd)) return {"its recovery record could not be synced", error};
  if (int error = writeExactly(fd, data, length, dest)) {
    return {"could not be written while moving its audio", error};
  }
  if (int error = syncData(fd)) return {"could not be synced while moving its audio", error};
  return {};
}

// Windows `first` on, then the head, the length and the file's fsync.
Failure finishChange(int fd, int recfd, const Record& r, uint64_t first) {
  if (first < r.windowCount()) {
    WindowBuffer buffer(kSlotHeaderBytes + r.slotWindow());
    if (buffer.get() == nullptr) return {"no memory for moving its audio", ENOMEM};
    for (uint64_t w = first; w < r.windowCount(); ++w) {
      Failure failure = moveWindow(fd, recfd, r, w, buffer.get());
      if (failure.what != nullptr) return failure;
    }
  }
  const FileChange& c = r.change;
  if (int error = writeExactly(fd, c.head, c.head_length, 0)) {
    return {"could not be written", error};
  }
  if (int error = writeExactly(fd, c.tail, c.tail_length, c.tail_at)) {
    return {"could not be written", error};
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return {"could not be examined", errno};
  if (static_cast<uint64_t>(st.st_size) != c.new_length &&
      ::ftruncate(fd, static_cast<off_t>(c.new_length)) != 0) {
    std::fprintf(stderr, "WARNING: Error while truncating file!\n");
    return {"could not be cut to its new length", errno};
  }
  // Both times to now, as the tool has always set them for a changed file
  // (a write brings only the modification time forward).
  ::futimens(fd, nullptr);
  if (int error = syncFile(fd)) return {"could not be synced", error};
  if (r.marked) {
    if (int error = setMidChangeMark(fd, false)) return {"could not be synced", error};
  }
  return {};
}

// A directory a record was removed from, not synced since. The next record
// made in the same directory syncs it in step 1 anyway, so the sync is left
// to that, or to syncRecordRemovals when the pass ends: a re-run saves one
// sync a file. Until then a power cut may bring the record back, and the
// next run writes the same bytes into the complete file once more.
struct PendingRemoval {
  int dirfd = -1;
  uint64_t device = 0;
  uint64_t inode = 0;
};
PendingRemoval pending_removal;

bool sameDirectory(int dirfd, const PendingRemoval& pending) {
  struct stat st;
  return pending.dirfd >= 0 && ::fstat(dirfd, &st) == 0 &&
         static_cast<uint64_t>(st.st_dev) == pending.device &&
         static_cast<uint64_t>(st.st_ino) == pending.inode;
}

// Forgets the pending directory, syncing it first unless a sync of it has
// just been made.
void settlePendingRemoval(bool synced) {
  if (pending_removal.dirfd < 0) return;
  if (!synced) syncDirectory(pending_removal.dirfd);
  ::close(pending_removal.dirfd);
  pending_removal.dirfd = -1;
}

// Removes the record (step 5); its directory is synced now, or with the next
// record made in it, or at the end of the pass. A failure is told, not
// fatal: the file is complete, and the record would only write the same
// bytes again.
void removeRecord(const char* path, const Place& place) {
  if (::unlinkat(place.dirfd, place.record.c_str(), 0) != 0) {
    std::fprintf(stderr, "WARNING: %s: its recovery record %s could not be removed (%s)\n", path,
                 place.record.c_str(), std::strerror(errno));
    return;
  }
  if (sameDirectory(place.dirfd, pending_removal)) return;
  settlePendingRemoval(false);
  struct stat st;
  const int kept = ::fcntl(place.dirfd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0 || ::fstat(kept, &st) != 0) {
    if (kept >= 0) ::close(kept);
    syncDirectory(place.dirfd);
    return;
  }
  pending_removal.dirfd = kept;
  pending_removal.device = static_cast<uint64_t>(st.st_dev);
  pending_removal.inode = static_cast<uint64_t>(st.st_ino);
}

// Removes a record whose file was not written, for a change that does not
// go ahead; durably, so that a later run does not find it.
void dropRecord(const Place& place) {
  ::unlinkat(place.dirfd, place.record.c_str(), 0);
  syncDirectory(place.dirfd);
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

bool writesBlocksAnew(int fd) {
  struct statfs fs;
  if (::fstatfs(fd, &fs) != 0) return false;
  for (unsigned long type : kCopyOnWriteFileSystems) {
    if (static_cast<unsigned long>(fs.f_type) == type) return true;
  }
  return false;
}

// True when the file system has room for the record, the growth and, where
// rewritten blocks need new ones, the rewritten bytes with a margin for the
// file system's own records. A write that finds no room midway would leave
// the change to the next run, which would then find none either; so it is
// checked first. Otherwise says how much is needed.
bool hasRoom(int fd, const char* path, const Record& r) {
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) != 0) return true;  // nothing known: the writes will tell
  const uint64_t free_bytes =
      static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
  const FileChange& c = r.change;
  const uint64_t grow = r.reach() > c.old_length ? r.reach() - c.old_length : 0;
  uint64_t needed = r.size() + grow;
  if (writesBlocksAnew(fd)) {
    const uint64_t rewritten = c.move_length + c.head_length + c.tail_length;
    needed += rewritten + rewritten / 8 + (4u << 20);
    if (free_bytes >= needed) return true;
    warnFileUnchanged(path,
                      "its file system writes changed blocks anew and has %" PRIu64
                      " bytes free, less than the %" PRIu64 " needed to rewrite it",
                      free_bytes, needed);
    return false;
  }
  if (free_bytes >= needed) return true;
  warnFileUnchanged(path,
                    "its change and recovery record need %" PRIu64
                    " bytes free on its file system, which has %" PRIu64,
                    needed, free_bytes);
  return false;
}

// Makes the record durable (step 1) on `recfd`, which it creates; false
// with a warning and no record left behind when it cannot be.
bool writeRecord(const char* path, const Place& place, const Record& r, int& recfd_out) {
  recfd_out = ::openat(place.dirfd, place.record.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (recfd_out < 0) {
    if (errno == EEXIST) {
      warnFileUnchanged(path, "%s is in the way of its recovery record", place.record.c_str());
    } else {
      warnFileUnchanged(path, "its recovery record %s could not be made (%s)",
                        place.record.c_str(), std::strerror(errno));
    }
    return false;
  }
  const int recfd = recfd_out;
  unsigned char header[kHeaderBytes];
  encodeHeader(r, header);
  put64(header + kHeaderChecksumAt, headerChecksum(header, r.change));
  int error = writeExactly(recfd, header, kHeaderBytes, 0);
  if (error == 0) error = writeExactly(recfd, r.change.head, r.change.head_length, kHeaderBytes);
  if (error == 0) {
    error = writeExactly(recfd, r.change.tail, r.change.tail_length,
                         kHeaderBytes + r.change.head_length);
  }
  // The slots' room is taken now: a full disk shows before the file is
  // touched.
  if (error == 0 && r.size() > kHeaderBytes + r.bytesLength()) {
    const uint64_t end = kHeaderBytes + r.bytesLength();
    error = reserve(recfd, end, r.size() - end);
  }
  if (error == 0) error = syncFile(recfd);
  // A removal pending in another directory is made durable first, so that
  // at most one directory is ever pending; one in this directory is made
  // durable by this directory's sync.
  const bool here = sameDirectory(place.dirfd, pending_removal);
  if (!here) settlePendingRemoval(false);
  if (error == 0) error = syncDirectory(place.dirfd);
  if (here) settlePendingRemoval(error == 0);
  if (error != 0) {
    dropRecord(place);
    warnFileUnchanged(path, "its recovery record %s could not be written (%s)",
                      place.record.c_str(), std::strerror(error));
    return false;
  }
  return true;
}

// Step 2: the file grown to the furthest the change writes (the move's end
// or the new length, with its tail), so that a full disk or a size limit
// shows before anything moves; false with the file cut back (unchanged)
// and a warning otherwise.
bool growForMove(int fd, const char* path, const Record& r) {
  const uint64_t old_length = r.change.old_length;
  const uint64_t reach = r.reach();
  if (reach <= old_length) return true;
  int error = writeZeros(fd, reach - old_length, old_length);
  struct stat st;
  if (error == 0 && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) != reach) {
    error = EIO;
  }
  if (error == 0) return true;
  if (::ftruncate(fd, static_cast<off_t>(old_length)) != 0) {
    std::fprintf(stderr,
                 "WARNING: %s: could not be grown for the new tag (%s) and could not be cut back"
                 " to %" PRIu64 " bytes (%s); its content is unchanged but zero bytes follow it\n",
                 path, std::strerror(error), old_length, std::strerror(errno));
    return false;
  }
  // The cut back made durable before the record goes, so that no power cut
  // can leave the zeros behind a file that no record describes.
  syncFile(fd);
  warnFileUnchanged(path, "could not be grown for the new tag (%s)", std::strerror(error));
  return false;
}

void reportStopped(const char* path, const Place& place, const Failure& failure) {
  std::fprintf(stderr,
               "WARNING: %s: %s (%s); the change stopped midway and the next run finishes it"
               " from %s\n",
               path, failure.what, std::strerror(failure.error), place.record.c_str());
}

// A change with nothing to write: one cut, made durable.
ChangeOutcome cutOnly(int fd, const char* path, const FileChange& change) {
  if (change.new_length != change.old_length &&
      ::ftruncate(fd, static_cast<off_t>(change.new_length)) != 0) {
    int error = errno;
    std::fprintf(stderr, "WARNING: Error while truncating file!\n");
    warnFileUnchanged(path, "could not be shortened (%s)", std::strerror(error));
    return ChangeOutcome::kUnchanged;
  }
  if (int error = syncFile(fd)) {
    // The cut is made; whether it is on disk is not known, so it is not
    // reported done.
    std::fprintf(stderr, "WARNING: %s: could not be synced (%s)\n", path, std::strerror(error));
    return ChangeOutcome::kUnsynced;
  }
  return ChangeOutcome::kDone;
}

}  // namespace

void syncRecordRemovals() { settlePendingRemoval(false); }

std::string recoveryRecordName(const std::string& name) {
  std::string record = "." + name + kRecordSuffix;
  if (record.size() <= NAME_MAX) return record;
  char hashed[64];
  std::snprintf(hashed, sizeof hashed, "%s-%016" PRIx64, kRecordSuffix, nameHash(name));
  return hashed;
}

ChangeOutcome applyFileChange(int fd, const char* path, const FileChange& change) {
  Record r;
  r.change = change;
  if (r.change.move_from == r.change.move_to) r.change.move_length = 0;
  if (r.change.move_length == 0) r.change.move_from = r.change.move_to = 0;
  if (r.change.head_length == 0 && r.change.tail_length == 0 && r.change.move_length == 0) {
    return cutOnly(fd, path, change);
  }

  struct stat st;
  if (::fstat(fd, &st) != 0) {
    warnFileUnchanged(path, "could not be examined (%s)", std::strerror(errno));
    return ChangeOutcome::kUnchanged;
  }
  r.device = static_cast<uint64_t>(st.st_dev);
  r.inode = static_cast<uint64_t>(st.st_ino);
  r.owner = static_cast<uint64_t>(st.st_uid);
  r.marked = st.st_nlink > 1;
  if (r.marked && (st.st_mode & S_ISVTX) != 0) {
    warnFileUnchanged(path, "it has other hard links and the sticky bit, which marks a change of"
                            " such a file while it is under way");
    return ChangeOutcome::kUnchanged;
  }
  Place place;
  if (int error = locate(path, place)) {
    warnFileUnchanged(path, "its directory could not be opened for its recovery record (%s)",
                      std::strerror(error));
    return ChangeOutcome::kUnchanged;
  }
  if (!entryIsFile(place, fd)) {
    warnFileUnchanged(path, "its name no longer leads to the file that was checked");
    return ChangeOutcome::kUnchanged;
  }
  if (!hasRoom(fd, path, r)) return ChangeOutcome::kUnchanged;

  int made = -1;
  const bool written = writeRecord(path, place, r, made);
  FileDescriptor recfd(made);
  if (!written) return ChangeOutcome::kUnchanged;
  if (r.marked) {
    if (int error = setMidChangeMark(fd, true)) {
      setMidChangeMark(fd, false);
      dropRecord(place);
      warnFileUnchanged(path,
                        "it has other hard links, and its sticky bit could not be set to mark"
                        " the change (%s)",
                        std::strerror(error));
      return ChangeOutcome::kUnchanged;
    }
  }
  if (!growForMove(fd, path, r)) {
    // Unmarked before the record goes: a mark without a record would keep
    // every later run away from the file.
    if (r.marked) setMidChangeMark(fd, false);
    dropRecord(place);
    return ChangeOutcome::kUnchanged;
  }
  Failure failure = finishChange(fd, recfd.get(), r, 0);
  if (failure.what != nullptr) {
    reportStopped(path, place, failure);
    return ChangeOutcome::kRecorded;
  }
  recfd.reset();  // closed before its name goes
  removeRecord(path, place);
  return ChangeOutcome::kDone;
}

namespace {

// The window to go on from: after the last one whose slot checks out (its
// bytes written again first), or 0. False when a slot that checks out does
// not fit the record.
bool resumeMove(int fd, int recfd, const Record& r, uint64_t& next, int& error) {
  next = 0;
  error = 0;
  if (r.windowCount() == 0) return true;
  WindowBuffer buffer(kSlotHeaderBytes + r.slotWindow());
  if (buffer.get() == nullptr) {
    error = ENOMEM;
    return false;
  }
  uint64_t best = 0;  // window number + 1 of the slot to write again
  for (uint64_t slot = 0; slot < r.slotCount(); ++slot) {
    unsigned char* b = buffer.get();
    // A slot that cannot be read may be the one to go on from: nothing is
    // rebuilt without it.
    if (int e = readExactly(recfd, b, kSlotHeaderBytes, r.slotOffset(slot))) {
      error = e;
      return false;
    }
    if (std::memcmp(b, kSlotMagic, 8) != 0) continue;
    const uint64_t number = get64(b + 8);
    const uint64_t length = get64(b + 24);
    if (number == 0 || number > r.windowCount() || (number - 1) % 2 != slot ||
        length > r.slotWindow()) {
      continue;
    }
    if (int e = readExactly(recfd, b + kSlotHeaderBytes, length,
                            r.slotOffset(slot) + kSlotHeaderBytes)) {
      error = e;
      return false;
    }
    if (checksum(b + kSlotHeaderBytes, length, checksum(b, 32, 0)) != get64(b + 32)) continue;
    uint64_t begin = 0;
    uint64_t expected = 0;
    r.windowRange(number - 1, begin, expected);
    if (expected != length || get64(b + 16) != r.change.move_to + begin) return false;
    if (number > best) best = number;
  }
  if (best == 0) return true;
  const uint64_t slot = (best - 1) % 2;
  unsigned char* data = buffer.get() + kSlotHeaderBytes;
  uint64_t begin = 0;
  uint64_t length = 0;
  r.windowRange(best - 1, begin, length);
  error = readExactly(recfd, data, length, r.slotOffset(slot) + kSlotHeaderBytes);
  if (error == 0) error = writeExactly(fd, data, length, r.change.move_to + begin);
  if (error == 0) error = syncData(fd);
  next = best;
  return error == 0;
}

RecoveryOutcome leaveAlone(const char* path, const char* format, const std::string& record) {
  warnFileUnchanged(path, format, record.c_str());
  return RecoveryOutcome::kLeaveAlone;
}

}  // namespace

RecoveryOutcome finishInterruptedChange(const char* path, bool display_only) {
  Place place;
  if (locate(path, place) != 0) return RecoveryOutcome::kNothing;  // the run reports the file
  struct stat rec_st;
  if (::fstatat(place.dirfd, place.record.c_str(), &rec_st, AT_SYMLINK_NOFOLLOW) != 0) {
    struct stat file_st;
    if (::fstatat(place.dirfd, place.name.c_str(), &file_st, 0) == 0 &&
        file_st.st_nlink > 1 && bearsMidChangeMark(file_st)) {
      warnFileUnchanged(path,
                        "a change of it was interrupted under another of its hard links, beside"
                        " which its recovery record is; run again with that name");
      return RecoveryOutcome::kLeaveAlone;
    }
    return RecoveryOutcome::kNothing;
  }

  // The run that made the record holds the file's lock until it has removed
  // it: a record found under the lock is one that run left behind.
  FileDescriptor fd(::openat(place.dirfd, place.name.c_str(),
                             (display_only ? O_RDONLY : O_RDWR) | O_NOFOLLOW | O_NONBLOCK |
                                 O_CLOEXEC));
  if (!fd.valid()) {
    return leaveAlone(path, "it has a recovery record %s but could not be opened to finish it",
                      place.record);
  }
  int lock_error = lockExclusively(fd.get());
  if (lock_error == EWOULDBLOCK) {
    warnFileUnchanged(path, "another run kept the file locked for %d seconds", kLockWaitSeconds);
    return RecoveryOutcome::kLeaveAlone;
  }
  struct stat file_st;
  if (lock_error != 0 || ::fstat(fd.get(), &file_st) != 0 || !S_ISREG(file_st.st_mode)) {
    return leaveAlone(path, "it has a recovery record %s but could not be locked to finish it",
                      place.record);
  }
  if (!entryIsFile(place, fd.get())) {
    return leaveAlone(path, "its name changed while its recovery record %s was looked at",
                      place.record);
  }
  if (::fstatat(place.dirfd, place.record.c_str(), &rec_st, AT_SYMLINK_NOFOLLOW) != 0) {
    return RecoveryOutcome::kNothing;  // that run finished meanwhile
  }

  // Only a record the file's owner, root or this user made is trusted: in a
  // directory that others may write, anyone can leave a file of that name.
  // Opened once, and everything after is read from and written to what was
  // checked: read-write to finish the change (its windows go through the
  // slots), read-only where that is all that is allowed.
  const int record_flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int opened =
      display_only ? -1 : ::openat(place.dirfd, place.record.c_str(), O_RDWR | record_flags);
  if (opened < 0) opened = ::openat(place.dirfd, place.record.c_str(), O_RDONLY | record_flags);
  FileDescriptor recfd(opened);
  struct stat open_rec;
  const bool trusted_owner = rec_st.st_uid == file_st.st_uid || rec_st.st_uid == 0 ||
                             rec_st.st_uid == ::geteuid();
  if (!recfd.valid() || ::fstat(recfd.get(), &open_rec) != 0 || !S_ISREG(open_rec.st_mode) ||
      open_rec.st_ino != rec_st.st_ino || open_rec.st_nlink != 1 || !trusted_owner) {
    return leaveAlone(path,
                      "%s beside it is not a recovery record made by its owner or root, and is"
                      " not applied",
                      place.record);
  }

  Record r;
  const Decoded decoded = decodeRecord(recfd.get(), static_cast<uint64_t>(open_rec.st_size), r);
  if (decoded == Decoded::kUnreadable) {
    // Perhaps a change in the middle: kept, and the file left as it is.
    return leaveAlone(path, "its recovery record %s could not be read, and is not applied",
                      place.record);
  }
  if (decoded == Decoded::kTorn) {
    // Made durable in full before the file's first byte is written: one
    // that does not check out belongs to a change that never began.
    if (display_only) return RecoveryOutcome::kNothing;
    dropRecord(place);
    std::fprintf(stderr,
                 "sonorel: %s: removed the recovery record %s of a change that had not begun\n",
                 path, place.record.c_str());
    return RecoveryOutcome::kNothing;
  }
  const uint64_t length = static_cast<uint64_t>(file_st.st_size);
  const uint64_t shortest =
      r.change.new_length < r.change.old_length ? r.change.new_length : r.change.old_length;
  // The inode and the lengths must match. The device number is kept in the
  // record but not compared: it can change when the system starts again
  // (the minor numbers of USB disks, device mapper volumes, FUSE mounts),
  // which is just when a record is found.
  if (r.inode != static_cast<uint64_t>(file_st.st_ino) || length < shortest ||
      length > (r.reach() > r.change.old_length ? r.reach() : r.change.old_length)) {
    return leaveAlone(path,
                      "its recovery record %s is for another file or state, and is not applied",
                      place.record);
  }
  if (r.marked && !bearsMidChangeMark(file_st)) {
    // The file is whole: the change never wrote it, or it was finished (under
    // another of its links, or before the record could be removed).
    if (display_only) return RecoveryOutcome::kNothing;
    dropRecord(place);
    std::fprintf(stderr,
                 "sonorel: %s: removed the recovery record %s of a change the file is not in the"
                 " middle of\n",
                 path, place.record.c_str());
    return RecoveryOutcome::kNothing;
  }
  if (display_only) {
    return leaveAlone(path, "it has an interrupted change to finish (recovery record %s)",
                      place.record);
  }

  // Back to the length the change grew the file to (a grow cut short by
  // the crash).
  const uint64_t reach = r.reach();
  int error = 0;
  if (length < reach && ::ftruncate(fd.get(), static_cast<off_t>(reach)) != 0) error = errno;
  uint64_t next = 0;
  if (error == 0 && !resumeMove(fd.get(), recfd.get(), r, next, error) && error == 0) {
    return leaveAlone(path, "its recovery record %s does not hold together, and is not applied",
                      place.record);
  }
  Failure failure;
  if (error == 0) failure = finishChange(fd.get(), recfd.get(), r, next);
  if (error != 0 || failure.what != nullptr) {
    std::fprintf(stderr,
                 "WARNING: %s: the change an interrupted run began could not be finished (%s);"
                 " file left as it is, with its recovery record %s\n",
                 path, std::strerror(error != 0 ? error : failure.error), place.record.c_str());
    return RecoveryOutcome::kLeaveAlone;
  }
  recfd.reset();
  removeRecord(path, place);
  std::fprintf(stderr, "sonorel: %s: finished the change an interrupted run had begun\n", path);
  return RecoveryOutcome::kFinished;
}
