// The strip pass (-N) over real files: what it prints, what it cuts, and
// the files it leaves alone.
#include "run/strip_pass.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "support/file_test_support.h"

namespace {

using namespace file_test;

// Each file as the analysis pass records it, which the strip pass holds the
// file to before it changes it.
void identifyAll(const InputFiles& inputs, FileResults& results) {
  // Sized from the inputs on every call, so a test that adds a file after the fixture's own call
  // can call this again and the new entry gets its identity too.
  results.identities.resize(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) results.identities[i] = identifyFile(inputs[i]);
}

// ---- The strip pass.

class StripPassTest : public FileTest {
 protected:
  // Lays out five files, one for each mix of tags plus one that does not exist, and the analysis
  // results that describe them. The tagged ones wrap the same audio, so a correct strip brings
  // each of them back to exactly audio_.
  void SetUp() override {
    FileTest::SetUp();
    audio_ = fixtureAudio();
    both_ = join({oldRegion(4096), audio_, id3v1Block()});
    v1_ = join({audio_, id3v1Block()});
    v2_ = join({oldRegion(2000), audio_});
    paths_ = {makeFile("both.mp3", both_), makeFile("v1.mp3", v1_), makeFile("v2.mp3", v2_),
              makeFile("none.mp3", audio_),
              // Never examined: a file without tags is not even stat'ed.
              dir_ + "/missing.mp3"};
    // The pointers are taken only once the list is complete: a vector of strings that grows can
    // move them, and pointers from c_str() would then dangle.
    for (const std::string& p : paths_) inputs_.push_back(p.c_str());
    results_ = FileResults(inputs_.size());
    // The three lists run parallel to paths_. A tag size counts only the region at the front:
    // both.mp3 has 4096 although an ID3v1 block also ends it, and v1.mp3 has 0.
    results_.tag_sizes = {4096, 0, 2000, 0, 0};
    results_.has_id3v1 = {true, true, false, false, false};
    results_.has_id3v2 = {true, false, true, false, false};
    identifyAll(inputs_, results_);
  }

  // One line for each tagged file, in input order. The last two inputs have neither flag set and
  // so must add nothing.
  std::string expectedLines() const {
    return "Stripping v1 and v2 from file " + paths_[0] + "\n" + "Stripping v1 from file " +
           paths_[1] + "\n" + "Stripping v2 from file " + paths_[2] + "\n";
  }

  Bytes audio_, both_, v1_, v2_;
  std::vector<std::string> paths_;
  InputFiles inputs_;
  FileResults results_;
  RunOptions options_;
};

TEST_F(StripPassTest, RemovesEachTagThatWasFound) {
  options_.verbose = true;
  testing::internal::CaptureStdout();
  EXPECT_EQ(stripPass(inputs_, results_, options_), 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), expectedLines());
  EXPECT_EQ(readFile(paths_[0]), audio_);
  EXPECT_EQ(readFile(paths_[1]), audio_);
  EXPECT_EQ(readFile(paths_[2]), audio_);
  EXPECT_EQ(readFile(paths_[3]), audio_);

  // Without verbose nothing is printed.
  options_.verbose = false;
  // A fresh copy is needed because the pass above has already stripped the fixture's files.
  std::string again = makeFile("again.mp3", both_);
  InputFiles one = {again.c_str()};
  FileResults one_result(1);
  one_result.tag_sizes = {4096};
  one_result.has_id3v1 = {true};
  one_result.has_id3v2 = {true};
  identifyAll(one, one_result);
  testing::internal::CaptureStdout();
  EXPECT_EQ(stripPass(one, one_result, options_), 0);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(readFile(again), audio_);
}

TEST_F(StripPassTest, DisplayOnlyPrintsAndChangesNothing) {
  options_.verbose = true;
  options_.display_only = true;
  // Tagged but missing: with -d it is not stat'ed, so the run does not end.
  std::string gone = dir_ + "/gone.mp3";
  // The input and its three result entries must grow together, since they are matched by index;
  // the identities follow from the second identifyAll call below.
  inputs_.push_back(gone.c_str());
  results_.tag_sizes.push_back(0);
  results_.has_id3v1.push_back(true);
  results_.has_id3v2.push_back(false);
  identifyAll(inputs_, results_);
  testing::internal::CaptureStdout();
  EXPECT_EQ(stripPass(inputs_, results_, options_), 0);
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
  // The first two claim more than the file holds: 1001 bytes of 1000, then 1000 plus the 128 bytes
  // of an ID3v1 block, 1128 of 1000. The last two claim a tag at the front or the end of plain
  // audio that has none.
  const Case cases[] = {
      {"claims_more.mp3", join({oldRegion(1000)}), 1001, false, true, "claim 1001 bytes"},
      {"v2_and_v1_overlap.mp3", join({oldRegion(1000)}), 1000, true, true, "claim 1128 bytes"},
      {"no_longer_id3.mp3", audio_, 2000, false, true, "no longer where they were found"},
      {"no_longer_tag.mp3", audio_, 0, true, false, "no longer where they were found"},
  };
  std::vector<std::string> paths;
  InputFiles inputs;
  // One slot more than there are cases, for the sound file added after the loop.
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
  // The loop left i at the number of cases, which is the index of that extra slot.
  results.tag_sizes[i] = 4096;
  results.has_id3v1[i] = true;
  results.has_id3v2[i] = true;
  for (const std::string& p : paths) inputs.push_back(p.c_str());
  // Identities are taken after the files are written, so they describe the files as the pass finds
  // them and the refusals come from the tag claims alone.
  identifyAll(inputs, results);

  testing::internal::CaptureStderr();
  // Skipped files do not count as a failed run: the result is still 0, and the warnings alone tell
  // of them.
  EXPECT_EQ(stripPass(inputs, results, options_), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    EXPECT_EQ(readFile(paths[k]), cases[k].content);
    EXPECT_NE(err.find("WARNING: " + paths[k] + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(cases[k].message), std::string::npos) << err;
  }
  EXPECT_EQ(readFile(paths.back()), audio_);
}

TEST_F(StripPassTest, VanishedFileIsReportedAndTheRunGoesOn) {
  // A file gone since the analysis pass is named and left; the files before
  // and after it are stripped.
  const std::string missing = dir_ + "/gone.mp3";
  const std::string after = makeFile("after.mp3", both_);
  InputFiles inputs = {paths_[1].c_str(), missing.c_str(), after.c_str()};
  FileResults results(3);
  results.tag_sizes = {0, 0, 4096};
  results.has_id3v1 = {true, true, true};
  results.has_id3v2 = {false, false, true};
  identifyAll(inputs, results);
  testing::internal::CaptureStderr();
  EXPECT_EQ(stripPass(inputs, results, options_), 0);
  // Comparing the whole of stderr, not searching it, also shows that the two files that are
  // stripped raise no warning.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: " + missing +
                ": could not be examined (No such file or directory); file left unchanged\n");
  EXPECT_EQ(readFile(paths_[1]), audio_);
  EXPECT_EQ(readFile(after), audio_);
}

TEST_F(StripPassTest, ReadOnlyFileIsReportedAndTheRunGoesOn) {
  const std::string path = makeFile("readonly.mp3", both_);
  // Mode 0444 stops an ordinary user from writing, but not root, which is why the pass below runs
  // under another user.
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  const std::string open_failure = "WARNING: " + path +
                                   ": could not be opened for updating (Permission denied); "
                                   "file left unchanged\n";
  const Bytes old = both_;
  // The strip pass reports the file and goes on with the next one.
  const Bytes audio = fixtureAudio();
  const std::string writable = makeFile("writable.mp3", join({audio, id3v1Block()}));
  // The child is no longer the file's owner, so the write permission has to be open to everyone.
  ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
  // Giving up the user's rights is confined to a child process, so this process keeps its own for
  // the checks and later tests. The child's changes to the files are on disk, where they can be
  // read back here.
  ChildResult strip = runInChild([&] {
    // A code other than the expected 0, so a failed change of user fails the test instead of
    // passing unnoticed.
    if (!becomeNobody()) return 101;
    InputFiles inputs = {path.c_str(), writable.c_str()};
    FileResults results(2);
    results.tag_sizes = {4096, 0};
    results.has_id3v1 = {true, true};
    results.has_id3v2 = {true, false};
    identifyAll(inputs, results);
    RunOptions options;
    return stripPass(inputs, results, options);
  });
  EXPECT_EQ(strip.exit_code, 0);
  EXPECT_EQ(strip.err, open_failure);
  EXPECT_EQ(readFile(path), old);
  EXPECT_EQ(readFile(writable), audio);
}


}  // namespace
