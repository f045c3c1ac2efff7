// Whether the standard streams can still be written. SIGPIPE is ignored, so
// a closed pipe or a full disk shows as a failed write (the stream's error
// flag) instead of ending the process in the middle of a change.
#pragma once

// Flushes standard output; then "standard output" or "standard error" when
// a write to that stream has failed since the run began, or null when both
// are fine.
const char* failedStandardStream();
