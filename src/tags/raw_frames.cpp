/*
 * Turns the bytes of an ID3v2 tag into a list of frames. readRawFrames checks the ten-byte header,
 * copies the tag's body, steps over an extended header and then calls readFrame until padding or
 * the end. One Cursor over that copy carries the position from call to call. Frame bodies are
 * copies too, so the result does not point into the input. One frame that fails makes the whole
 * read fail, and the frames read before it stay in the tag.
 */
#include "tags/raw_frames.h"

#include <cstdint>

#include <zlib.h>

namespace {

// ID3v2.4 frame flags (the forms libid3tag uses for every version).
constexpr unsigned kGrouping = 0x0040;
constexpr unsigned kCompression = 0x0008;
constexpr unsigned kEncryption = 0x0004;
constexpr unsigned kUnsynchronisation = 0x0002;
constexpr unsigned kDataLength = 0x0001;
constexpr unsigned kKnownFormatFlags = 0x004f;

// ID3v2.3 flags (%abc00000 %ijk00000) in ID3v2.4 form.
unsigned id3v23Flags(unsigned flags) {
  // 0x80a0 gives 0x4000 | 0x0008 | 0x0040 = 0x4048. The masks never let the unsynchronisation or
  // data length flag through, so an ID3v2.3 frame is not unsynchronised a second time.
  return ((flags >> 1) & 0xff00) | ((flags >> 4) & (kCompression | kEncryption)) |
         ((flags << 1) & kGrouping);
}

bool inflateBody(const unsigned char* data, size_t size, uint32_t inflated_size,
                 std::vector<unsigned char>& body) {
  body.assign(inflated_size, 0);
  uLongf length = inflated_size;
  if (inflated_size == 0) return false;  // libid3tag inflates nothing into nothing
  if (uncompress(body.data(), &length, data, static_cast<uLong>(size)) != Z_OK) return false;
  // uncompress takes the room in `length` and puts the bytes written there. A longer stream has
  // already failed for lack of room; this catches a shorter one.
  return length == inflated_size;
}

// One frame at `cursor`; the cursor moves past it. `tag_unsynchronised`:
// the ID3v2.4 tag header says every frame is unsynchronised.
bool readFrame(Cursor& cursor, unsigned major, bool tag_unsynchronised, RawFrame& frame) {
  const size_t header = major == 2 ? 6 : 10;
  if (cursor.left() < header) return false;
  frame.id.assign(reinterpret_cast<const char*>(cursor.at), major == 2 ? 3 : 4);
  cursor.at += frame.id.size();
  uint32_t size = 0;
  unsigned flags = 0;
  if (major == 2) {
    size = cursor.plain(3);
  } else if (major == 3) {
    size = cursor.plain(4);
    flags = cursor.plain(2);
  } else {
    size = cursor.synchsafe(4);
    flags = cursor.plain(2);
  }
  if (size > cursor.left()) return false;
  Cursor data{cursor.at, cursor.at + size};
  // Moved before the body is decoded, so that each successful return below leaves the cursor at
  // the next frame.
  cursor.at = data.end;

  // Format flags libid3tag does not know: the frame is kept as stored.
  const bool unknown_flags =
      major == 3 ? (flags & 0x001f) != 0 : major == 4 && (flags & 0x00ff & ~kKnownFormatFlags) != 0;
  if (unknown_flags) {
    frame.flags = major == 3 ? 0 : flags;
    frame.decoded = false;
    frame.body.assign(data.at, data.end);
    return true;
  }

  uint32_t inflated_size = 0;
  // The extra bytes differ in order and form: ID3v2.3 has size, encryption, group, with a plain
  // size; ID3v2.4 has group, encryption, length, with a synchsafe one. The bytes 00 00 02 01 are
  // 513 plain but 257 synchsafe.
  if (major == 3) {
    flags = id3v23Flags(flags);
    if (flags & kCompression) {
      if (data.left() < 4) return false;
      inflated_size = data.plain(4);
    }
    if (flags & kEncryption) {
      if (data.left() < 1) return false;
      data.at += 1;
    }
    if (flags & kGrouping) {
      if (data.left() < 1) return false;
      data.at += 1;
    }
  } else if (major == 4) {
    if (flags & kGrouping) {
      if (data.left() < 1) return false;
      data.at += 1;
    }
    if ((flags & kCompression) && !(flags & kDataLength)) return false;
    if (flags & kEncryption) {
      if (data.left() < 1) return false;
      data.at += 1;
    }
    if (flags & kDataLength) {
      if (data.left() < 4) return false;
      inflated_size = data.synchsafe(4);
    }
  }
  frame.flags = flags;

  // In ID3v2.4 the tag header's flag says that every frame is
  // unsynchronised, whatever the frame's own flag says (libid3tag heeds only
  // the frame's; other readers take the standard's word, for the frames
  // that can be unsynchronised).
  const bool unsynchronised =
      (flags & kUnsynchronisation) ||
      (major == 4 && tag_unsynchronised && mayBeUnsynchronised(data.at, data.left()));
  std::vector<unsigned char> stored = unsynchronised && data.left() > 0
                                          ? deunsynchronised(data.at, data.left())
                                          : std::vector<unsigned char>(data.at, data.end);
  // Encrypted bytes cannot be inflated, so this comes before the compression test and holds when
  // both flags are set.
  if (flags & kEncryption) {
    frame.decoded = false;
    frame.body = std::move(stored);
    return true;
  }
  if (flags & kCompression) return inflateBody(stored.data(), stored.size(), inflated_size, frame.body);
  frame.body = std::move(stored);
  return true;
}

}  // namespace

bool mayBeUnsynchronised(const unsigned char* bytes, size_t size) {
  for (size_t k = 0; k < size; ++k) {
    // FF D8 FF E0 gives false at its third byte, FF 00 E0 gives true. The size test comes first,
    // so that a last 0xFF reads nothing past the end.
    if (bytes[k] == 0xff && (k + 1 == size || bytes[k + 1] >= 0xe0)) return false;
  }
  return true;
}

std::vector<unsigned char> deunsynchronised(const unsigned char* bytes, size_t size) {
  std::vector<unsigned char> out;
  out.reserve(size);
  for (size_t k = 0; k < size; ++k) {
    out.push_back(bytes[k]);
    // Skips one zero only: FF 00 00 becomes FF 00.
    if (bytes[k] == 0xff && k + 1 < size && bytes[k + 1] == 0x00) ++k;
  }
  return out;
}

bool readRawFrames(const unsigned char* bytes, size_t size, RawTag& tag) {
  tag = RawTag();
  if (size < 10 || bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3') return false;
  const unsigned major = bytes[3];
  if (major < 2 || major > 4) return false;
  const unsigned flags = bytes[5];
  Cursor header{bytes + 6, bytes + 10};
  const uint32_t body_size = header.synchsafe(4);
  if (body_size > size - 10) return false;
  tag.major = major;

  // Undone before any parsing, since the sizes read below then count restored bytes. ID3v2.4 frame
  // sizes count stored bytes, so there it waits for readFrame.
  std::vector<unsigned char> body = (flags & 0x80) && major < 4
                                        ? deunsynchronised(bytes + 10, body_size)
                                        : std::vector<unsigned char>(bytes + 10, bytes + 10 + body_size);
  Cursor cursor{body.data(), body.data() + body.size()};

  if (flags & 0x40) {  // an extended header; in ID3v2.2 the compression flag
    if (major == 2 || cursor.left() < 4) return false;
    if (major == 3) {
      const uint32_t extended = cursor.plain(4);
      if (extended > cursor.left()) return false;
      Cursor fields{cursor.at, cursor.at + extended};
      cursor.at = fields.end;
      if (fields.left() >= 6) {
        fields.at += 2;
        const uint32_t padding = fields.plain(4);
        if (padding > cursor.left()) return false;
        // The padding is cut from the end, so the walk stops there even without a zero byte.
        cursor.end -= padding;
      }
    } else {
      const unsigned char* start = cursor.at;
      const uint32_t extended = cursor.synchsafe(4);
      // This size counts its own four bytes, unlike ID3v2.3's, so it is measured from `start`: 6
      // leaves the cursor two bytes past the size field.
      if (extended < 6 || extended > static_cast<size_t>(cursor.end - start)) return false;
      cursor.at = start + extended;
    }
  }

  // Ends because each frame read moves the cursor by at least its header.
  while (cursor.left() > 0 && *cursor.at != 0) {
    RawFrame frame;
    if (!readFrame(cursor, major, (flags & 0x80) != 0, frame)) return false;
    tag.frames.push_back(std::move(frame));
  }
  return true;
}
