#include "run/strip_pass.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "base/base.h"
#include "run/pass_messages.h"
#include "tags/tags.h"

int stripPass(const InputFiles& input_files, const FileResults& results,
              const RunOptions& options) {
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

    struct stat st;
    if (::stat(path, &st) != 0) return failRun(kCannotExamineMessage);
    FileLock lock;
    if (!lock.lockAsMeasured(path, results.identities[i])) continue;
    const uint64_t L = lock.identity().length;
    // The probe finds an ID3v2 tag only with a size above 0.
    const uint64_t S = has_v2 ? results.tag_sizes[i] : 0;
    SignalHold hold(path);
    stripTagsFromFile(path, L, S, has_v1);
  }
  return input_files.empty() ? 0 : stopAfterFile(input_files.back());
}
