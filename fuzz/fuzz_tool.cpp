// The whole tool on one file: the bytes are written to a file in a private
// folder and the tool's own main runs on it, in-process so that libFuzzer
// sees the coverage, once per mode: a normal run, -c, -N, -I and -i, each
// on a fresh copy. main.cpp is compiled into this target under another
// name (sonorelMain).
//
// After every run the file must be byte-for-byte as it was, or consist of a
// valid ID3v2 tag (parseable, or rebuilt of its frames as the tool reads a
// tag libid3tag refuses; of the size its header states) followed by
// exactly the bytes that followed the old tag region, less a cut ID3v1 tag
// (with -N: no tag, and the bytes after the ID3v2 tags stacked at the
// start), but for an APEv2 tag after the audio rewritten in its place with
// its other items and flags as they were.
#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <id3tag.h>

#include "base/base.h"
#include "fuzz_support.h"
#include "tags/tags.h"

int sonorelMain(int argc, char** argv);

namespace {

constexpr size_t kHeadBytes = 2048;
constexpr size_t kID3v1Size = 128;

bool sameBytes(const std::vector<uint8_t>& a, size_t a_from, size_t a_to,
               const std::vector<uint8_t>& b, size_t b_from) {
  const size_t count = a_to - a_from;
  return b.size() - b_from == count &&
         (count == 0 || std::memcmp(a.data() + a_from, b.data() + b_from, count) == 0);
}

// True when `now[from..]` is what followed the old tag: all of it, or all of
// it but a cut ID3v1 tag.
bool isOldRest(const std::vector<uint8_t>& old, size_t tag_end, bool has_v1,
               const std::vector<uint8_t>& now, size_t from) {
  if (sameBytes(old, tag_end, old.size(), now, from)) return true;
  return has_v1 && old.size() - tag_end >= kID3v1Size &&
         sameBytes(old, tag_end, old.size() - kID3v1Size, now, from);
}

// The size of the ID3v2 tag at `at` of `data` as libid3tag's query gives
// it, but with a footer only where one is: in an ID3v2.4 tag whose "3DI"
// is there. 0 when no whole tag begins there.
size_t tagSizeAt(const std::vector<uint8_t>& data, size_t at, size_t most) {
  if (at >= data.size()) return 0;
  const size_t count = data.size() - at < most ? data.size() - at : most;
  signed long queried = id3_tag_query(data.data() + at, count);
  if (queried <= 0 || data[at] != 'I') return 0;
  size_t size = static_cast<size_t>(queried);
  if ((data[at + 5] & 0x10) != 0 && size >= 20) {
    const bool footer = data[at + 3] == 4 && at + size <= data.size() &&
                        std::memcmp(data.data() + at + size - 10, "3DI", 3) == 0;
    // Beyond the end of the file the header's size stands.
    if (!footer && (data[at + 3] != 4 || at + size <= data.size())) size -= 10;
  }
  return size;
}

// The items of an APEv2 tag that are not ReplayGain values, which a run
// never changes.
std::vector<APEItem> otherItems(const APETag& tag) {
  std::vector<APEItem> items;
  for (const APEItem& item : tag.items) {
    APETag one;
    one.items.push_back(item);
    bool replaygain = false;
    for (const char* key : {"REPLAYGAIN_TRACK_GAIN", "REPLAYGAIN_TRACK_PEAK",
                            "REPLAYGAIN_ALBUM_GAIN", "REPLAYGAIN_ALBUM_PEAK"}) {
      if (removeAPEItems(one, key) != 0) replaygain = true;
    }
    if (!replaygain) items.push_back(item);
  }
  return items;
}

bool sameItems(const std::vector<APEItem>& a, const std::vector<APEItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].flags != b[k].flags || a[k].key != b[k].key || a[k].value != b[k].value) return false;
  }
  return true;
}

// True when `now[from..]` is what followed the old tag with the old APEv2
// tag after the audio rewritten in its place: the same header and footer
// flags, the same items but for the ReplayGain values; or gone, when only
// those were in it.
bool isOldRestWithNewAPETag(const std::vector<uint8_t>& old, size_t tag_end, bool has_v1,
                            const std::vector<uint8_t>& now, size_t from) {
  const std::string path = scratchDir() + "/old.mp3";
  if (!writeWholeFile(path, old.data(), old.size())) invariantBroken("scratch file not written");
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) invariantBroken("scratch file not opened");
  const TrailingAPETag ape = readTrailingAPETag(fd.get(), old.size(), tag_end);
  if (ape.state != TrailingAPETag::State::kReadable) return false;
  const size_t begin = static_cast<size_t>(ape.offset);
  const size_t end = static_cast<size_t>(ape.offset + ape.size);
  for (size_t cut : {size_t{0}, kID3v1Size}) {
    if (cut != 0 && (!has_v1 || old.size() - end < cut)) continue;
    const size_t after = old.size() - cut - end;  // bytes kept after the tag
    const size_t before = begin - tag_end;
    if (now.size() - from < before + after) continue;
    if (std::memcmp(old.data() + tag_end, now.data() + from, before) != 0) continue;
    if (after != 0 && std::memcmp(old.data() + end, now.data() + now.size() - after, after) != 0) {
      continue;
    }
    const size_t new_size = now.size() - from - before - after;
    const std::vector<APEItem> kept = otherItems(ape.tag);
    if (new_size == 0) {
      if (kept.empty()) return true;
      continue;
    }
    APETag rewritten;
    if (!parseAPETag(now.data() + from + before, new_size, rewritten)) continue;
    if (rewritten.has_header != ape.tag.has_header || !sameItems(otherItems(rewritten), kept)) {
      continue;
    }
    return true;
  }
  return false;
}

void checkFile(const std::vector<uint8_t>& old, const std::vector<uint8_t>& now, const char* mode) {
  if (now == old) return;
  std::string what = std::string("mode '") + mode + "': ";

  // The old tag region, found as the tool's probe finds it.
  const size_t old_tag = tagSizeAt(old, 0, kHeadBytes);
  if (old_tag > old.size()) invariantBroken((what + "a file shorter than its tag was changed").c_str());
  const bool has_v1 = old.size() >= kID3v1Size &&
                      id3_tag_query(old.data() + old.size() - kID3v1Size, kID3v1Size) ==
                          static_cast<signed long>(kID3v1Size);

  // No tag any more: the file is the old rest (the rest itself may start
  // with something that looks like a tag, so this is tried first). -N also
  // removes the ID3v2 tags stacked behind the first one.
  if (isOldRest(old, old_tag, has_v1, now, 0)) return;
  if (std::strcmp(mode, "-N") == 0) {
    for (size_t end = old_tag; old_tag > 0 && end < old.size();) {
      const size_t next = tagSizeAt(old, end, old.size());
      if (next == 0 || next > old.size() - end) break;
      end += next;
      if (isOldRest(old, end, has_v1, now, 0)) return;
    }
  }

  signed long new_tag = id3_tag_query(now.data(), now.size());
  if (new_tag <= 0 || static_cast<size_t>(new_tag) > now.size()) {
    invariantBroken((what + "the changed file does not start with a whole ID3v2 tag").c_str());
  }
  TagPtr tag(id3_tag_parse(now.data(), static_cast<id3_length_t>(new_tag)));
  if (!tag) {
    // A frame carried as its body stands that libid3tag does not parse.
    RepairedTag repaired;
    if (!repairRefusedTag(now.data(), static_cast<size_t>(new_tag), nullptr, 0, repaired)) {
      invariantBroken((what + "the new tag does not parse").c_str());
    }
    tag.reset(id3_tag_parse(repaired.bytes.data(), repaired.bytes.size()));
    if (!tag || !restoreCarriedIds(tag.get(), repaired)) {
      invariantBroken((what + "the new tag does not parse when rebuilt of its frames").c_str());
    }
  }
  if (!isOldRest(old, old_tag, has_v1, now, static_cast<size_t>(new_tag)) &&
      !isOldRestWithNewAPETag(old, old_tag, has_v1, now, static_cast<size_t>(new_tag))) {
    invariantBroken((what + "the bytes after the new tag are not those after the old tag").c_str());
  }
}

void runTool(const std::string& path, const uint8_t* data, size_t size, const char* mode) {
  if (!writeWholeFile(path, data, size)) invariantBroken("scratch file not written");
  std::vector<uint8_t> old(data, data + size);

  std::string program = "sonorel", option = mode, file = path;
  std::vector<char*> argv;
  argv.push_back(&program[0]);
  if (!option.empty()) argv.push_back(&option[0]);
  argv.push_back(&file[0]);
  argv.push_back(nullptr);
  if (sonorelMain(static_cast<int>(argv.size() - 1), argv.data()) != 0) {
    invariantBroken("the tool returned a status other than 0");
  }

  std::vector<uint8_t> now;
  if (!readWholeFile(path, now)) invariantBroken("file gone after the run");
  checkFile(old, now, mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty file ends the run with status 1 by design; nothing to learn.
  if (size == 0) return 0;
  const std::string path = scratchDir() + "/input.mp3";
  for (const char* mode : {"", "-c", "-N", "-I", "-i"}) runTool(path, data, size, mode);
  return 0;
}
