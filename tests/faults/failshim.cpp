// A fault-injection shim for the end-to-end tests, loaded into the real
// binary with LD_PRELOAD. It watches one path and, at a chosen call on it,
// makes the call fail or changes the file just before the call goes ahead.
// Only the shim reads these variables:
//
//   FAILSHIM_PATH   the path to watch, exactly as the binary is given it
//   FAILSHIM_CALL   open (open or fopen), open_rw (either, for writing),
//                   stat, truncate (by path); or, on a descriptor opened on
//                   the path: write, pwrite, fsync (fsync or fdatasync),
//                   ftruncate, mmap
//   FAILSHIM_NTH    which of those calls (1 = the first; 0 = every one)
//   FAILSHIM_DO     fail (default): the call fails with FAILSHIM_ERRNO
//                   (a number, default EIO); or, before the real call:
//                   unlink (the file is deleted), shorten (cut to half its
//                   length), dir (replaced by an empty directory), run
//                   (FAILSHIM_RUN is run by the shell, without the shim,
//                   and waited for: another program changes the file)
//   FAILSHIM_LEAK   when set, one block is allocated and dropped, so that
//                   the tests can see a leak fail a sanitized run
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kMaxFds = 1024;

struct Config {
  bool loaded = false;
  const char* path = nullptr;
  const char* call = "";
  const char* action = "fail";
  long nth = 1;
  int error = EIO;
  // The binary may open files from several threads at once.
  std::atomic<long> seen{0};
  std::atomic<bool> leaked{false};
  std::atomic<bool> tracked[kMaxFds] = {};
};

Config config;

// Reads the settings once the path can be seen: a sanitizer runtime calls
// fopen and mmap before the environment is set up, so a miss is retried.
void load() {
  if (config.loaded) return;
  config.path = std::getenv("FAILSHIM_PATH");
  if (config.path == nullptr) return;
  config.loaded = true;
  if (const char* call = std::getenv("FAILSHIM_CALL")) config.call = call;
  if (const char* action = std::getenv("FAILSHIM_DO")) config.action = action;
  if (const char* nth = std::getenv("FAILSHIM_NTH")) config.nth = std::atol(nth);
  if (const char* error = std::getenv("FAILSHIM_ERRNO")) config.error = std::atoi(error);
}

void maybeLeak() {
  if (config.leaked || std::getenv("FAILSHIM_LEAK") == nullptr) return;
  if (config.leaked.exchange(true)) return;
  volatile char* block = static_cast<char*>(std::malloc(4096));
  if (block != nullptr) block[0] = 1;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool watched(const char* path) {
  load();
  maybeLeak();
  return config.path != nullptr && path != nullptr && std::strcmp(path, config.path) == 0;
}

bool trackedFd(int fd) {
  load();
  return fd >= 0 && fd < kMaxFds && config.tracked[fd];
}

void track(int fd, bool on) {
  if (fd >= 0 && fd < kMaxFds) config.tracked[fd] = on;
}

void act() {
  int (*real_truncate)(const char*, off_t) = next<int (*)(const char*, off_t)>("truncate");
  if (std::strcmp(config.action, "unlink") == 0) {
    ::unlink(config.path);
  } else if (std::strcmp(config.action, "shorten") == 0) {
    struct stat st;
    if (::lstat(config.path, &st) == 0) real_truncate(config.path, st.st_size / 2);
  } else if (std::strcmp(config.action, "dir") == 0) {
    ::unlink(config.path);
    ::mkdir(config.path, 0755);
  } else if (std::strcmp(config.action, "run") == 0) {
    const char* command = std::getenv("FAILSHIM_RUN");
    if (command == nullptr) return;
    ::unsetenv("LD_PRELOAD");
    if (std::system(command) != 0) std::fprintf(stderr, "failshim: FAILSHIM_RUN failed\n");
  }
}

// Counts a call of kind `kind` (one of the names FAILSHIM_CALL takes; "open"
// also counts the opens for writing) and says whether it must fail. An
// action other than "fail" is carried out here, and the call then goes on.
bool strikes(const char* kind, bool for_writing = false) {
  const bool matches = std::strcmp(config.call, kind) == 0 ||
                       (for_writing && std::strcmp(config.call, "open_rw") == 0 &&
                        std::strcmp(kind, "open") == 0);
  if (!matches) return false;
  const long seen = ++config.seen;
  if (config.nth != 0 && seen != config.nth) return false;
  if (std::strcmp(config.action, "fail") == 0) return true;
  act();
  return false;
}

bool writeAccess(int flags) { return (flags & O_ACCMODE) != O_RDONLY; }

bool writeMode(const char* mode) {
  return mode != nullptr && (std::strchr(mode, 'w') || std::strchr(mode, 'a') ||
                             std::strchr(mode, '+'));
}

int openWith(const char* name, const char* path, int flags, mode_t mode) {
  int (*real)(const char*, int, ...) = next<int (*)(const char*, int, ...)>(name);
  const bool mine = watched(path);
  if (mine && strikes("open", writeAccess(flags))) {
    errno = config.error;
    return -1;
  }
  int fd = real(path, flags, mode);
  if (mine) track(fd, true);
  return fd;
}

FILE* fopenWith(const char* name, const char* path, const char* mode) {
  FILE* (*real)(const char*, const char*) = next<FILE* (*)(const char*, const char*)>(name);
  if (watched(path) && strikes("open", writeMode(mode))) {
    errno = config.error;
    return nullptr;
  }
  return real(path, mode);
}

mode_t modeArgument(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(args, int))
             : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openWith("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = modeArgument(flags, args);
  va_end(args);
  return openWith("open64", path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) { return fopenWith("fopen", path, mode); }
FILE* fopen64(const char* path, const char* mode) { return fopenWith("fopen64", path, mode); }

int close(int fd) {
  static int (*real)(int) = next<int (*)(int)>("close");
  if (trackedFd(fd)) track(fd, false);
  return real(fd);
}

int stat(const char* path, struct stat* st) {
  static int (*real)(const char*, struct stat*) = next<int (*)(const char*, struct stat*)>("stat");
  if (watched(path) && strikes("stat")) {
    errno = config.error;
    return -1;
  }
  return real(path, st);
}

int stat64(const char* path, struct stat64* st) {
  static int (*real)(const char*, struct stat64*) =
      next<int (*)(const char*, struct stat64*)>("stat64");
  if (watched(path) && strikes("stat")) {
    errno = config.error;
    return -1;
  }
  return real(path, st);
}

int truncate(const char* path, off_t length) {
  static int (*real)(const char*, off_t) = next<int (*)(const char*, off_t)>("truncate");
  if (watched(path) && strikes("truncate")) {
    errno = config.error;
    return -1;
  }
  return real(path, length);
}

int truncate64(const char* path, off64_t length) {
  static int (*real)(const char*, off64_t) = next<int (*)(const char*, off64_t)>("truncate64");
  if (watched(path) && strikes("truncate")) {
    errno = config.error;
    return -1;
  }
  return real(path, length);
}

ssize_t write(int fd, const void* data, size_t count) {
  static ssize_t (*real)(int, const void*, size_t) =
      next<ssize_t (*)(int, const void*, size_t)>("write");
  if (trackedFd(fd) && strikes("write")) {
    errno = config.error;
    return -1;
  }
  return real(fd, data, count);
}

ssize_t pwrite(int fd, const void* data, size_t count, off_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off_t) =
      next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (trackedFd(fd) && strikes("pwrite")) {
    errno = config.error;
    return -1;
  }
  return real(fd, data, count, offset);
}

ssize_t pwrite64(int fd, const void* data, size_t count, off64_t offset) {
  static ssize_t (*real)(int, const void*, size_t, off64_t) =
      next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  if (trackedFd(fd) && strikes("pwrite")) {
    errno = config.error;
    return -1;
  }
  return real(fd, data, count, offset);
}

int fsync(int fd) {
  static int (*real)(int) = next<int (*)(int)>("fsync");
  if (trackedFd(fd) && strikes("fsync")) {
    errno = config.error;
    return -1;
  }
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int) = next<int (*)(int)>("fdatasync");
  if (trackedFd(fd) && strikes("fsync")) {
    errno = config.error;
    return -1;
  }
  return real(fd);
}

int ftruncate(int fd, off_t length) {
  static int (*real)(int, off_t) = next<int (*)(int, off_t)>("ftruncate");
  if (trackedFd(fd) && strikes("ftruncate")) {
    errno = config.error;
    return -1;
  }
  return real(fd, length);
}

int ftruncate64(int fd, off64_t length) {
  static int (*real)(int, off64_t) = next<int (*)(int, off64_t)>("ftruncate64");
  if (trackedFd(fd) && strikes("ftruncate")) {
    errno = config.error;
    return -1;
  }
  return real(fd, length);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  static void* (*real)(void*, size_t, int, int, int, off_t) =
      next<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  if (trackedFd(fd) && strikes("mmap")) {
    errno = config.error;
    return MAP_FAILED;
  }
  return real(address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off64_t offset) {
  static void* (*real)(void*, size_t, int, int, int, off64_t) =
      next<void* (*)(void*, size_t, int, int, int, off64_t)>("mmap64");
  if (trackedFd(fd) && strikes("mmap")) {
    errno = config.error;
    return MAP_FAILED;
  }
  return real(address, length, protection, flags, fd, offset);
}

}  // extern "C"
