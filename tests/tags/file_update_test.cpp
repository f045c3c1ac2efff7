#include "tags/file_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base.h"
#include "support/file_test_support.h"
#include "tags/file_identity.h"

namespace {

using namespace file_test;

class FileUpdateTest : public FileTest {};

// The names in `dir` that begin with a dot: where a recovery record would be.
std::vector<std::string> hiddenEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

// The tag replacement on the file at `path`, through a descriptor opened
// for it as the write pass's lock opens it.
bool replaceIn(const std::string& path, uint64_t L, uint64_t S, const Bytes& tag,
               bool cut_id3v1 = false) {
  FileDescriptor fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  return fd.valid() &&
         replaceTagInFile(fd.get(), path.c_str(), L, S, tag.data(), tag.size(), cut_id3v1);
}

// ---- The three ways, with and without an ID3v1 tag, and the ID3v1 erase.

TEST_F(FileUpdateTest, ReplaceTagPutsNewTagBeforeUnchangedRest) {
  struct Case {
    size_t S;          // old tag region
    size_t N;          // new tag
    size_t audio_len;  // 0: the whole fixture
    bool id3v1;
  };
  const Case cases[] = {
      {4096, 4096, 0, false}, {4096, 4096, 0, true},  // same size
      {4096, 1000, 0, false}, {4096, 1000, 0, true},  // smaller
      {4096, 5000, 0, false}, {4096, 5000, 0, true},  // larger
      {0, 3000, 0, false},    {0, 3000, 0, true},     // no old tag
      {4096, 0, 0, false},    {4096, 0, 0, true},     // empty new tag
      {0, 5000, 6, false},    {4, 300, 6, true},      // file shorter than its new tag
  };
  const Bytes audio = fixtureAudio();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("S=" + std::to_string(c.S) + " N=" + std::to_string(c.N) +
                 " audio=" + std::to_string(c.audio_len) + " id3v1=" + std::to_string(c.id3v1));
    Bytes body = c.audio_len == 0 ? audio : slice(audio, 0, c.audio_len);
    Bytes old = join({oldRegion(c.S), body, c.id3v1 ? id3v1Block() : Bytes()});
    std::string path = makeFile("case" + std::to_string(n++) + ".mp3", old);
    struct timeval long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(path.c_str(), long_ago), 0);

    const Bytes tag = pattern(c.N, 3);
    const Bytes expected = join({tag, slice(old, c.S, old.size())});
    for (bool cut : {false, true}) {
      SCOPED_TRACE(cut ? "with the ID3v1 cut" : "tag only");
      writeFile(path, old);
      ASSERT_EQ(utimes(path.c_str(), long_ago), 0);
      const time_t before = std::time(nullptr);
      // Silent when it works: the write pass prints its lines.
      testing::internal::CaptureStdout();
      testing::internal::CaptureStderr();
      ASSERT_TRUE(replaceIn(path, old.size(), c.S, tag, cut));
      std::fflush(stdout);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
      // Only an ID3v1 tag is cut: a file without one keeps its end.
      const Bytes want = cut && c.id3v1 ? slice(expected, 0, expected.size() - 128) : expected;
      EXPECT_EQ(readFile(path), want);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(static_cast<size_t>(st.st_size), want.size());
      EXPECT_GE(st.st_mtime, before - 1);
      // The recovery record is gone.
      EXPECT_EQ(hiddenEntries(dir_), std::vector<std::string>{});
    }
  }
}

// ---- The tags after the audio rewritten in the same change.

TEST_F(FileUpdateTest, TailIsReplacedWithTheNewTag) {
  struct Case {
    size_t S;         // old tag region
    size_t N;         // new tag
    size_t old_tail;  // bytes at the end replaced
    size_t new_tail;  // by these
  };
  const Case cases[] = {
      {4096, 4096, 300, 300}, {4096, 4096, 300, 200}, {4096, 4096, 300, 0},
      {4096, 1000, 300, 500}, {4096, 6000, 300, 100}, {0, 3000, 300, 300},
      {4096, 0, 300, 50},     {0, 0, 300, 310},
  };
  const Bytes audio = fixtureAudio();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("S=" + std::to_string(c.S) + " N=" + std::to_string(c.N) + " tail " +
                 std::to_string(c.old_tail) + " -> " + std::to_string(c.new_tail));
    const Bytes old = join({oldRegion(c.S), audio, pattern(c.old_tail, 7)});
    const std::string path = makeFile("tail" + std::to_string(n++) + ".mp3", old);
    const Bytes tag = pattern(c.N, 3);
    const Bytes new_tail = pattern(c.new_tail, 11);
    TailReplacement tail;
    tail.from = old.size() - c.old_tail;
    tail.bytes = new_tail.data();
    tail.length = new_tail.size();
    FileDescriptor fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // The cut of an ID3v1 tag is the caller's business with a tail.
    ASSERT_TRUE(replaceTagInFile(fd.get(), path.c_str(), old.size(), c.S, tag.data(), tag.size(),
                                 true, &tail));
    EXPECT_EQ(readFile(path), join({tag, audio, new_tail}));
    EXPECT_EQ(hiddenEntries(dir_), std::vector<std::string>{});
  }
  // A tail that does not begin after the old tag, or past the end: unchanged.
  const Bytes old = join({oldRegion(4096), audio});
  const std::string path = makeFile("badtail.mp3", old);
  const Bytes tag = pattern(4096, 3);
  for (uint64_t from : {uint64_t{100}, static_cast<uint64_t>(old.size() + 1)}) {
    TailReplacement tail;
    tail.from = from;
    FileDescriptor fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(replaceTagInFile(fd.get(), path.c_str(), old.size(), 4096, tag.data(),
                                  tag.size(), false, &tail));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("file left unchanged"),
              std::string::npos);
    EXPECT_EQ(readFile(path), old);
  }
}

// ---- Failures made to happen for real; the file must come out byte-identical.

TEST_F(FileUpdateTest, GrowingPastTheFileSizeLimitLeavesFileUnchanged) {
  const Bytes old = join({oldRegion(4096), fixtureAudio(), id3v1Block()});
  const Bytes tag = pattern(5000, 3);
  // No byte may be added; some bytes may be added, then the write fails.
  for (rlim_t extra : {rlim_t(0), rlim_t(10)}) {
    SCOPED_TRACE("limit = length + " + std::to_string(extra));
    std::string path = makeFile("limited.mp3", old);
    ChildResult child = runInChild([&] {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {old.size() + extra, old.size() + extra};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 101;
      return replaceIn(path, old.size(), 4096, tag) ? 0 : 3;
    });
    EXPECT_EQ(child.exit_code, 3);
    EXPECT_EQ(readFile(path), old);
    // The recovery record, made before the file is touched, holds the
    // moved audio and so reaches the limit first.
    EXPECT_EQ(child.err, "WARNING: " + path +
                             ": its recovery record .limited.mp3.sonorel-redo could not be"
                             " written (File too large); file left unchanged\n");
    EXPECT_EQ(hiddenEntries(dir_), std::vector<std::string>{});
  }
}

TEST_F(FileUpdateTest, ReadOnlyFileIsLeftUnchanged) {
  const Bytes old = join({oldRegion(4096), fixtureAudio(), id3v1Block()});
  const std::string path = makeFile("readonly.mp3", old);
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const std::string open_failure = "WARNING: " + path +
                                   ": could not be opened for updating (Permission denied); "
                                   "file left unchanged\n";

  for (size_t N : {4096u, 1000u, 5000u}) {
    SCOPED_TRACE("N=" + std::to_string(N));
    const Bytes tag = pattern(N, 3);
    ChildResult child = runInChild([&] {
      if (!becomeNobody()) return 101;
      // The lock opens the file for writing: the change goes through it.
      FileLock lock;
      if (lock.lockAsMeasured(path.c_str(), identifyFile(path.c_str()))) return 4;
      return 3;
    });
    EXPECT_EQ(child.exit_code, 3);
    EXPECT_EQ(child.err, open_failure);
    EXPECT_EQ(readFile(path), old);
  }
}

TEST_F(FileUpdateTest, FileThatIsNotAsExaminedIsLeftUnchanged) {
  struct Case {
    const char* name;
    size_t length;     // bytes in the file
    uint64_t L, S, N;  // what the caller believes, and the new tag
    const char* message;
  };
  const Case cases[] = {
      {"claims_more_same", 1000, 1000, 1001, 1001,
       "its tag claims 1001 bytes but the file holds only 1000"},
      {"claims_more_smaller", 1000, 1000, 1001, 500, "its tag claims 1001 bytes"},
      {"claims_more_larger", 1000, 1000, 1001, 2000, "its tag claims 1001 bytes"},
      {"grew", 1000, 999, 100, 200, "is now 1000 bytes long instead of 999"},
      {"shrank", 1000, 1001, 100, 50, "is now 1000 bytes long instead of 1001"},
      {"empty", 0, 0, 0, 100, "the file is empty"},
      {"emptied", 0, 1000, 100, 100, "is now 0 bytes long instead of 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes old = join({oldRegion(c.length < 100 ? c.length : 100),
                            pattern(c.length > 100 ? c.length - 100 : 0, 5)});
    const std::string path = makeFile(std::string(c.name) + ".mp3", old);
    const Bytes tag = pattern(c.N, 3);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(replaceIn(path, c.L, c.S, tag));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(err.rfind("WARNING: " + path + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }

}

}  // namespace
