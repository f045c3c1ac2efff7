// -i: rewrites the Sound Check words of an existing iTunNORM comment directly
// in the file, from the ReplayGain values stored in the same tag. Only the 90
// text bytes of the comment change (and a CRC over them that the tag's
// extended header may carry); the tag is never rendered again.
#include "run/soundcheck_update.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/base.h"
#include "run/pass_messages.h"
#include "soundcheck/soundcheck.h"
#include "tags/tags.h"

namespace {

// The part of the text that the update rewrites and compares: the ten words
// and their separators, without the final space or NUL.
constexpr size_t kTextLength = 90;
// "engiTunNORM", the description's terminator, then the old text.
constexpr size_t kPrefixLength = 12;
constexpr size_t kPatternLength = kPrefixLength + kTextLength;

// Where the words of the text start.
constexpr size_t kWord1At = 1;
constexpr size_t kWord2At = 10;
constexpr size_t kWord3At = 19;
constexpr size_t kWord4At = 28;
constexpr size_t kWord7At = 55;
constexpr size_t kWord8At = 64;

// Kept word for word: scripts match this text.
constexpr char kVerbatimPatchNotFound[] =
    "Error: could not locate iTunNORM field for writing, this is not supposed to happen\n";

enum class PatchResult {
  kPatched, kNotFound, kCannotOpen, kWritten, kBusy, kCannotLock, kChanged, kCRC, kUnreadable
};

// The tag bytes with the new text in place of the old: the comment is found
// by its language, description and old text, and a CRC over the frames is
// brought up to date (libid3tag refuses a tag whose CRC does not match).
// The result must parse again, or it is not written.
PatchResult patchedTag(const std::vector<unsigned char>& tag_bytes, const std::string& old_text,
                       const std::string& new_text, std::vector<unsigned char>& patched) {
  const uint64_t n = tag_bytes.size();
  unsigned char pattern[kPatternLength];
  std::memcpy(pattern, "engiTunNORM", 11);
  pattern[11] = 0x00;
  std::memcpy(pattern + kPrefixLength, old_text.data(), kTextLength);

  if (n < kPatternLength) return PatchResult::kNotFound;
  for (uint64_t m = 0; m <= n - kPatternLength; ++m) {
    if (std::memcmp(tag_bytes.data() + m, pattern, kPatternLength) != 0) continue;
    patched = tag_bytes;
    std::memcpy(patched.data() + m + kPrefixLength, new_text.data(), kTextLength);
    if (refreshTagCRC(patched.data(), n) == TagCRC::kUnsupported) return PatchResult::kCRC;
    TagPtr check(id3_tag_parse(patched.data(), n));
    return check ? PatchResult::kPatched : PatchResult::kUnreadable;
  }
  return PatchResult::kNotFound;
}

// Writes `patched` over the tag bytes in the file (only the text of the
// comment and the CRC differ), through the one safe way a file is changed:
// a torn write of those bytes would leave a tag whose CRC or words match
// neither the old text nor the new. The file is locked against other runs
// first, and written only while it still starts with `tag_bytes`: a file
// named twice is then patched once and found up to date the second time,
// and a file another run has changed meanwhile is left alone.
PatchResult writePatch(const char* path, const std::vector<unsigned char>& tag_bytes,
                       const std::vector<unsigned char>& patched) {
  const uint64_t n = tag_bytes.size();
  FileDescriptor fd(open(path, O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return PatchResult::kCannotOpen;
  int lock_error = lockExclusively(fd.get());
  if (lock_error == EWOULDBLOCK) return PatchResult::kBusy;
  if (lock_error != 0) return PatchResult::kCannotLock;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < n) {
    return PatchResult::kChanged;
  }
  std::vector<unsigned char> now(n);
  if (!readExactlyAt(fd.get(), now.data(), now.size(), 0)) return PatchResult::kChanged;
  if (now != tag_bytes) return PatchResult::kChanged;
  FileChange change;
  change.old_length = static_cast<uint64_t>(st.st_size);
  change.new_length = change.old_length;
  change.head = patched.data();
  // Up to the last byte that changes: a tag with a large picture after the
  // comment is not written again, nor kept in the record, for a few words.
  uint64_t last = n;
  while (last > 0 && patched[last - 1] == tag_bytes[last - 1]) --last;
  change.head_length = last;
  // The comment's text and the CRC are one change.
  SignalHold hold(path);
  return applyFileChange(fd.get(), path, change) == ChangeOutcome::kDone ? PatchResult::kPatched
                                                                          : PatchResult::kWritten;
}

void putWord(std::string& text, size_t pos, const char* word) { text.replace(pos, 8, word, 8); }

// One file's turn of the update; false when the file opens but yields no
// byte (nothing printed yet about it).
bool updateSoundCheckFile(const char* path, const RunOptions& options) {
  const bool soundcheck_album = options.soundcheck_album;
  const bool verbose = options.verbose;
  if (verbose) std::printf("File: %s\n", path);
  TagProbe probe;
  if (!probeTags(path, probe)) return false;
  reportProbe(probe, verbose);
  if (!probe.has_id3v2) {
    std::fprintf(stderr, "Skipping `%s': has no v2 tag\n", path);
    return true;
  }

  std::string old_text;
  double gain = 0;
  SoundCheckWords words;
  // Kept to the end of the turn: the patch checks the file still holds them.
  std::vector<unsigned char> tag_bytes = readTagBytes(path, probe.id3v2_size);
  {
    TagPtr tag(id3_tag_parse(tag_bytes.data(), tag_bytes.size()));
    if (!tag) {
      std::fprintf(stderr, "Skipping `%s': could not parse id3 tag\n", path);
      return true;
    }

    // A gain whose frame is missing stays NaN, so that it is never taken as
    // a number.
    double track_gain = std::numeric_limits<double>::quiet_NaN();
    double album_gain = std::numeric_limits<double>::quiet_NaN();
    double track_peak = -1;
    double album_peak = -1;
    if (!readReplayGainValues(tag.get(), &track_gain, &track_peak, &album_gain, &album_peak)) {
      std::fprintf(stderr, "Skipping `%s': no ReplayGain tags found\n", path);
      return true;
    }

    // The track values unless -A asks for the album's or there are none (a
    // negative track peak: no track gain frame); album values only when an
    // album peak is there.
    double peak = 0;
    if (!soundcheck_album && !(track_peak < 0)) {
      gain = track_gain;
      peak = track_peak;
    } else if (album_peak >= 0.0) {
      gain = album_gain;
      peak = album_peak;
    } else {
      gain = track_gain;
      peak = track_peak;
    }
    // A peak frame without its gain frame, or a negative stored peak, can
    // point at a gain the tag does not hold.
    if (std::isnan(gain)) {
      std::fprintf(stderr, "Skipping `%s': no readable ReplayGain gain to use\n", path);
      return true;
    }

    words = soundCheckWords(gain, peak);
    old_text = readITunNORM(tag.get());
  }

  if (old_text.empty()) {
    std::fprintf(stderr, "Skipping `%s': no existing iTunNORM tag found\n", path);
    return true;
  }
  if (old_text.size() < kTextLength) {
    std::fprintf(stderr, "Skipping `%s': existing iTunNORM tag is too short\n", path);
    return true;
  }

  char word_a[9];
  char word_b[9];
  char word_peak[9];
  std::snprintf(word_a, sizeof word_a, "%08X", static_cast<unsigned>(words.gain_a));
  std::snprintf(word_b, sizeof word_b, "%08X", static_cast<unsigned>(words.gain_b));
  std::snprintf(word_peak, sizeof word_peak, "%08X", static_cast<unsigned>(words.peak));

  // Both words of each pair, always: the write pass gives them the same
  // value, and a pair whose second word is 0 (a gain beyond the words'
  // range, as of a silent file) must follow the stored gain like any other.
  std::string new_text = old_text;
  putWord(new_text, kWord1At, word_a);
  putWord(new_text, kWord2At, word_a);
  putWord(new_text, kWord3At, word_b);
  putWord(new_text, kWord4At, word_b);
  putWord(new_text, kWord7At, word_peak);
  putWord(new_text, kWord8At, word_peak);

  if (new_text == old_text) {
    if (verbose) std::printf("iTunNORM tag is already up-to-date\n");
    return true;
  }
  if (options.display_only) {
    std::printf("Would update Sound Check to gain of %gdB and peak of %u\n", gain,
                static_cast<unsigned>(words.peak));
    return true;
  }

  std::vector<unsigned char> patched;
  PatchResult result = patchedTag(tag_bytes, old_text, new_text, patched);
  if (result == PatchResult::kPatched) result = writePatch(path, tag_bytes, patched);
  switch (result) {
    case PatchResult::kPatched:
      if (verbose) {
        std::printf("Updated Sound Check to gain of %gdB and peak of %u\n", gain,
                    static_cast<unsigned>(words.peak));
      }
      break;
    case PatchResult::kNotFound:
      std::fputs(kVerbatimPatchNotFound, stderr);
      break;
    case PatchResult::kCannotOpen:
      std::fprintf(stderr, "Skipping `%s': could not open file for writing\n", path);
      break;
    case PatchResult::kWritten:
      break;  // the change said why on standard error
    case PatchResult::kBusy:
      warnFileUnchanged(path, "another run kept the file locked for %d seconds", kLockWaitSeconds);
      break;
    case PatchResult::kCannotLock:
      warnFileUnchanged(path, "could not be locked for updating");
      break;
    case PatchResult::kCRC:
      std::fprintf(stderr, "Skipping `%s': its tag carries a CRC that cannot be updated\n", path);
      break;
    case PatchResult::kUnreadable:
      std::fprintf(stderr, "Skipping `%s': the patched tag would not read back\n", path);
      break;
    case PatchResult::kChanged:
      warnFileUnchanged(path, "the file changed since its tag was read");
      break;
  }
  return true;
}

}  // namespace

int updateSoundCheckFiles(const InputFiles& input_files, const RunOptions& options) {
  RecordRemovalsSynced synced;  // every way out of the pass
  for (const char* path : input_files) {
    if (!updateSoundCheckFile(path, options)) return failRun(kUnreadableFileMessage);
    if (int status = stopAfterFile(path)) return status;
  }
  return 0;
}
