/*
 * Checks that a record name is a pure function of the file's name and never exceeds NAME_MAX, with
 * a hashed form for names too long to embed.
 */
#include "tags/recovery_record.h"

#include <gtest/gtest.h>
#include <limits.h>

#include <set>
#include <string>

namespace {

TEST(RecoveryRecordTest, NameIsDerivedFromTheFilesNameAndFitsADirectoryEntry) {
  struct Case {
    std::string name;
    std::string record;  // empty: the hashed form
  };
  // The leading dot and ".sonorel-redo" add 14 bytes, so a name of NAME_MAX - 14 just fits and one
  // byte more switches to the hash.
  const Case cases[] = {
      {"a.mp3", ".a.mp3.sonorel-redo"},
      {".hidden.mp3", "..hidden.mp3.sonorel-redo"},
      {std::string(NAME_MAX - 14, 'x'), "." + std::string(NAME_MAX - 14, 'x') + ".sonorel-redo"},
      {std::string(NAME_MAX - 13, 'x'), ""},
      {std::string(NAME_MAX, 'y'), ""},
  };
  std::set<std::string> hashed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const std::string record = recoveryRecordName(c.name);
    EXPECT_LE(record.size(), static_cast<size_t>(NAME_MAX));
    EXPECT_EQ(record, recoveryRecordName(c.name));  // the next run finds the same name
    if (!c.record.empty()) {
      EXPECT_EQ(record, c.record);
    } else {
      // ".sonorel-redo-" and sixteen hexadecimal digits.
      ASSERT_EQ(record.size(), 13u + 1 + 16);
      EXPECT_EQ(record.rfind(".sonorel-redo-", 0), 0u);
      EXPECT_EQ(record.find_first_not_of("0123456789abcdef", 14), std::string::npos);
      // Equal names would collapse in the set, which the final count relies on.
      hashed.insert(record);
    }
  }
  EXPECT_EQ(hashed.size(), 2u);  // two long names, two records
}

}  // namespace
