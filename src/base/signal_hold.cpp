#include "base/signal_hold.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Written only by the thread that ends a hold, and read by it afterwards;
// no signal handler touches it.
HeldSignal held_signal;

sigset_t terminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kTerminationSignals) sigaddset(&set, signal);
  return set;
}

bool isIgnored(int signal) {
  struct sigaction action;
  return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// Takes every signal of `set` that is pending for this thread or the
// process; the first one not ignored goes on record.
void takePending(const sigset_t& set, const char* path) {
  const struct timespec no_wait = {0, 0};
  for (;;) {
    int signal = sigtimedwait(&set, nullptr, &no_wait);
    if (signal < 0) {
      if (errno == EINTR) continue;
      return;  // EAGAIN: nothing (more) pending
    }
    // Linux keeps an ignored signal pending while it is blocked; unblocked
    // it would have been dropped (a run under nohup keeps going on SIGHUP).
    if (isIgnored(signal) || held_signal.signal != 0) continue;
    held_signal.signal = signal;
    held_signal.path = path;
  }
}

}  // namespace

SignalBlock::SignalBlock() {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
}

SignalBlock::~SignalBlock() { pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

SignalHold::SignalHold(const char* path) : path_(path) {
  sigset_t set = terminationSet();
  pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
  // Only what was not blocked already is this hold's to take: a signal
  // blocked by an outer hold, or by whoever started the process, stays
  // theirs.
  sigemptyset(&held_);
  for (int signal : kTerminationSignals) {
    if (sigismember(&old_mask_, signal) == 0) {
      sigaddset(&held_, signal);
      holds_any_ = true;
    }
  }
}

SignalHold::~SignalHold() {
  if (holds_any_) takePending(held_, path_);
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

HeldSignal heldSignal() { return held_signal; }

const char* terminationSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    case SIGQUIT:
      return "SIGQUIT";
    default:
      return "signal";
  }
}
