#include "tags/tag_repair.h"

#include <fcntl.h>

#include <cstring>

#include <zlib.h>

#include "base/base.h"
#include "tags/raw_frames.h"
#include "tags/trailing_tags.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The largest frame body an ID3v2.4 size can state.
constexpr size_t kMaxBody = 0x0FFFFFFF;
// Where a frame carried as its body stands waits for its own id.
const char kPlaceholderId[] = "ZZZZ";

bool synchsafeBytes(const unsigned char* p) {
  return ((p[0] | p[1] | p[2] | p[3]) & 0x80) == 0;
}

uint32_t synchsafeValue(const unsigned char* p) {
  return (uint32_t{p[0]} << 21) | (uint32_t{p[1]} << 14) | (uint32_t{p[2]} << 7) | p[3];
}

void putSynchsafe(Bytes& out, size_t n) {
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back((n >> shift) & 0x7f);
}

void putPlain(Bytes& out, uint32_t n, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out.push_back((n >> (8 * k)) & 0xff);
}

bool allZero(const unsigned char* p, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (p[k] != 0) return false;
  }
  return true;
}

bool validId(const unsigned char* p, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    if (!((p[k] >= 'A' && p[k] <= 'Z') || (p[k] >= '0' && p[k] <= '9'))) return false;
  }
  return true;
}

// Inflates all of `data`: to exactly `expected` bytes, or (expected < 0) to
// wherever the stream ends, which must be the end of the data.
bool inflateAll(const unsigned char* data, size_t size, long long expected, Bytes& out) {
  out.clear();
  z_stream stream;
  std::memset(&stream, 0, sizeof stream);
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = const_cast<unsigned char*>(data);
  stream.avail_in = static_cast<uInt>(size);
  unsigned char chunk[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) break;
    out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
    if (out.size() > kMaxBody) result = Z_DATA_ERROR;
    if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) result = Z_BUF_ERROR;
  }
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  return whole && !out.empty() &&
         (expected < 0 || out.size() == static_cast<unsigned long long>(expected));
}

// Whether a CTOC or CHAP body, embedded frames and all, ends exactly at its
// end by its own sizes.
bool chapterEndsExactly(const std::string& id, const unsigned char* body, size_t size,
                        unsigned major) {
  Cursor r{body, body + size};
  while (r.left() > 0 && *r.at != 0) ++r.at;  // element id
  if (r.left() == 0) return false;
  ++r.at;
  if (id == "CHAP") {
    if (r.left() < 16) return false;
    r.at += 16;
  } else {
    if (r.left() < 2) return false;
    r.at += 1;  // flags
    unsigned entries = *r.at++;
    for (; entries > 0; --entries) {
      while (r.left() > 0 && *r.at != 0) ++r.at;
      if (r.left() == 0) return false;
      ++r.at;
    }
  }
  while (r.left() > 0) {
    if (r.left() < 10 || !validId(r.at, 4)) return false;
    if (major == 4 && !synchsafeBytes(r.at + 4)) return false;
    const uint32_t frame_size =
        major == 4 ? synchsafeValue(r.at + 4) : Cursor{r.at + 4, r.end}.plain(4);
    r.at += 10;
    if (frame_size > r.left()) return false;
    r.at += frame_size;
  }
  return true;
}

// One frame as it goes into a tag of version `major`: header and data.
Bytes frameBytes(unsigned major, const std::string& id, unsigned status, bool grouped,
                 unsigned group_id, const Bytes& body) {
  Bytes out(id.begin(), id.end());
  const size_t size = body.size() + (grouped ? 1 : 0);
  if (major == 2) {
    putPlain(out, static_cast<uint32_t>(size), 3);
  } else if (major == 3) {
    putPlain(out, static_cast<uint32_t>(size), 4);
    out.push_back(static_cast<unsigned char>(status));
    out.push_back(grouped ? 0x20 : 0x00);
  } else {
    putSynchsafe(out, size);
    out.push_back(static_cast<unsigned char>(status));
    out.push_back(grouped ? 0x40 : 0x00);
  }
  if (grouped) out.push_back(static_cast<unsigned char>(group_id));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Whether libid3tag parses the frame by itself in a tag of version `major`.
bool parsesAlone(unsigned major, const Bytes& frame) {
  if (frame.size() > kMaxBody) return false;
  Bytes tag = {'I', 'D', '3', static_cast<unsigned char>(major), 0, 0};
  putSynchsafe(tag, frame.size());
  tag.insert(tag.end(), frame.begin(), frame.end());
  TagPtr parsed(id3_tag_parse(tag.data(), tag.size()));
  return parsed != nullptr;
}

// Whether a frame libid3tag does not parse may be carried as its body
// stands under its own id.
bool carriableAsBody(unsigned major, const std::string& id) {
  if (major < 3 || id == "TXXX" || id == "COMM" || id == kPlaceholderId) return false;
  if (major == 3) {
    static const char* const kGone[] = {"TYER", "TDAT", "TIME", "TORY", "TRDA",
                                        "TSIZ", "IPLS", "RVAD", "EQUA"};
    for (const char* gone : kGone) {
      if (id == gone) return false;
    }
  }
  return true;
}

// The ID3v2.3/2.4 id libid3tag gives the ID3v2.2 frame `id22` with this
// body (some writers put ID3v2.2 names, padded with a NUL, into ID3v2.3
// tags); empty when it has none: an obsolete frame, one without an
// ID3v2.2 name libid3tag knows, or PIC and LNK, whose layout differs from
// APIC and LINK.
std::string id3v22Rename(const std::string& id22, const Bytes& body) {
  if (id22 == "PIC" || id22 == "LNK" || body.size() > 0xFFFFFF) return "";
  Bytes tag = {'I', 'D', '3', 2, 0, 0};
  putSynchsafe(tag, 6 + body.size());
  tag.insert(tag.end(), id22.begin(), id22.end());
  putPlain(tag, static_cast<uint32_t>(body.size()), 3);
  tag.insert(tag.end(), body.begin(), body.end());
  TagPtr parsed(id3_tag_parse(tag.data(), tag.size()));
  if (!parsed || parsed->nframes != 1) return "";
  const std::string id = parsed->frames[0]->id;
  if (id.size() != 4 || id == "ZOBS" || id[0] == 'Y') return "";
  return id;
}

// The tag rebuilt as repairRefusedTag describes; ID3v2.4 frame sizes read
// as plain numbers with `plain_sizes` (as some writers store them).
bool rebuild(const unsigned char* bytes, size_t size, const unsigned char* after,
             size_t after_size, bool plain_sizes, RepairedTag& repaired);

}  // namespace

bool repairRefusedTag(const unsigned char* bytes, size_t size, const unsigned char* after,
                      size_t after_size, RepairedTag& repaired) {
  if (rebuild(bytes, size, after, after_size, false, repaired)) return true;
  if (size < 10 || bytes[3] != 4) return false;
  // Frame sizes that only walk the tag as plain numbers.
  RepairedTag plain;
  if (rebuild(bytes, size, after, after_size, true, plain)) {
    repaired = std::move(plain);
    return true;
  }
  if (repaired.needs_after == 0) repaired.needs_after = plain.needs_after;
  return false;
}

namespace {

bool rebuild(const unsigned char* bytes, size_t size, const unsigned char* after,
             size_t after_size, bool plain_sizes, RepairedTag& repaired) {
  repaired = RepairedTag();
  if (size < 10 || std::memcmp(bytes, "ID3", 3) != 0) return false;
  const unsigned major = bytes[3];
  if (major < 2 || major > 4 || bytes[4] == 0xff || !synchsafeBytes(bytes + 6)) return false;
  const unsigned flags = bytes[5];
  const unsigned known = major == 2 ? 0x80 : major == 3 ? 0xe0 : 0xf0;
  if ((flags & ~known) != 0) return false;
  const size_t body_size = synchsafeValue(bytes + 6);
  if (body_size > size - 10) return false;
  // A footer the header announces must be there.
  if ((flags & 0x10) != 0 &&
      (size - 10 - body_size < 10 || std::memcmp(bytes + 10 + body_size, "3DI", 3) != 0)) {
    return false;
  }
  // Bytes after the tag mean something to a frame that runs into them only
  // where they follow the frames directly.
  const bool may_run_past = (flags & 0x80) == 0 && (flags & 0x10) == 0;

  const Bytes body = (flags & 0x80) && major < 4
                         ? deunsynchronised(bytes + 10, body_size)
                         : Bytes(bytes + 10, bytes + 10 + body_size);
  Cursor cursor{body.data(), body.data() + body.size()};
  if (flags & 0x40) {  // an extended header, left out of the rebuilt tag
    if (cursor.left() < 4) return false;
    if (major == 3) {
      const uint32_t extended = cursor.plain(4);
      if (extended > cursor.left()) return false;
      Cursor fields{cursor.at, cursor.at + extended};
      cursor.at = fields.end;
      if (fields.left() >= 6) {
        fields.at += 2;
        const uint32_t padding = fields.plain(4);
        if (padding > cursor.left() || !allZero(cursor.end - padding, padding)) return false;
        cursor.end -= padding;
      }
    } else {
      if (!synchsafeBytes(cursor.at)) return false;
      const uint32_t extended = synchsafeValue(cursor.at);
      if (extended < 6 || extended > cursor.left()) return false;
      cursor.at += extended;
    }
  }

  const size_t header_size = major == 2 ? 6 : 10;
  const size_t id_size = major == 2 ? 3 : 4;
  Bytes frames;
  unsigned count = 0;
  while (cursor.left() > 0 && *cursor.at != 0) {
    const unsigned char* header = cursor.at;
    if (cursor.left() < header_size) return false;
    // An ID3v2.2 name padded with a NUL in an ID3v2.3 tag.
    const bool id3v22_name = major == 3 && header[3] == 0 && validId(header, 3);
    if (!id3v22_name && !validId(header, id_size)) return false;
    std::string id(reinterpret_cast<const char*>(header), id3v22_name ? 3 : id_size);
    uint64_t frame_size = 0;
    unsigned frame_flags = 0;
    if (major == 2) {
      frame_size = Cursor{header + 3, cursor.end}.plain(3);
    } else if (major == 3) {
      frame_size = Cursor{header + 4, cursor.end}.plain(4);
      frame_flags = (header[8] << 8) | header[9];
    } else {
      if (plain_sizes) {
        frame_size = Cursor{header + 4, cursor.end}.plain(4);
      } else {
        if (!synchsafeBytes(header + 4)) return false;
        frame_size = synchsafeValue(header + 4);
      }
      frame_flags = (header[8] << 8) | header[9];
    }
    cursor.at += header_size;
    bool cut = false;  // runs past the tag; taken as the bytes within it
    if (frame_size > cursor.left()) {
      const uint64_t beyond = frame_size - cursor.left();
      const bool plain = (frame_flags & 0x00ff) == 0;
      const bool chapter = (id == "CTOC" || id == "CHAP") && major > 2 && plain &&
                           chapterEndsExactly(id, cursor.at, cursor.left(), major);
      if (!may_run_past || (!chapter && !plain)) return false;
      if (!chapter) {
        if (after_size < beyond) {
          repaired.needs_after = beyond;
          return false;
        }
        if (!allZero(after, beyond)) return false;
      }
      cut = true;
      frame_size = cursor.left();
    }
    Cursor data{cursor.at, cursor.at + frame_size};
    cursor.at = data.end;
    if (frame_size == 0) {
      repaired.empty_ids.push_back(id);
      continue;
    }

    // As stored: libid3tag keeps an encrypted frame, or one with format
    // flags it does not know, as its bytes.
    const bool unknown_format =
        major == 3 ? (frame_flags & 0x001f) != 0 : major == 4 && (frame_flags & 0x00b0) != 0;
    const bool encrypted =
        major == 3 ? (frame_flags & 0x0040) != 0 : major == 4 && (frame_flags & 0x0004) != 0;
    Bytes frame;
    if (unknown_format || encrypted) {
      if (cut || id3v22_name || plain_sizes) return false;
      frame.assign(header, data.end);
      if (!parsesAlone(major, frame)) return false;
    } else {
      bool grouped = false;
      unsigned group_id = 0;
      long long inflated_size = -1;
      bool compressed = false;
      bool unsynchronised = false;
      bool by_tag_flag = false;
      if (major == 3) {
        compressed = (frame_flags & 0x0080) != 0;
        grouped = (frame_flags & 0x0020) != 0;
        if (compressed) {
          if (data.left() < 4) return false;
          inflated_size = data.plain(4);
        }
        if (grouped) {
          if (data.left() < 1) return false;
          group_id = *data.at++;
        }
      } else if (major == 4) {
        grouped = (frame_flags & 0x0040) != 0;
        compressed = (frame_flags & 0x0008) != 0;
        // The tag header's flag covers every frame of an ID3v2.4 tag (that
        // can be unsynchronised: see below).
        unsynchronised = (frame_flags & 0x0002) != 0;
        by_tag_flag = (flags & 0x80) != 0;
        if (grouped) {
          if (data.left() < 1) return false;
          group_id = *data.at++;
        }
        if (frame_flags & 0x0001) {  // data length indicator
          if (data.left() < 4 || !synchsafeBytes(data.at)) return false;
          inflated_size = synchsafeValue(data.at);
          data.at += 4;
        }
        if (!compressed) inflated_size = -1;
      }
      if (by_tag_flag && mayBeUnsynchronised(data.at, data.left())) unsynchronised = true;
      Bytes stored = unsynchronised ? deunsynchronised(data.at, data.left())
                                    : Bytes(data.at, data.end);
      Bytes decoded;
      if (compressed) {
        if (!inflateAll(stored.data(), stored.size(), inflated_size, decoded)) return false;
      } else {
        decoded = std::move(stored);
      }
      if (decoded.empty()) {
        repaired.empty_ids.push_back(id);
        continue;
      }
      if (decoded.size() > kMaxBody - 1) return false;
      if (id3v22_name) {
        id = id3v22Rename(id, decoded);
        if (id.empty()) return false;
      }
      const unsigned status = frame_flags >> 8;
      frame = frameBytes(major, id, status, grouped, group_id, decoded);
      if (!parsesAlone(major, frame)) {
        if (id3v22_name || !carriableAsBody(major, id)) return false;
        repaired.carried.push_back({count, 10 + frames.size(), id});
        frame = frameBytes(major, kPlaceholderId, status, grouped, group_id, decoded);
      }
    }
    frames.insert(frames.end(), frame.begin(), frame.end());
    ++count;
  }
  // Every byte after the last frame is padding.
  if (!allZero(cursor.at, cursor.left())) return false;

  Bytes& out = repaired.bytes;
  const size_t padded = frames.size() + 10 < size ? size - 10 : frames.size();
  if (padded > kMaxBody) return false;
  out = {'I', 'D', '3', static_cast<unsigned char>(major), 0, 0};
  putSynchsafe(out, padded);
  out.insert(out.end(), frames.begin(), frames.end());
  out.resize(10 + padded, 0);
  return true;
}

}  // namespace

bool repairRefusedTagOfFile(const char* path, const std::vector<unsigned char>& bytes,
                            RepairedTag& repaired) {
  constexpr uint64_t kMaxAfter = 16u << 20;
  if (repairRefusedTag(bytes.data(), bytes.size(), nullptr, 0, repaired)) return true;
  const uint64_t wanted = repaired.needs_after;
  if (wanted == 0 || wanted > kMaxAfter) return false;
  FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return false;
  Bytes after(wanted);
  if (!readExactlyAt(fd.get(), after.data(), after.size(), bytes.size())) return false;
  return repairRefusedTag(bytes.data(), bytes.size(), after.data(), after.size(), repaired);
}

bool restoreCarriedIds(id3_tag* tag, RepairedTag& repaired) {
  for (const RepairedTag::Carried& carried : repaired.carried) {
    if (carried.index >= tag->nframes || carried.id.size() != 4 ||
        carried.at + 4 > repaired.bytes.size()) {
      return false;
    }
    id3_frame* frame = tag->frames[carried.index];
    if (std::strcmp(frame->id, kPlaceholderId) != 0 ||
        std::memcmp(&repaired.bytes[carried.at], kPlaceholderId, 4) != 0) {
      return false;
    }
    std::memcpy(frame->id, carried.id.data(), 4);
    std::memcpy(&repaired.bytes[carried.at], carried.id.data(), 4);
  }
  return true;
}
