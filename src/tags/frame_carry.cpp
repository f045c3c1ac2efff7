#include "tags/frame_carry.h"

#include <cstring>
#include <vector>

#include "base/base.h"
#include "tags/raw_frames.h"

namespace {

// ID3v2.2 frames libid3tag has no name for, and the ID3v2.4 frames that hold
// the same body (a text encoding byte followed by the text).
struct Rename {
  const char* old_id;  // the ID3v2.2 id; libid3tag files it as "Y" + old_id
  const char* new_id;
};
const Rename kID3v22Renames[] = {
    {"TCP", "TCMP"},  // compilation flag
    {"TST", "TSOT"},  // title sort order
    {"TSA", "TSOA"},  // album sort order
    {"TSP", "TSOP"},  // performer sort order
    {"TS2", "TSO2"},  // album artist sort order
    {"TSC", "TSOC"},  // composer sort order
    {"GP1", "GRP1"},  // grouping
    {"MVN", "MVNM"},  // movement name
    {"MVI", "MVIN"},  // movement number/count
};

// The descriptions libid3tag gives the frame types it does not know itself.
const char* const kUnknownTypeDescriptions[] = {
    "Unknown frame",
    "Unknown text information frame",
    "Unknown URL link frame",
    "Experimental frame",
    "Obsolete frame",
};

using Text = std::vector<id3_ucs4_t>;

bool isID3v22(const id3_tag* tag) { return id3_tag_version(tag) < 0x0300; }

bool libraryKnows(const id3_frame* frame) {
  if (frame->description == nullptr) return false;
  for (const char* description : kUnknownTypeDescriptions) {
    if (std::strcmp(frame->description, description) == 0) return false;
  }
  return true;
}

void appendSynchsafe(std::vector<id3_byte_t>& out, unsigned long n) {
  for (int shift = 21; shift >= 0; shift -= 7) out.push_back((n >> shift) & 0x7f);
}

// A new frame (in no tag) with id `frame_id` parsed by libid3tag from `body`
// as if it stood in an ID3v2.4 tag; null when libid3tag does not make
// exactly that frame of it.
id3_frame* frameFromBody(const char* frame_id, const id3_byte_t* body, id3_length_t length) {
  if (body == nullptr || length == 0 || length > 0x0FFFFFFF - 10) return nullptr;
  std::vector<id3_byte_t> bytes = {'I', 'D', '3', 4, 0, 0};
  appendSynchsafe(bytes, 10 + length);
  bytes.insert(bytes.end(), frame_id, frame_id + 4);
  appendSynchsafe(bytes, length);
  bytes.push_back(0);
  bytes.push_back(0);
  bytes.insert(bytes.end(), body, body + length);

  TagPtr parsed(id3_tag_parse(bytes.data(), bytes.size()));
  if (!parsed || parsed->nframes != 1) return nullptr;
  id3_frame* frame = parsed->frames[0];
  if (std::strcmp(frame->id, frame_id) != 0 || frame->encoded != nullptr) return nullptr;
  id3_tag_detachframe(parsed.get(), frame);
  return frame;
}

// The binary field that holds the undecoded body of a Y or ZOBS frame.
const id3_byte_t* rawBody(const id3_frame* frame, unsigned int index, id3_length_t& length) {
  length = 0;
  const id3_field* field = id3_frame_field(frame, index);
  if (field == nullptr || id3_field_type(field) != ID3_FIELD_TYPE_BINARYDATA) return nullptr;
  return id3_field_getbinarydata(field, &length);
}

// The text of a text-frame body: true when it is one string (later empty
// strings aside), copied into `text`.
bool bodyText(const id3_byte_t* body, id3_length_t length, Text& text) {
  id3_frame* frame = frameFromBody("TIT1", body, length);
  if (frame == nullptr) return false;
  const id3_field* strings = id3_frame_field(frame, 1);
  const unsigned int count = strings ? id3_field_getnstrings(strings) : 0;
  bool single = count > 0;
  for (unsigned int k = 0; single && k < count; ++k) {
    const id3_ucs4_t* s = id3_field_getstrings(strings, k);
    if (k == 0) {
      text.clear();
      for (; s != nullptr && *s != 0; ++s) text.push_back(*s);
    } else if (s != nullptr && *s != 0) {
      single = false;
    }
  }
  id3_frame_delete(frame);
  return single;
}

bool matchesAt(const Text& timestamp, size_t at, id3_ucs4_t a, id3_ucs4_t b) {
  return timestamp.size() >= at + 2 && timestamp[at] == a && timestamp[at + 1] == b;
}

// Whether the obsolete year (YYYY), date (DDMM) or time (HHMM) frame `old_id`
// with this text is already held by a TDRC frame of the tag (libid3tag makes
// one "YYYY-MM-DDTHH:MM" of them, but only from a year, and only from the
// first four characters of each).
bool heldByTDRC(const id3_tag* tag, const char* old_id, const Text& text) {
  if (text.size() != 4) return false;
  const bool year = std::strcmp(old_id, "TYER") == 0 || std::strcmp(old_id, "YTYE") == 0;
  const bool date = std::strcmp(old_id, "TDAT") == 0 || std::strcmp(old_id, "YTDA") == 0;
  const bool time = std::strcmp(old_id, "TIME") == 0 || std::strcmp(old_id, "YTIM") == 0;
  if (!year && !date && !time) return false;
  for (unsigned int k = 0;; ++k) {
    const id3_frame* frame = id3_tag_findframe(tag, "TDRC", k);
    if (frame == nullptr) return false;
    const id3_field* strings = id3_frame_field(frame, 1);
    if (strings == nullptr || id3_field_getnstrings(strings) == 0) continue;
    Text stamp;
    for (const id3_ucs4_t* s = id3_field_getstrings(strings, 0); s && *s; ++s) stamp.push_back(*s);
    bool held = false;
    if (year) {
      held = matchesAt(stamp, 0, text[0], text[1]) && matchesAt(stamp, 2, text[2], text[3]);
    } else if (date) {
      held = matchesAt(stamp, 4, '-', text[2]) && matchesAt(stamp, 6, text[3], '-') &&
             matchesAt(stamp, 8, text[0], text[1]);
    } else {
      held = matchesAt(stamp, 10, 'T', text[0]) && matchesAt(stamp, 12, text[1], ':') &&
             matchesAt(stamp, 14, text[2], text[3]);
    }
    if (held) return true;
  }
}

// An ID3v2.2 frame libid3tag has no name for ("Y" + its id): renamed to its
// ID3v2.4 form when it has one.
bool carryUnnamedID3v22Frame(id3_tag* tag, unsigned int index) {
  const id3_frame* frame = tag->frames[index];
  for (const Rename& rename : kID3v22Renames) {
    if (std::strcmp(frame->id + 1, rename.old_id) != 0) continue;
    id3_length_t length = 0;
    const id3_byte_t* body = rawBody(frame, 0, length);
    id3_frame* replacement = frameFromBody(rename.new_id, body, length);
    return replacement != nullptr && replaceFrameAt(tag, index, replacement);
  }
  return false;
}

bool isYear(const char* old_id) {
  return std::strcmp(old_id, "TYER") == 0 || std::strcmp(old_id, "YTYE") == 0;
}

bool hasFrame(const id3_tag* tag, const char* frame_id) {
  return id3_tag_findframe(tag, frame_id, 0) != nullptr;
}

// Obsolete frames that go into the new tag as they stand, under their
// ID3v2.3 id (libid3tag files an ID3v2.2 one as "Y" + its id).
struct KeptObsolete {
  const char* old_id;
  const char* new_id;
};
const KeptObsolete kKeptObsolete[] = {
    {"RVAD", "RVAD"}, {"YRVA", "RVAD"},  // relative volume adjustment
    {"EQUA", "EQUA"}, {"YEQU", "EQUA"},  // equalisation
    {"TRDA", "TRDA"}, {"YTRD", "TRDA"},  // recording dates, free text
    {"TSIZ", "TSIZ"}, {"YTSI", "TSIZ"},  // audio size
};

// A ZOBS frame at `index`: true when its content is already in another frame
// or the frame has been put in its place in an ID3v2.4 form:
//  - RVAD, EQUA, TRDA and TSIZ (and their ID3v2.2 forms, the same bodies) go
//    into the new tag as they stand, under their ID3v2.3 ids, which an
//    ID3v2.4 reader takes as frames it does not know and keeps. Their
//    ID3v2.4 successors are no exact home: RVA2 states its adjustment in dB
//    and EQU2 its in dB per frequency, while RVAD and EQUA hold raw
//    magnitudes whose scale the frames leave open; TDRC holds timestamps,
//    not TRDA's free text; TSIZ has none.
//  - A year that is not four characters goes into TDRC as it stands: a
//    shorter one ("0"), of which libid3tag makes no TDRC, becomes the TDRC
//    of a tag that has none; a longer one ("19999") replaces the TDRC
//    libid3tag made of its first four characters, when that is the tag's
//    only TDRC and holds nothing else.
bool carryObsoleteFrame(id3_tag* tag, unsigned int index) {
  const id3_frame* frame = tag->frames[index];
  const id3_field* id_field = id3_frame_field(frame, 0);
  const char* old_id = id_field && id3_field_type(id_field) == ID3_FIELD_TYPE_FRAMEID
                           ? id3_field_getframeid(id_field)
                           : nullptr;
  if (old_id == nullptr) return false;
  id3_length_t length = 0;
  const id3_byte_t* body = rawBody(frame, 1, length);
  for (const KeptObsolete& kept : kKeptObsolete) {
    if (std::strcmp(old_id, kept.old_id) != 0) continue;
    id3_frame* replacement = binaryFrame(kept.new_id, body, length);
    return replacement != nullptr && replaceFrameAt(tag, index, replacement);
  }
  Text text;
  if (!bodyText(body, length, text)) return false;
  if (heldByTDRC(tag, old_id, text)) return true;
  if (!isYear(old_id) || text.size() == 4) return false;
  if (text.size() < 4) {
    if (hasFrame(tag, "TDRC")) return false;
    id3_frame* replacement = frameFromBody("TDRC", body, length);
    return replacement != nullptr && replaceFrameAt(tag, index, replacement);
  }
  // Longer: libid3tag has made a TDRC of its first four characters; the one
  // TDRC of the tag, holding just those, takes the whole text.
  const id3_frame* made = id3_tag_findframe(tag, "TDRC", 0);
  if (made == nullptr || id3_tag_findframe(tag, "TDRC", 1) != nullptr) return false;
  const id3_field* strings = id3_frame_field(made, 1);
  if (strings == nullptr || id3_field_type(strings) != ID3_FIELD_TYPE_STRINGLIST ||
      id3_field_getnstrings(strings) != 1) {
    return false;
  }
  Text stamp;
  for (const id3_ucs4_t* c = id3_field_getstrings(strings, 0); c && *c; ++c) stamp.push_back(*c);
  if (stamp != Text(text.begin(), text.begin() + 4)) return false;
  for (unsigned int k = 0; k < tag->nframes; ++k) {
    if (tag->frames[k] != made) continue;
    id3_frame* replacement = frameFromBody("TDRC", body, length);
    return replacement != nullptr && replaceFrameAt(tag, k, replacement);
  }
  return false;
}

// ---- ID3v2.2 pictures. libid3tag parses a PIC as an APIC, reading its
// three-letter image format as the start of a NUL-terminated MIME type, so
// the picture is rebuilt from the raw frame.

// A stretch of bytes.
struct Span {
  size_t at = 0;
  size_t size = 0;
};

// The PIC frames of a raw ID3v2.2 tag, read the way libid3tag reads frames.
struct RawPictures {
  bool read = false;             // the tag body was walked to its end
  std::vector<id3_byte_t> body;  // the tag body, unsynchronisation undone
  std::vector<Span> frames;      // the body of each PIC frame, in tag order
};

RawPictures readID3v22Pictures(const std::vector<unsigned char>& bytes) {
  RawPictures pictures;
  if (bytes.size() < 10 || bytes[0] != 'I' || bytes[1] != 'D' || bytes[2] != '3' ||
      bytes[3] != 2) {
    return pictures;
  }
  const unsigned flags = bytes[5];
  if ((flags & 0x40) != 0) return pictures;  // the ID3v2.2 compression flag
  size_t size = 0;
  for (int k = 6; k < 10; ++k) {
    if ((bytes[k] & 0x80) != 0) return pictures;
    size = (size << 7) | bytes[k];
  }
  if (size > bytes.size() - 10) return pictures;
  const id3_byte_t* body = bytes.data() + 10;
  pictures.body = (flags & 0x80) != 0 ? deunsynchronised(body, size)
                                      : std::vector<id3_byte_t>(body, body + size);

  const std::vector<id3_byte_t>& frames = pictures.body;
  size_t at = 0;
  while (at < frames.size() && frames[at] != 0) {
    if (frames.size() - at < 6) return pictures;
    const size_t length = (size_t{frames[at + 3]} << 16) | (size_t{frames[at + 4]} << 8) |
                          frames[at + 5];
    if (length > frames.size() - at - 6) return pictures;
    if (std::memcmp(&frames[at], "PIC", 3) == 0) pictures.frames.push_back({at + 6, length});
    at += 6 + length;
  }
  pictures.read = true;
  return pictures;
}

// A PIC body split into the fields of an APIC.
struct Picture {
  id3_byte_t encoding = 0;
  std::string mime;
  id3_byte_t type = 0;
  Span description;       // within the PIC body, with its terminator
  Text description_text;  // as libid3tag must decode it
  Span data;              // within the PIC body
};

// The MIME type of a PIC image format; "-->" for a link (a URL in place of
// the picture), which APIC marks with the same MIME type; empty for a format
// that is not three letters or digits.
std::string mimeType(const id3_byte_t* format) {
  if (std::memcmp(format, "-->", 3) == 0) return "-->";
  std::string lower;
  for (int k = 0; k < 3; ++k) {
    const id3_byte_t c = format[k];
    if (c >= 'A' && c <= 'Z') {
      lower += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      lower += static_cast<char>(c);
    } else {
      return "";
    }
  }
  if (lower == "jpg") return "image/jpeg";
  return "image/" + lower;
}

// The text of a UTF-16 string (without its terminator): big-endian unless a
// byte order mark says otherwise, as libid3tag reads it; a surrogate that is
// not part of a pair stands for itself.
Text decodeUTF16(const id3_byte_t* bytes, size_t size) {
  bool little_endian = false;
  size_t at = 0;
  if (size >= 2 &&
      ((bytes[0] == 0xff && bytes[1] == 0xfe) || (bytes[0] == 0xfe && bytes[1] == 0xff))) {
    little_endian = bytes[0] == 0xff;
    at = 2;
  }
  auto unit = [&](size_t k) -> id3_ucs4_t {
    return little_endian ? (bytes[k + 1] << 8) | bytes[k] : (bytes[k] << 8) | bytes[k + 1];
  };
  Text text;
  for (; at + 1 < size; at += 2) {
    const id3_ucs4_t high = unit(at);
    const id3_ucs4_t low = at + 3 < size ? unit(at + 2) : 0;
    if (high >= 0xd800 && high <= 0xdbff && low >= 0xdc00 && low <= 0xdfff) {
      text.push_back(0x10000 + ((high - 0xd800) << 10) + (low - 0xdc00));
      at += 2;
    } else {
      text.push_back(high);
    }
  }
  return text;
}

// The fields of a PIC body: text encoding, image format, picture type,
// description, picture data. False when they cannot be told apart.
bool splitPicture(const id3_byte_t* body, size_t size, Picture& picture) {
  if (size < 5 || body[0] > 1) return false;  // ID3v2.2 has ISO-8859-1 and UTF-16
  picture.encoding = body[0];
  picture.mime = mimeType(body + 1);
  if (picture.mime.empty()) return false;
  picture.type = body[4];
  const size_t start = 5;
  size_t end = start;  // the terminator
  if (picture.encoding == 0) {
    while (end < size && body[end] != 0) ++end;
    if (end == size) return false;
    picture.description_text.assign(body + start, body + end);
    picture.description = {start, end + 1 - start};
  } else {
    while (end + 1 < size && (body[end] != 0 || body[end + 1] != 0)) end += 2;
    if (end + 1 >= size) return false;
    picture.description_text = decodeUTF16(body + start, end - start);
    picture.description = {start, end + 2 - start};
  }
  const size_t data_at = picture.description.at + picture.description.size;
  picture.data = {data_at, size - data_at};
  return true;
}

// Whether libid3tag's APIC frame holds exactly the fields of the picture:
// false, for one, for a description libid3tag does not decode to the same
// text (it drops a surrogate that is not part of a pair).
bool holdsPicture(const id3_frame* frame, const Picture& picture, const id3_byte_t* pic_body) {
  const id3_field* encoding = id3_frame_field(frame, 0);
  const id3_field* mime = id3_frame_field(frame, 1);
  const id3_field* type = id3_frame_field(frame, 2);
  const id3_field* description = id3_frame_field(frame, 3);
  const id3_field* data = id3_frame_field(frame, 4);
  if (encoding == nullptr || mime == nullptr || type == nullptr || description == nullptr ||
      data == nullptr || id3_field_type(encoding) != ID3_FIELD_TYPE_TEXTENCODING ||
      id3_field_type(mime) != ID3_FIELD_TYPE_LATIN1 ||
      id3_field_type(type) != ID3_FIELD_TYPE_INT8 ||
      id3_field_type(description) != ID3_FIELD_TYPE_STRING ||
      id3_field_type(data) != ID3_FIELD_TYPE_BINARYDATA) {
    return false;
  }
  if (static_cast<unsigned>(id3_field_gettextencoding(encoding)) != picture.encoding) return false;
  const id3_latin1_t* mime_text = id3_field_getlatin1(mime);
  if (mime_text == nullptr || picture.mime != reinterpret_cast<const char*>(mime_text)) {
    return false;
  }
  if (id3_field_getint(type) != picture.type) return false;
  Text text;
  for (const id3_ucs4_t* s = id3_field_getstring(description); s && *s; ++s) text.push_back(*s);
  if (text != picture.description_text) return false;
  id3_length_t length = 0;
  const id3_byte_t* bytes = id3_field_getbinarydata(data, &length);
  if (length != picture.data.size) return false;
  return length == 0 ||
         (bytes != nullptr && std::memcmp(bytes, pic_body + picture.data.at, length) == 0);
}

// The APIC frame (in no tag) that holds the PIC body; null when the PIC
// cannot be carried.
id3_frame* apicFromPIC(const id3_byte_t* body, size_t size) {
  Picture picture;
  if (!splitPicture(body, size, picture)) return nullptr;
  std::vector<id3_byte_t> apic = {picture.encoding};
  apic.insert(apic.end(), picture.mime.begin(), picture.mime.end());
  apic.push_back(0);
  apic.push_back(picture.type);
  apic.insert(apic.end(), body + picture.description.at, body + size);  // description, data
  id3_frame* frame = frameFromBody("APIC", apic.data(), apic.size());
  if (frame != nullptr && !holdsPicture(frame, picture, body)) {
    id3_frame_delete(frame);
    return nullptr;
  }
  return frame;
}

// The APIC frame at `index` of an ID3v2.2 tag, made by libid3tag from a PIC:
// replaced by the APIC of the raw PIC frame in the same place, when the raw
// frames pair with the tag's APIC frames.
bool carryID3v22Picture(id3_tag* tag, unsigned int index, const RawPictures& pictures) {
  if (!pictures.read) return false;
  unsigned int apic_frames = 0;
  unsigned int before = 0;
  for (unsigned int k = 0; k < tag->nframes; ++k) {
    if (std::strcmp(tag->frames[k]->id, "APIC") != 0) continue;
    ++apic_frames;
    if (k < index) ++before;
  }
  if (apic_frames != pictures.frames.size()) return false;
  const Span& raw = pictures.frames[before];
  id3_frame* replacement = apicFromPIC(pictures.body.data() + raw.at, raw.size);
  return replacement != nullptr && replaceFrameAt(tag, index, replacement);
}

// The id the frame had in the file, for the list of lost frames.
std::string originalId(const id3_tag* tag, const id3_frame* frame) {
  std::string id = frame->id;
  if (id == "ZOBS") {
    const id3_field* id_field = id3_frame_field(frame, 0);
    if (id_field && id3_field_type(id_field) == ID3_FIELD_TYPE_FRAMEID) {
      const char* old_id = id3_field_getframeid(id_field);
      if (old_id != nullptr) id = old_id;
    }
  }
  if (isID3v22(tag)) {
    if (id == "APIC") return "PIC";
    if (id == "LINK") return "LNK";
    if (id.size() == 4 && id[0] == 'Y') return id.substr(1);
  }
  return id;
}

// Whether the frame at `index` reaches the rendered tag with its content,
// after whatever conversion it needs; the frame at `index` may be replaced.
bool carryFrame(id3_tag* tag, unsigned int index, const RawPictures& pictures) {
  id3_frame* frame = tag->frames[index];

  // Kept undecoded: libid3tag renders the raw bytes only of an encrypted
  // frame or one with format flags it does not know; any other is rendered
  // from its fields, which are empty.
  if (frame->encoded != nullptr &&
      (frame->flags & (ID3_FRAME_FLAG_ENCRYPTION | ~ID3_FRAME_FLAG_KNOWNFLAGS)) == 0) {
    return false;
  }

  // ID3v2.2 PIC and LNK differ from APIC and LINK (a three-letter image
  // format and frame id), which libid3tag parses them as. A PIC is rebuilt
  // from the raw tag; a LNK, which names an ID3v2.2 frame, is not carried.
  if (isID3v22(tag) && std::strcmp(frame->id, "APIC") == 0) {
    return carryID3v22Picture(tag, index, pictures);
  }
  if (isID3v22(tag) && std::strcmp(frame->id, "LINK") == 0) return false;

  if ((frame->flags & ID3_FRAME_FLAG_TAGALTERPRESERVATION) == 0) return true;

  // Not rendered. libid3tag flags its own Y and ZOBS frames so; other frames
  // carry the flag from the file.
  if (std::strcmp(frame->id, "ZOBS") == 0) return carryObsoleteFrame(tag, index);
  if (isID3v22(tag) && frame->id[0] == 'Y') return carryUnnamedID3v22Frame(tag, index);
  // The flag asks software that does not know the frame to discard it when
  // the tag changes; a frame libid3tag knows is carried as it is.
  if (libraryKnows(frame)) {
    frame->flags &= ~ID3_FRAME_FLAG_TAGALTERPRESERVATION;
    return true;
  }
  return false;
}

}  // namespace

id3_frame* binaryFrame(const char* frame_id, const id3_byte_t* body, id3_length_t length) {
  if (body == nullptr || length == 0 || std::strlen(frame_id) != 4) return nullptr;
  id3_frame* frame = id3_frame_new("ZZZZ");  // a frame type of one binary field
  if (frame == nullptr) return nullptr;
  if (id3_field_setbinarydata(id3_frame_field(frame, 0), body, length) != 0) {
    id3_frame_delete(frame);
    return nullptr;
  }
  std::memcpy(frame->id, frame_id, 4);
  return frame;
}

// Puts `replacement` in the place of the frame at `index`, which is
// destroyed. libid3tag only appends, so the new frame is attached and then
// swapped with the old one, which is detached from the end.
bool replaceFrameAt(id3_tag* tag, unsigned int index, id3_frame* replacement) {
  if (id3_tag_attachframe(tag, replacement) != 0) {
    id3_frame_delete(replacement);
    return false;
  }
  id3_frame* old = tag->frames[index];
  tag->frames[index] = replacement;
  tag->frames[tag->nframes - 1] = old;
  id3_tag_detachframe(tag, old);
  id3_frame_delete(old);
  return true;
}

void addLostId(std::string& lost_ids, const std::string& id) {
  size_t at = 0;
  while (at < lost_ids.size()) {
    const size_t end = lost_ids.find(", ", at);
    const size_t stop = end == std::string::npos ? lost_ids.size() : end;
    if (lost_ids.compare(at, stop - at, id) == 0) return;
    at = stop + 2;
  }
  if (!lost_ids.empty()) lost_ids += ", ";
  lost_ids += id;
}

bool carryUnrenderableFrames(id3_tag* tag, const std::vector<unsigned char>& id3v2_bytes,
                             std::string& lost_ids) {
  lost_ids.clear();
  const RawPictures pictures = isID3v22(tag) ? readID3v22Pictures(id3v2_bytes) : RawPictures();
  for (unsigned int index = 0; index < tag->nframes; ++index) {
    const std::string id = originalId(tag, tag->frames[index]);
    if (!carryFrame(tag, index, pictures)) addLostId(lost_ids, id);
  }
  return lost_ids.empty();
}
