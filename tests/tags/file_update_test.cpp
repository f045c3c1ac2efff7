#include "tags/file_update.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// n bytes that differ from one seed to the next and from the audio.
Bytes pattern(size_t n, unsigned seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>((i * 7 + seed * 31 + 1) % 251);
  return out;
}

// An old ID3v2 region of S bytes: starts like a tag, the rest need not parse.
Bytes oldRegion(size_t S) {
  Bytes out = pattern(S, 1);
  const char magic[] = "ID3";
  for (size_t i = 0; i < 3 && i < S; ++i) out[i] = static_cast<unsigned char>(magic[i]);
  return out;
}

Bytes id3v1Block() {
  Bytes out = pattern(128, 2);
  out[0] = 'T';
  out[1] = 'A';
  out[2] = 'G';
  return out;
}

Bytes fixtureAudio() {
  Bytes audio = readFile(FIXTURE_DIR "/s44_stereo.mp3");
  EXPECT_GT(audio.size(), 10000u);
  return audio;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

struct ChildResult {
  int exit_code = -1;  // -1: did not exit normally
  std::string err;
};

class FileUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/file_update_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Open to the unprivileged child of the permission tests.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    verbose = false;
    display_only = false;
  }
  void TearDown() override {
    verbose = false;
    display_only = false;
    std::filesystem::remove_all(dir_);
  }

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
bool becomeNobody() {
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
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
    const time_t before = std::time(nullptr);
    ASSERT_TRUE(replaceTagInFile(path.c_str(), old.size(), c.S, tag.data(), tag.size()));

    const Bytes expected = join({tag, slice(old, c.S, old.size())});
    EXPECT_EQ(readFile(path), expected);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), old.size() - c.S + c.N);
    EXPECT_GE(st.st_mtime, before - 1);

    if (c.id3v1) {
      verbose = true;
      testing::internal::CaptureStdout();
      eraseID3v1Tag(path.c_str());
      std::fflush(stdout);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "Erasing old id3v1 tag.\n");
      verbose = false;
      EXPECT_EQ(readFile(path), slice(expected, 0, expected.size() - 128));
    }
  }
}

TEST(ShouldEraseID3v1, FollowsTheRule) {
  struct Case {
    bool replace_id3v1, always_erase, has_v1, has_v2, erase;
  };
  const Case cases[] = {
      // Without an ID3v1 tag nothing is erased.
      {true, false, false, false, false},
      {true, true, false, true, false},
      {false, true, false, false, false},
      // Default: dropped only from a file that gets its first ID3v2 tag.
      {true, false, true, false, true},
      {true, false, true, true, false},
      // -1: kept in every case.
      {false, false, true, false, false},
      {false, false, true, true, false},
      // -2: dropped in every case.
      {true, true, true, false, true},
      {true, true, true, true, true},
      {false, true, true, true, true},
  };
  for (const Case& c : cases) {
    RunOptions options;
    options.replace_id3v1 = c.replace_id3v1;
    options.always_erase_id3v1 = c.always_erase;
    EXPECT_EQ(shouldEraseID3v1(options, c.has_v1, c.has_v2), c.erase)
        << c.replace_id3v1 << c.always_erase << c.has_v1 << c.has_v2;
  }
}

// ---- The strip pass.

class StripPassTest : public FileUpdateTest {
 protected:
  void SetUp() override {
    FileUpdateTest::SetUp();
    audio_ = fixtureAudio();
    both_ = join({oldRegion(4096), audio_, id3v1Block()});
    v1_ = join({audio_, id3v1Block()});
    v2_ = join({oldRegion(2000), audio_});
    paths_ = {makeFile("both.mp3", both_), makeFile("v1.mp3", v1_), makeFile("v2.mp3", v2_),
              makeFile("none.mp3", audio_),
              // Never examined: a file without tags is not even stat'ed.
              dir_ + "/missing.mp3"};
    for (const std::string& p : paths_) inputs_.push_back(p.c_str());
    results_ = FileResults(inputs_.size());
    results_.tag_sizes = {4096, 0, 2000, 0, 0};
    results_.has_id3v1 = {true, true, false, false, false};
    results_.has_id3v2 = {true, false, true, false, false};
  }

  std::string expectedLines() const {
    return "Stripping v1 and v2 from file " + paths_[0] + "\n" + "Stripping v1 from file " +
           paths_[1] + "\n" + "Stripping v2 from file " + paths_[2] + "\n";
  }

  Bytes audio_, both_, v1_, v2_;
  std::vector<std::string> paths_;
  InputFiles inputs_;
  FileResults results_;
};

TEST_F(StripPassTest, RemovesEachTagThatWasFound) {
  verbose = true;
  testing::internal::CaptureStdout();
  stripPass(inputs_, results_);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expectedLines());
  EXPECT_EQ(readFile(paths_[0]), audio_);
  EXPECT_EQ(readFile(paths_[1]), audio_);
  EXPECT_EQ(readFile(paths_[2]), audio_);
  EXPECT_EQ(readFile(paths_[3]), audio_);

  // Without verbose nothing is printed.
  verbose = false;
  std::string again = makeFile("again.mp3", both_);
  InputFiles one = {again.c_str()};
  FileResults one_result(1);
  one_result.tag_sizes = {4096};
  one_result.has_id3v1 = {true};
  one_result.has_id3v2 = {true};
  testing::internal::CaptureStdout();
  stripPass(one, one_result);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(readFile(again), audio_);
}

TEST_F(StripPassTest, DisplayOnlyPrintsAndChangesNothing) {
  verbose = true;
  display_only = true;
  // Tagged but missing: with -d it is not stat'ed, so the run does not end.
  std::string gone = dir_ + "/gone.mp3";
  inputs_.push_back(gone.c_str());
  results_.tag_sizes.push_back(0);
  results_.has_id3v1.push_back(true);
  results_.has_id3v2.push_back(false);
  testing::internal::CaptureStdout();
  stripPass(inputs_, results_);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            expectedLines() + "Stripping v1 from file " + gone + "\n");
  EXPECT_EQ(readFile(paths_[0]), both_);
  EXPECT_EQ(readFile(paths_[1]), v1_);
  EXPECT_EQ(readFile(paths_[2]), v2_);
  EXPECT_EQ(readFile(paths_[3]), audio_);
}

TEST_F(StripPassTest, FilesThatDoNotMatchTheirTagsAreLeftAlone) {
  struct Case {
    const char* name;
    Bytes content;
    uint64_t tag_size;
    bool v1, v2;
    const char* message;
  };
  const Case cases[] = {
      {"claims_more.mp3", join({oldRegion(1000)}), 1001, false, true, "claim 1001 bytes"},
      {"v2_and_v1_overlap.mp3", join({oldRegion(1000)}), 1000, true, true, "claim 1128 bytes"},
      {"no_longer_id3.mp3", audio_, 2000, false, true, "no longer where they were found"},
      {"no_longer_tag.mp3", audio_, 0, true, false, "no longer where they were found"},
  };
  std::vector<std::string> paths;
  InputFiles inputs;
  FileResults results(std::size(cases) + 1);
  size_t i = 0;
  for (const Case& c : cases) {
    paths.push_back(makeFile(c.name, c.content));
    results.tag_sizes[i] = c.tag_size;
    results.has_id3v1[i] = c.v1;
    results.has_id3v2[i] = c.v2;
    ++i;
  }
  // A sound file after them is still stripped: the run goes on.
  paths.push_back(makeFile("sound.mp3", both_));
  results.tag_sizes[i] = 4096;
  results.has_id3v1[i] = true;
  results.has_id3v2[i] = true;
  for (const std::string& p : paths) inputs.push_back(p.c_str());

  testing::internal::CaptureStderr();
  stripPass(inputs, results);
  const std::string err = testing::internal::GetCapturedStderr();
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    EXPECT_EQ(readFile(paths[k]), cases[k].content);
    EXPECT_NE(err.find("WARNING: " + paths[k] + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(cases[k].message), std::string::npos) << err;
  }
  EXPECT_EQ(readFile(paths.back()), audio_);
}

TEST(FileUpdateDeathTest, FailedStatEndsTheRun) {
  const char* missing = "/nonexistent-dir/missing.mp3";
  InputFiles inputs = {missing};
  FileResults results(1);
  results.has_id3v1 = {true};
  EXPECT_EXIT(stripPass(inputs, results), testing::ExitedWithCode(1),
              "^Error while opening file for updating!\n$");
  EXPECT_EXIT(eraseID3v1Tag(missing), testing::ExitedWithCode(1),
              "^Error while opening file for updating!\n$");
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
      return replaceTagInFile(path.c_str(), old.size(), 4096, tag.data(), tag.size()) ? 0 : 3;
    });
    EXPECT_EQ(child.exit_code, 3);
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(child.err, "WARNING: " + path +
                             ": could not be grown for the new tag (File too large); "
                             "file left unchanged\n");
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
      return replaceTagInFile(path.c_str(), old.size(), 4096, tag.data(), tag.size()) ? 0 : 3;
    });
    EXPECT_EQ(child.exit_code, 3);
    EXPECT_EQ(child.err, open_failure);
    EXPECT_EQ(readFile(path), old);
  }

  ChildResult erase = runInChild([&] {
    if (!becomeNobody()) return 101;
    eraseID3v1Tag(path.c_str());
    return 0;
  });
  EXPECT_EQ(erase.exit_code, 0);
  EXPECT_EQ(erase.err, "WARNING: Error while truncating file!\n");
  EXPECT_EQ(readFile(path), old);

  // The strip pass reports the file and goes on with the next one.
  const Bytes audio = fixtureAudio();
  const std::string writable = makeFile("writable.mp3", join({audio, id3v1Block()}));
  ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
  ChildResult strip = runInChild([&] {
    if (!becomeNobody()) return 101;
    InputFiles inputs = {path.c_str(), writable.c_str()};
    FileResults results(2);
    results.tag_sizes = {4096, 0};
    results.has_id3v1 = {true, true};
    results.has_id3v2 = {true, false};
    stripPass(inputs, results);
    return 0;
  });
  EXPECT_EQ(strip.exit_code, 0);
  EXPECT_EQ(strip.err, open_failure);
  EXPECT_EQ(readFile(path), old);
  EXPECT_EQ(readFile(writable), audio);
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
    EXPECT_FALSE(replaceTagInFile(path.c_str(), c.L, c.S, tag.data(), tag.size()));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(readFile(path), old);
    EXPECT_EQ(err.rfind("WARNING: " + path + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }

  // An ID3v1 erase on a file that no longer ends with an ID3v1 tag.
  const Bytes audio = fixtureAudio();
  const std::string path = makeFile("no_v1.mp3", audio);
  testing::internal::CaptureStderr();
  eraseID3v1Tag(path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: " + path + ": does not end with an ID3v1 tag; file left unchanged\n");
  EXPECT_EQ(readFile(path), audio);
}

}  // namespace
