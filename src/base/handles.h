// Small owners for the C handles the rooms above use: a stdio stream, a
// libid3tag tag, a malloc'd buffer, a file descriptor and a shared
// read-write mapping of a file.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// For what libid3tag and the C library hand out with malloc.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Owns an open file descriptor (negative: none).
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor now.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Owns a shared, readable and writable mapping of the first `length` bytes
// of a file; a length of 0 gives no mapping.
class FileMapping {
 public:
  FileMapping(int fd, uint64_t length) : length_(static_cast<size_t>(length)) {
    if (length_ == 0) return;
    void* p = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) data_ = static_cast<unsigned char*>(p);
  }
  ~FileMapping() {
    if (data_ != nullptr) ::munmap(data_, length_);
  }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  unsigned char* data() const { return data_; }
  bool valid() const { return data_ != nullptr; }

 private:
  size_t length_;
  unsigned char* data_ = nullptr;
};
