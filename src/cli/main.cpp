// sonorel: ReplayGain analysis of MP3 files, stored in their ID3v2 tags.
// The only place that ends the process: every pass returns its status.
#include <csignal>
#include <cstdio>
#include <optional>

#include "cli/command_line.h"
#include "run/run.h"

int main(int argc, char** argv) {
  // Each message line flushes its stream, so that standard output and
  // standard error interleave in the order the lines were written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A file size limit must surface as a failed write (EFBIG) that the file
  // code handles, not as a signal that kills the process mid-change.
  std::signal(SIGXFSZ, SIG_IGN);

  RunOptions options;
  InputFiles input_files;
  if (std::optional<int> status = parseCommandLine(argc, argv, options, input_files)) {
    return *status;
  }
  if (input_files.empty()) {
    return usageError("Not enough arguments", argc > 0 ? argv[0] : nullptr);
  }
  if (options.update_soundcheck) return updateSoundCheckFiles(input_files, options);

  FileResults results(input_files.size());
  if (int status = analysisPass(input_files, options, results); status != 0) return status;
  if (options.nuke_tags) return stripPass(input_files, results, options);
  return writePass(input_files, results, options);
}
