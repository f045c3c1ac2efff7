// Helpers for the tests that change real files: byte patterns that look
// like tags and audio, a private folder per test, and a forked child whose
// standard error is kept (for real failures: limits, permissions).
#pragma once

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace file_test {

using Bytes = std::vector<unsigned char>;

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// n bytes that differ from one seed to the next and from the audio.
inline Bytes pattern(size_t n, unsigned seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((i * 7 + seed * 31 + 1) % 251);
  return out;
}

// An old ID3v2 region of S bytes: starts like a tag, the rest need not parse.
inline Bytes oldRegion(size_t S) {
  Bytes out = pattern(S, 1);
  const char magic[] = "ID3";
  for (size_t i = 0; i < 3 && i < S; ++i) out[i] = static_cast<unsigned char>(magic[i]);
  return out;
}

inline Bytes id3v1Block() {
  Bytes out = pattern(128, 2);
  out[0] = 'T';
  out[1] = 'A';
  out[2] = 'G';
  return out;
}

inline Bytes fixtureAudio() {
  Bytes audio = readFile(FIXTURE_DIR "/s44_stereo.mp3");
  EXPECT_GT(audio.size(), 10000u);
  return audio;
}

inline Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

struct ChildResult {
  int exit_code = -1;  // -1: did not exit normally
  std::string err;
};

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/sonorel_file_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Open to the unprivileged child of the permission tests.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string makeFile(const std::string& name, const Bytes& bytes) {
    std::string path = dir_ + "/" + name;
    writeFile(path, bytes);
    return path;
  }

  // Runs fn in a forked child whose standard error goes to a file; the
  // child exits with fn's result.
  ChildResult runInChild(const std::function<int()>& fn) {
    std::string err_path = dir_ + "/child_stderr";
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
      std::FILE* err = std::fopen(err_path.c_str(), "w");
      if (err == nullptr || dup2(fileno(err), 2) < 0) _exit(100);
      int code = fn();
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(code);
    }
    ChildResult result;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    Bytes err = readFile(err_path);
    result.err.assign(err.begin(), err.end());
    std::remove(err_path.c_str());
    return result;
  }

  std::string dir_;
};

// Drops root in a forked child, so that file permissions apply.
inline bool becomeNobody() {
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

}  // namespace file_test
