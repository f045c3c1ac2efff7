// Tag side: arbitrary bytes as a file for the probe, as tag bytes for
// libid3tag's parser, and the parsed tag through the frame operations, the
// stored-value reader, the iTunNORM text and a render under the padding
// policy. A rendered tag must fill its size exactly and parse again.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <id3tag.h>

#include "base/base.h"
#include "fuzz_support.h"
#include "soundcheck/soundcheck.h"
#include "tags/raw_frames.h"
#include "tags/tags.h"

namespace {

// The largest tag an ID3v2 header can state.
constexpr uint64_t kMaxTagSize = 10 + 0x0FFFFFFFull;

struct FreeString {
  void operator()(char* s) const { std::free(s); }
};
using StringPtr = std::unique_ptr<char, FreeString>;

// A few bytes of the input read as a number, so that gains, peaks and
// padding vary with it.
template <typename T>
T valueAt(const uint8_t* data, size_t size, size_t from_end) {
  T value{};
  if (size >= from_end + sizeof(T)) std::memcpy(&value, data + size - from_end - sizeof(T), sizeof(T));
  return value;
}

void probeAsFile(const uint8_t* data, size_t size) {
  const std::string path = scratchDir() + "/probe.mp3";
  if (!writeWholeFile(path, data, size)) invariantBroken("scratch file not written");
  TagProbe probe;
  bool read = probeTags(path.c_str(), probe);
  if (read != (size > 0)) invariantBroken("probe: read result does not match the file");
  if (probe.has_id3v1 && size < 128) invariantBroken("probe: ID3v1 tag in a file under 128 bytes");
  if (probe.has_id3v2 != (probe.id3v2_size > 0)) invariantBroken("probe: size and flag disagree");
  if (probe.trailing_size > size || (probe.has_id3v1 && probe.trailing_size < 128)) {
    invariantBroken("probe: bytes after the audio beyond the file or short of its ID3v1 tag");
  }
  if (probe.trailing_size > (probe.has_id3v1 ? 128u : 0u) &&
      probe.trailing_size > size - (probe.id3v2_size < size ? probe.id3v2_size : size)) {
    invariantBroken("probe: structures after the audio reach into the ID3v2 tag");
  }
  std::vector<unsigned char> bytes = readTagBytes(path.c_str(), probe.id3v2_size, false);
  if (bytes.size() > size || bytes.size() > probe.id3v2_size) {
    invariantBroken("readTagBytes: more bytes than the file or the tag holds");
  }
  if (!bytes.empty() && std::memcmp(bytes.data(), data, bytes.size()) != 0) {
    invariantBroken("readTagBytes: wrong bytes");
  }
}

// Every field of every frame read back through getField; the strings found
// are fed back into the writers.
std::vector<std::string> readAllFields(id3_tag* tag) {
  std::vector<std::string> texts;
  for (unsigned int i = 0; i < tag->nframes; ++i) {
    id3_frame* frame = tag->frames[i];
    for (unsigned int j = 0; j < frame->nfields; ++j) {
      StringPtr text(getField(id3_frame_field(frame, j)));
      if (text) texts.emplace_back(text.get());
    }
  }
  return texts;
}

void editTag(id3_tag* tag, const std::vector<std::string>& texts, const uint8_t* data,
             size_t size) {
  double track_gain = std::nan(""), track_peak = 0, album_gain = std::nan(""), album_peak = 0;
  readReplayGainValues(tag, &track_gain, &track_peak, &album_gain, &album_peak);

  const std::string existing = readITunNORM(tag);
  SoundCheckWords words = soundCheckWords(valueAt<double>(data, size, 0), valueAt<double>(data, size, 8));
  std::string text = buildITunNORMText(existing, words);
  if (text.size() != 91) invariantBroken("buildITunNORMText: not 91 characters");
  // The same builder on every string the tag holds, however odd.
  for (const std::string& t : texts) {
    if (buildITunNORMText(t, words).size() != 91) invariantBroken("buildITunNORMText: not 91 characters");
  }

  const char* description = texts.empty() ? "iTunNORM" : texts.front().c_str();
  findComment(tag, description);
  findUserText(tag, description);
  setComment(tag, "eng", "iTunNORM", text.c_str());
  setUserText(tag, "replaygain_track_gain", "+1.00 dB");
  setUserText(tag, description, texts.empty() ? "" : texts.back().c_str());
  if (tag->nframes > 0) {
    id3_frame* frame = tag->frames[valueAt<uint8_t>(data, size, 16) % tag->nframes];
    for (unsigned int j = 1; j < frame->nfields; ++j) {
      setField(id3_frame_field(frame, j), description);
    }
  }
  removeUserText(tag, "replaygain_album_gain");
  removeComment(tag, description);
  keepOneUserText(tag, description);
  removeAllUserText(tag, "replaygain_track_peak");
  setRVA2Values(tag, "track", valueAt<int8_t>(data, size, 18) / 4.0,
                valueAt<uint8_t>(data, size, 19) / 100.0);
  removeRVA2Values(tag, "album");

  id3_frame* made = makeID3Frame("TXXX", description, "x", nullptr);
  if (made != nullptr && id3_tag_attachframe(tag, made) != 0) id3_frame_delete(made);
}

// The write pass's options and padding policy, then the render; the result
// must fill the size asked for and parse as a tag of that size.
void renderAndReparse(id3_tag* tag, uint64_t old_size, const uint8_t* data, size_t size) {
  const uint8_t flags = valueAt<uint8_t>(data, size, 17);
  id3_tag_options(tag, ID3_TAG_OPTION_ID3V1 | ID3_TAG_OPTION_CRC, 0);
  tag->extendedflags = 0;
  tag->restrictions = 0;
  if (!(flags & 1)) id3_tag_options(tag, ID3_TAG_OPTION_COMPRESSION, 0);
  const bool itunes = flags & 2;
  if (itunes) id3_tag_options(tag, ID3_TAG_OPTION_COMPRESSION, 0);
  const uint64_t padding = valueAt<uint16_t>(data, size, 18);
  const uint64_t min_tag_size = (flags & 4) ? valueAt<uint16_t>(data, size, 20) : 0;

  uint64_t n = id3_tag_render(tag, nullptr);
  if (n == 0) return;
  if (min_tag_size != 0) {
    if (n < min_tag_size) n = min_tag_size;
  } else if (old_size < n && padding != 0) {
    n += padding;
  }
  if (n > kMaxTagSize) return;
  std::vector<unsigned char> rendered(n, 0);
  tag->paddedsize = n;
  // A compressing render may come out shorter than asked; the write pass
  // then refuses it, and so does this check.
  if (id3_tag_render(tag, rendered.data()) != n) return;
  if (itunes) iTunesify(rendered.data(), n);

  if (id3_tag_query(rendered.data(), n) != static_cast<signed long>(n)) {
    invariantBroken("render: header size is not the rendered size");
  }
  TagPtr again(id3_tag_parse(rendered.data(), n));
  if (!again) invariantBroken("render: the rendered tag does not parse");
  if (rendered[5] & 0x40) invariantBroken("render: the tag has an extended header");
}

// The raw-frame reader on the bytes, then the value carry on the parsed tag:
// a tag whose values were carried renders plain into a tag that both
// libid3tag and the raw-frame reader read again, with a frame for each
// frame of the tag. With `refused_frames` (frames carried as their body
// stands that libid3tag does not parse) libid3tag may refuse the rendered
// tag, which must then be rebuilt again, with the same frames.
void carryValues(id3_tag* tag, const uint8_t* data, size_t size, bool refused_frames = false) {
  RawTag raw;
  const bool read = readRawFrames(data, size, raw);
  if (read && (raw.major < 2 || raw.major > 4)) invariantBroken("raw frames: bad version");
  const std::vector<unsigned char> bytes(data, data + size);
  std::string lost;
  if (!carryFrameValues(tag, bytes, lost)) {
    if (lost.empty()) invariantBroken("value carry: refused without naming a frame");
    return;
  }
  TagPtr copy(id3_tag_new());
  for (unsigned int i = 0; i < tag->nframes; ++i) id3_tag_attachframe(copy.get(), tag->frames[i]);
  id3_tag_options(copy.get(), ~0, 0);
  std::vector<unsigned char> rendered(id3_tag_render(copy.get(), nullptr));
  if (!rendered.empty()) rendered.resize(id3_tag_render(copy.get(), rendered.data()));
  while (copy->nframes > 0) id3_tag_detachframe(copy.get(), copy->frames[0]);
  if (rendered.empty()) return;
  TagPtr again(id3_tag_parse(rendered.data(), rendered.size()));
  if (!again && refused_frames) {
    RepairedTag repaired;
    if (!repairRefusedTag(rendered.data(), rendered.size(), nullptr, 0, repaired)) {
      invariantBroken("repair: the carried tag cannot be rebuilt again");
    }
    again.reset(id3_tag_parse(repaired.bytes.data(), repaired.bytes.size()));
    if (!again || !restoreCarriedIds(again.get(), repaired)) {
      invariantBroken("repair: the tag rebuilt again does not parse");
    }
    rendered = repaired.bytes;
  }
  RawTag raw_again;
  if (!again || !readRawFrames(rendered.data(), rendered.size(), raw_again)) {
    invariantBroken("value carry: the carried tag does not read again");
  }
  if (raw_again.frames.size() != again->nframes) {
    invariantBroken("value carry: the two readers see different frames");
  }
}


// A tag that libid3tag accepted keeps being accepted after its CRC is
// recomputed, as -i does after a patch: the value stored is the one libid3tag
// checked, in the form it reads.
void recomputeCrc(const uint8_t* data, size_t size, bool parsed) {
  if (!parsed) return;
  std::vector<unsigned char> bytes(data, data + size);
  if (refreshTagCRC(bytes.data(), bytes.size()) != TagCRC::kUpdated) return;
  TagPtr again(id3_tag_parse(bytes.data(), bytes.size()));
  if (!again) invariantBroken("refreshTagCRC: the tag no longer parses");
}

// A tag libid3tag refuses, rebuilt of its frames: the rebuilt tag parses,
// its carried frames get their ids back, and the raw-frame reader reads it
// with one frame for each of libid3tag's (a year libid3tag turns into TDRC
// aside). The bytes after the tag are the input again.
void repairRefused(const uint8_t* data, size_t size) {
  RepairedTag repaired;
  bool accounted = repairRefusedTag(data, size, nullptr, 0, repaired);
  if (!accounted && repaired.needs_after > 0 && repaired.needs_after <= size) {
    accounted = repairRefusedTag(data, size, data, size, repaired);
  }
  if (!accounted) return;
  if (repaired.bytes.size() < size) invariantBroken("repair: the rebuilt tag is smaller");
  TagPtr tag(id3_tag_parse(repaired.bytes.data(), repaired.bytes.size()));
  if (!tag) invariantBroken("repair: the rebuilt tag does not parse");
  if (!restoreCarriedIds(tag.get(), repaired)) invariantBroken("repair: carried ids not restored");
  RawTag raw;
  if (!readRawFrames(repaired.bytes.data(), repaired.bytes.size(), raw)) {
    invariantBroken("repair: the raw-frame reader does not read the rebuilt tag");
  }
  if (raw.frames.size() != tag->nframes && raw.frames.size() + 1 != tag->nframes) {
    invariantBroken("repair: the two readers see different frames");
  }
  carryValues(tag.get(), repaired.bytes.data(), repaired.bytes.size(), !repaired.carried.empty());
}

// The input as an APEv2 tag: one that is read renders as the same bytes,
// and after the ReplayGain edits as a tag that is read again.
void editAPETag(const uint8_t* data, size_t size) {
  APETag ape;
  if (!parseAPETag(data, size, ape)) return;
  if (renderAPETag(ape) != std::vector<unsigned char>(data, data + size)) {
    invariantBroken("APEv2: a tag read renders other bytes");
  }
  setAPEItemText(ape, "REPLAYGAIN_TRACK_GAIN", "+1.00 dB");
  removeAPEItems(ape, "replaygain_album_peak");
  const std::vector<unsigned char> edited = renderAPETag(ape);
  APETag again;
  if (!edited.empty() && !parseAPETag(edited.data(), edited.size(), again)) {
    invariantBroken("APEv2: an edited tag is not read again");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  probeAsFile(data, size);
  editAPETag(data, size);

  TagPtr tag(id3_tag_parse(data, size));
  recomputeCrc(data, size, tag != nullptr);
  if (!tag) {
    repairRefused(data, size);
    return 0;
  }
  carryValues(tag.get(), data, size);
  std::vector<std::string> texts = readAllFields(tag.get());
  editTag(tag.get(), texts, data, size);
  signed long old_size = id3_tag_query(data, size);
  renderAndReparse(tag.get(), old_size > 0 ? static_cast<uint64_t>(old_size) : 0, data, size);
  return 0;
}
