// sonorel: ReplayGain analysis of MP3 files, stored in their ID3v2 tags.
#include <csignal>
#include <cstdio>

#include "cli/analysis.h"
#include "cli/options.h"
#include "soundcheck/soundcheck.h"
#include "tags/file_update.h"
#include "tags/write_pass.h"

int main(int argc, char** argv) {
  // Each message line flushes its stream, so that standard output and
  // standard error interleave in the order the lines were written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A file size limit must surface as a failed write (EFBIG) that the file
  // code handles, not as a signal that kills the process mid-change.
  std::signal(SIGXFSZ, SIG_IGN);

  RunOptions options;
  InputFiles input_files;
  parseCommandLine(argc, argv, options, input_files);
  if (input_files.empty()) {
    dieWithUsage("Not enough arguments", 1, argc > 0 ? argv[0] : nullptr);
  }
  if (options.update_soundcheck) {
    updateSoundCheckFiles(input_files, options.soundcheck_album);
    return 0;
  }

  FileResults results(input_files.size());
  analysisPass(input_files, options, results);
  if (options.nuke_tags) {
    stripPass(input_files, results);
  } else {
    writePass(input_files, results, options);
  }
  return 0;
}
