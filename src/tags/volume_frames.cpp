#include "tags/volume_frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tags/frames.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kMasterVolume = 1;

// An RVA2 frame as libid3tag holds it: parsed, its identification in a
// Latin-1 field and the channel entries in a binary field; or carried as
// its raw body in one binary field (see value_carry.h). `entries` is where
// the channel entries begin in `body`.
struct VolumeFrame {
  id3_frame* frame = nullptr;
  bool raw = false;
  std::string identification;
  Bytes body;  // the entries (parsed form) or the whole body (raw form)
  size_t entries = 0;
};

bool readVolumeFrame(id3_frame* frame, VolumeFrame& out) {
  out.frame = frame;
  id3_field* first = id3_frame_field(frame, 0);
  if (first == nullptr) return false;
  if (frame->nfields == 2 && id3_field_type(first) == ID3_FIELD_TYPE_LATIN1) {
    id3_field* data = id3_frame_field(frame, 1);
    if (data == nullptr || id3_field_type(data) != ID3_FIELD_TYPE_BINARYDATA) return false;
    const id3_latin1_t* id = id3_field_getlatin1(first);
    if (id == nullptr) return false;
    out.identification = reinterpret_cast<const char*>(id);
    id3_length_t length = 0;
    const id3_byte_t* bytes = id3_field_getbinarydata(data, &length);
    out.body.assign(bytes, bytes + (bytes == nullptr ? 0 : length));
    out.entries = 0;
    return true;
  }
  if (frame->nfields == 1 && id3_field_type(first) == ID3_FIELD_TYPE_BINARYDATA) {
    id3_length_t length = 0;
    const id3_byte_t* bytes = id3_field_getbinarydata(first, &length);
    if (bytes == nullptr) return false;
    const void* nul = std::memchr(bytes, 0, length);
    if (nul == nullptr) return false;
    const size_t id_length = static_cast<const id3_byte_t*>(nul) - bytes;
    out.raw = true;
    out.identification.assign(reinterpret_cast<const char*>(bytes), id_length);
    out.body.assign(bytes, bytes + length);
    out.entries = id_length + 1;
    return true;
  }
  return false;
}

bool writeVolumeFrame(const VolumeFrame& volume) {
  id3_field* field = id3_frame_field(volume.frame, volume.raw ? 0 : 1);
  return field != nullptr &&
         id3_field_setbinarydata(field, volume.body.data(), volume.body.size()) == 0;
}

// One channel entry: its offset in the body and its length.
struct Entry {
  size_t at;
  size_t size;
};

// The channel entries from `from` on; false when they do not fill the body
// exactly (an entry cut short).
bool readEntries(const Bytes& body, size_t from, std::vector<Entry>& entries) {
  for (size_t at = from; at < body.size();) {
    if (body.size() - at < 4) return false;
    const size_t size = 4 + (static_cast<size_t>(body[at + 3]) + 7) / 8;
    if (body.size() - at < size) return false;
    entries.push_back({at, size});
    at += size;
  }
  return true;
}

// Calls `change` on every readable RVA2 frame of the identification; a
// frame whose body `change` alters is written back (or, when `change` asks
// for it, removed).
template <typename Change>
RVA2Change forEachVolumeFrame(id3_tag* tag, const char* identification, Change change) {
  RVA2Change result;
  std::vector<VolumeFrame> frames;
  for (unsigned int k = 0;; ++k) {
    id3_frame* frame = id3_tag_findframe(tag, "RVA2", k);
    if (frame == nullptr) break;
    VolumeFrame volume;
    if (!readVolumeFrame(frame, volume)) continue;
    if (!equalFoldingAscii(volume.identification.c_str(), identification)) continue;
    frames.push_back(std::move(volume));
  }
  for (VolumeFrame& volume : frames) {
    std::vector<Entry> entries;
    if (!readEntries(volume.body, volume.entries, entries)) {
      ++result.unreadable;
      continue;
    }
    Bytes body = volume.body;
    bool remove_frame = false;
    change(body, volume.entries, entries, remove_frame);
    if (remove_frame) {
      id3_tag_detachframe(tag, volume.frame);
      id3_frame_delete(volume.frame);
      ++result.changed;
      continue;
    }
    if (body == volume.body) continue;
    volume.body.swap(body);
    if (writeVolumeFrame(volume)) {
      ++result.changed;
    } else {
      ++result.unreadable;
    }
  }
  return result;
}

}  // namespace

int16_t rva2Adjustment(double gain) {
  const double steps = std::round(gain * 512.0);
  if (!(steps > -32768.0)) return -32768;  // also not a number
  if (steps > 32767.0) return 32767;
  return static_cast<int16_t>(steps);
}

std::vector<unsigned char> rva2Peak(double peak, unsigned bits) {
  const size_t size = (bits + 7) / 8;
  Bytes bytes(size, 0);
  if (bits == 0) return bytes;
  // Half away from zero, exactly (adding 0.5 first rounds up an odd value
  // beyond 2^52).
  double value = std::round(std::ldexp(peak, static_cast<int>(bits) - 1));
  if (!(value >= 0)) value = 0;
  if (value >= std::ldexp(1.0, static_cast<int>(bits))) {
    // The largest value of `bits` bits: ones in every bit used.
    for (size_t i = 0; i < size; ++i) bytes[i] = 0xff;
    if (bits % 8 != 0) bytes[0] = static_cast<unsigned char>((1u << (bits % 8)) - 1);
    return bytes;
  }
  // Exact in doubles: a byte at a time from the low end.
  for (size_t i = size; i-- > 0;) {
    const double rest = std::floor(value / 256.0);
    bytes[i] = static_cast<unsigned char>(value - rest * 256.0);
    value = rest;
  }
  return bytes;
}

RVA2Change setRVA2Values(id3_tag* tag, const char* identification, double gain, double peak) {
  const int16_t adjustment = rva2Adjustment(gain);
  const uint16_t word = static_cast<uint16_t>(adjustment);
  return forEachVolumeFrame(
      tag, identification,
      [&](Bytes& body, size_t, const std::vector<Entry>& entries, bool&) {
        for (const Entry& entry : entries) {
          if (body[entry.at] != kMasterVolume) continue;
          body[entry.at + 1] = static_cast<unsigned char>(word >> 8);
          body[entry.at + 2] = static_cast<unsigned char>(word & 0xff);
          const Bytes value = rva2Peak(peak, body[entry.at + 3]);
          std::copy(value.begin(), value.end(), body.begin() + entry.at + 4);
        }
      });
}

RVA2Change removeRVA2Values(id3_tag* tag, const char* identification) {
  return forEachVolumeFrame(
      tag, identification,
      [](Bytes& body, size_t from, const std::vector<Entry>& entries, bool& remove_frame) {
        Bytes kept(body.begin(), body.begin() + from);
        size_t left = 0;
        for (const Entry& entry : entries) {
          if (body[entry.at] == kMasterVolume) continue;
          kept.insert(kept.end(), body.begin() + entry.at, body.begin() + entry.at + entry.size);
          ++left;
        }
        if (left == entries.size()) return;
        if (left == 0) {
          remove_frame = true;
          return;
        }
        body.swap(kept);
      });
}
