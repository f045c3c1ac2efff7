// The tag replacement and the strip as changes of a file (FileChange): what
// moves where, what is written at the start, the new length. How the change
// is made safe against a crash is recovery_record.h's business.
#include "tags/file_update.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/base.h"
#include "tags/recovery_record.h"
#include "tags/trailing_tags.h"

namespace {

constexpr uint64_t kID3v1Size = 128;

// The longest file an offset can describe. The audio is moved in windows
// through pread and pwrite, so a 32-bit build with 64-bit offsets changes
// files of any length too.
constexpr uint64_t kMaxFileLength = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// True when the open file is still the regular file of `length` bytes that
// the caller examined; otherwise says why on standard error.
bool isAsExamined(int fd, const char* path, uint64_t length) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    warnFileUnchanged(path, "could not be examined (%s)", std::strerror(errno));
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

// True when the open file holds `magic` (three bytes) at `offset`.
bool hasMagicAt(int fd, uint64_t offset, const char* magic) {
  char bytes[3];
  ssize_t got = ::pread(fd, bytes, sizeof bytes, static_cast<off_t>(offset));
  return got == static_cast<ssize_t>(sizeof bytes) && std::memcmp(bytes, magic, 3) == 0;
}

}  // namespace

bool replaceTagInFile(int fd, const char* path, uint64_t file_length, uint64_t old_tag_size,
                      const unsigned char* tag, uint64_t tag_size, bool cut_id3v1,
                      const TailReplacement* tail) {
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
  if (tail != nullptr && (tail->from < S || tail->from > L)) {
    warnFileUnchanged(path, "the tags after its audio are not where they were found");
    return false;
  }
  if (tail != nullptr && (N > kMaxFileLength - (tail->from - S) ||
                          tail->length > kMaxFileLength - N - (tail->from - S))) {
    warnFileUnchanged(path, "the new tag would make the file too long");
    return false;
  }
  if (!isAsExamined(fd, path, L)) return false;
  // The audio up to the tags after it, which take their new bytes, or up
  // to the end; only an ID3v1 tag is cut, and only one that stands after
  // the old tag.
  const bool cut =
      tail == nullptr && cut_id3v1 && L - S >= kID3v1Size && endsWithID3v1(fd, L);
  const uint64_t kept_end = tail != nullptr ? tail->from : L - (cut ? kID3v1Size : 0);
  FileChange change;
  change.old_length = L;
  change.move_from = S;
  change.move_to = N;
  change.move_length = kept_end - S;
  change.new_length = N + change.move_length;
  change.head = tag;
  change.head_length = N;
  if (tail != nullptr) {
    change.tail = tail->bytes;
    change.tail_length = tail->length;
    change.tail_at = change.new_length;
    change.new_length += tail->length;
  }
  return applyFileChange(fd, path, change) == ChangeOutcome::kDone;
}

bool stripTagsFromFile(int fd, const char* path, uint64_t file_length, uint64_t id3v2_size,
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
  if (!isAsExamined(fd, path, L)) return false;
  // The tags found when the run began must still be where they were.
  if ((has_v2 && !hasMagicAt(fd, 0, "ID3")) || (has_v1 && !endsWithID3v1(fd, L))) {
    warnFileUnchanged(path, "its tags are no longer where they were found");
    return false;
  }
  FileChange change;
  change.old_length = L;
  change.move_from = S;
  change.move_to = 0;
  change.move_length = L - S - (has_v1 ? kID3v1Size : 0);
  change.new_length = change.move_length;
  return applyFileChange(fd, path, change) == ChangeOutcome::kDone;
}
