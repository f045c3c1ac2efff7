// Holding the termination signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) while
// a file is being changed, so that Ctrl-C, a kill, a closed terminal or a
// shutting-down system never stops the process with a file half-changed.
//
// No handler is installed: a signal keeps its default action (or the
// SIG_IGN it was started with) and, outside a hold, ends the process at
// once. Inside a hold it stays pending; when the hold ends it is taken off
// the pending set with a zero-timeout sigtimedwait and recorded, so that the
// caller can stop after the change and end the process by the same signal.
// A signal that comes after the take and before the unblock acts on the
// unblock, as one outside a hold would: the change is complete by then.
#pragma once

#include <signal.h>

// Blocks the termination signals in the calling thread while it lives.
// Threads started meanwhile inherit the block and keep it for their whole
// life, so that a signal always goes to a thread that does not block it
// (the main thread) rather than to a worker. Takes nothing: a signal that
// arrives meanwhile acts when the block ends.
class SignalBlock {
 public:
  SignalBlock();
  ~SignalBlock();
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  sigset_t old_mask_;
};

// Holds the termination signals in the calling thread for one file's whole
// change. When it ends, a signal that arrived meanwhile is taken and
// recorded with `path` (see heldSignal); one whose disposition is SIG_IGN
// is dropped, as it would have been without the hold. A hold inside a hold,
// or a signal already blocked when the hold began, is left to the outer
// owner. Never keep a hold across a wait (for input, for a lock).
class SignalHold {
 public:
  // `path` must outlive the hold's record (an input file name does).
  explicit SignalHold(const char* path);
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t old_mask_;
  sigset_t held_;  // the termination signals this hold blocked itself
  bool holds_any_ = false;
  const char* path_;
};

// The first termination signal taken at the end of a hold: its number (0
// while none was) and the path given to that hold. Once it is set, no
// further file may be changed.
struct HeldSignal {
  int signal = 0;
  const char* path = nullptr;
};
HeldSignal heldSignal();

// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", or "signal" for any other.
const char* terminationSignalName(int signal);
