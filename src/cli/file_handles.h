// Small owners for the C handles the command-line passes use.
#pragma once

#include <cstdio>
#include <memory>

#include <id3tag.h>

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct TagDeleter {
  void operator()(id3_tag* tag) const { id3_tag_delete(tag); }
};
using TagPtr = std::unique_ptr<id3_tag, TagDeleter>;
