/*
 * Creates one scratch folder on first request, remembers its path in a static string and removes
 * it through an exit handler. The file helpers loop over raw reads and writes and return false on
 * failure, while a broken invariant aborts the process.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string scratch_dir;

void removeScratchDir() {
  if (scratch_dir.empty()) return;
  std::string command = "rm -rf '" + scratch_dir + "'";
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "could not remove %s\n", scratch_dir.c_str());
  }
}

}  // namespace

const std::string& scratchDir() {
  if (scratch_dir.empty()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/sonorel-fuzz-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    scratch_dir = name.data();
    std::atexit(removeScratchDir);
  }
  return scratch_dir;
}

bool writeWholeFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close comes first so that the descriptor is released even after a short write.
  return ::close(fd) == 0 && done == size;
}

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
  bytes.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  uint8_t chunk[65536];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  ::close(fd);
  // 0 is end of file; after a read error n is -1 and bytes keeps what was read before it.
  return n == 0;
}

void invariantBroken(const char* what) {
  std::fprintf(stderr, "==INVARIANT== %s\n", what);
  std::fflush(stderr);
  std::abort();
}
