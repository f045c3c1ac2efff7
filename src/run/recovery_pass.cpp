/*
 * Runs finishInterruptedChange on each input path and drops those it reports as kLeaveAlone.
 */
#include "run/recovery_pass.h"

#include <algorithm>

#include "tags/tags.h"

void recoveryPass(InputFiles& input_files, const RunOptions& options) {
  RecordRemovalsSynced synced;  // every way out of the pass
  auto left_alone = [&](const char* path) {
    return finishInterruptedChange(path, options.display_only) == RecoveryOutcome::kLeaveAlone;
  };
  // The remaining paths keep their command-line order; erase cuts the leftover tail.
  input_files.erase(std::remove_if(input_files.begin(), input_files.end(), left_alone),
                    input_files.end());
}
