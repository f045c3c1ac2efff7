#include "run/strip_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/base.h"
#include "run/pass_messages.h"
#include "tags/tags.h"

namespace {

// A Lyrics3 block right before the ID3v1 tag is found only through it:
// without the ID3v1 tag a reader finds neither the lyrics nor an APEv2 tag
// in front of them, which are no ID3 tags of ours to remove. (An APEv2 tag
// right before the ID3v1 tag is found at the end of the file just as well.)
// True when the ID3v1 tag is to be kept.
bool lyricsRelyOnID3v1(const char* path, bool verbose) {
  const ID3v1Anchor anchor = id3v1Anchor(path);
  if (anchor == ID3v1Anchor::kNone || anchor == ID3v1Anchor::kAPEv2) return false;
  reportKeptID3v1(anchor, verbose);
  return true;
}

// The ID3v2 tags stacked at the start of the file: a tool that did not
// find the first one put another in front of it. All of them go, up to the
// ID3v1 tag at the end; none of the audio after them.
uint64_t stackedTagsSize(int fd, uint64_t first_size, uint64_t length, bool has_v1) {
  if (first_size > length) return first_size;
  return stackedID3v2Size(fd, first_size, length - (has_v1 && length >= 128 ? 128 : 0));
}

}  // namespace

int stripPass(const InputFiles& input_files, const FileResults& results,
              const RunOptions& options) {
  RecordRemovalsSynced synced;  // every way out of the pass
  const std::vector<size_t> first = firstOccurrences(results.identities);
  for (size_t i = 0; i < input_files.size(); ++i) {
    if (i > 0) {
      if (int status = stopAfterFile(input_files[i - 1])) return status;
    }
    const char* path = input_files[i];
    const bool has_v1 = results.has_id3v1[i];
    const bool has_v2 = results.has_id3v2[i];
    if (!has_v1 && !has_v2) continue;
    if (first[i] != i) {
      reportSameFile(path, input_files[first[i]]);
      continue;
    }
    if (options.verbose) {
      std::printf("Stripping %s from file %s\n",
                  has_v1 && has_v2 ? "v1 and v2" : (has_v1 ? "v1" : "v2"), path);
    }
    if (options.display_only) continue;

    // A file moved away or deleted since the analysis pass is left to
    // itself like any other file that changed meanwhile; the run goes on.
    struct stat st;
    if (::stat(path, &st) != 0) {
      warnFileUnchanged(path, "could not be examined (%s)", std::strerror(errno));
      continue;
    }
    FileLock lock;
    if (!lock.lockAsMeasured(path, results.identities[i])) continue;
    const uint64_t L = lock.identity().length;
    // The probe finds an ID3v2 tag only with a size above 0.
    const uint64_t S = has_v2 ? stackedTagsSize(lock.fd(), results.tag_sizes[i], L, has_v1) : 0;
    const bool cut_v1 = has_v1 && !lyricsRelyOnID3v1(path, options.verbose);
    if (!cut_v1 && !has_v2) continue;
    SignalHold hold(path);
    stripTagsFromFile(lock.fd(), path, L, S, cut_v1);
  }
  return input_files.empty() ? 0 : stopAfterFile(input_files.back());
}
