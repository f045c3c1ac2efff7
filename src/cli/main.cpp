// sonorel: ReplayGain analysis of MP3 files, stored in their ID3v2 tags.
// The only place that ends the process: every pass returns its status.
#include <malloc.h>
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <optional>

#include "base/base.h"
#include "cli/command_line.h"
#include "run/run.h"

namespace {

int runTool(int argc, char** argv) {
  RunOptions options;
  InputFiles input_files;
  if (std::optional<int> status = parseCommandLine(argc, argv, options, input_files)) {
    return *status;
  }
  if (input_files.empty()) {
    return usageError("Not enough arguments", argc > 0 ? argv[0] : nullptr);
  }
  // A file a crash left half-changed is finished before anything reads it.
  recoveryPass(input_files, options);
  if (options.update_soundcheck) return updateSoundCheckFiles(input_files, options);

  FileResults results(input_files.size());
  if (int status = analysisPass(input_files, options, results); status != 0) return status;
  if (options.nuke_tags) return stripPass(input_files, results, options);
  return writePass(input_files, results, options);
}

// A termination signal that was held while a file was changed ends the
// process now, by that signal's default action, so that whoever started
// the run sees a death by that signal (130 in a shell for Ctrl-C).
[[noreturn]] void endBySignal(const HeldSignal& held) {
  std::fflush(stdout);
  std::fprintf(stderr, "sonorel: interrupted by %s after %s; no later file was changed\n",
               terminationSignalName(held.signal), held.path);
  std::signal(held.signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, held.signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(held.signal);
  // Not reached: the default action of every termination signal ends the
  // process. Should it not, the shell's convention for it still holds.
  std::_Exit(128 + held.signal);
}

}  // namespace

int main(int argc, char** argv) {
  // Memory stays flat however many threads measure: blocks of 128 KB and
  // more (a piece of decoded audio, a frame list) are mapped and given back
  // when freed, and two malloc arenas serve every thread, rather than one
  // arena per thread keeping what its thread freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 2);
  // Each message line flushes its stream, so that standard output and
  // standard error interleave in the order the lines were written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A file size limit must surface as a failed write (EFBIG) that the file
  // code handles, not as a signal that kills the process mid-change; and a
  // closed pipe on standard output or standard error as a failed write that
  // stops the run after the file at hand.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);

  int status = runTool(argc, argv);
  HeldSignal held = heldSignal();
  if (held.signal != 0) endBySignal(held);
  return status;
}
