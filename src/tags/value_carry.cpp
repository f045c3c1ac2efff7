#include "tags/value_carry.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "base/base.h"
#include "tags/frame_carry.h"
#include "tags/raw_frames.h"

namespace {

using Bytes = std::vector<unsigned char>;

const char* const kToolFrames[] = {
    "replaygain_track_gain",
    "replaygain_track_peak",
    "replaygain_album_gain",
    "replaygain_album_peak",
};

// The string of field `index`, as Latin-1 (characters above U+00FF differ
// from every name compared here); empty when the field is not a string.
std::string fieldLatin1(const id3_frame* frame, unsigned index) {
  const id3_field* field = id3_frame_field(frame, index);
  if (field == nullptr || id3_field_type(field) != ID3_FIELD_TYPE_STRING) return "";
  const id3_ucs4_t* text = id3_field_getstring(field);
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out += static_cast<char>(*text > 0xff ? '?' : *text);
  return out;
}

// A frame this tool rewrites or reads its figures from: it keeps libid3tag's
// fields, so that the frame operations find and update it. A ReplayGain name
// in another letter case counts too: the write pass renames or removes it.
bool toolFrame(const id3_frame* frame) {
  if (std::strcmp(frame->id, "TXXX") == 0) {
    std::string description = fieldLatin1(frame, 1);
    for (char& c : description) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const char* name : kToolFrames) {
      if (description == name) return true;
    }
    return false;
  }
  return std::strcmp(frame->id, "COMM") == 0 && fieldLatin1(frame, 2) == "iTunNORM";
}

int textEncoding(const id3_frame* frame) {
  const id3_field* field = id3_frame_field(frame, 0);
  if (field == nullptr || id3_field_type(field) != ID3_FIELD_TYPE_TEXTENCODING) return -1;
  return static_cast<int>(id3_field_gettextencoding(field));
}

// The body libid3tag renders for the frame: its fields, with no frame
// encoding. The frame is rendered alone in a scratch tag, its flags cleared
// for the while so that it is neither skipped nor grouped.
Bytes renderedBody(id3_frame* frame) {
  TagPtr scratch(id3_tag_new());
  if (!scratch) return {};
  id3_tag_options(scratch.get(), ~0, 0);
  if (id3_tag_attachframe(scratch.get(), frame) != 0) return {};
  const int flags = frame->flags;
  frame->flags = 0;
  Bytes rendered(id3_tag_render(scratch.get(), nullptr));
  if (!rendered.empty()) rendered.resize(id3_tag_render(scratch.get(), rendered.data()));
  frame->flags = flags;
  id3_tag_detachframe(scratch.get(), frame);
  if (rendered.size() < 20) return {};
  const size_t size = (size_t{rendered[14]} << 21) | (size_t{rendered[15]} << 14) |
                      (size_t{rendered[16]} << 7) | rendered[17];
  if (size > rendered.size() - 20) return {};
  return Bytes(rendered.begin() + 20, rendered.begin() + 20 + size);
}

size_t terminatorWidth(int encoding) { return encoding == 1 || encoding == 2 ? 2 : 1; }

bool allZero(const Bytes& body, size_t from) {
  for (size_t k = from; k < body.size(); ++k) {
    if (body[k] != 0) return false;
  }
  return true;
}

// Past the terminator of the string that starts at `at`, or the end of the
// body when the string runs to it.
size_t stringEnd(const Bytes& body, size_t at, size_t width) {
  for (; at + width <= body.size(); at += width) {
    if (body[at] == 0 && (width == 1 || body[at + 1] == 0)) return at + width;
  }
  return body.size();
}

// Whether `old_body` is `rendered` with one more terminator at the end: the
// final NUL that libid3tag leaves out of a string it renders last. Readers
// take a final terminator as the end of the last value, so the values stay
// the same, unless the rendered body itself ends in a terminator (an empty
// last value, which the terminator kept).
bool onlyTerminatorDropped(const Bytes& old_body, const Bytes& rendered, int encoding) {
  const size_t width = terminatorWidth(encoding);
  if (old_body.size() != rendered.size() + width) return false;
  if (!std::equal(rendered.begin(), rendered.end(), old_body.begin())) return false;
  if (!allZero(old_body, rendered.size())) return false;
  return !(rendered.size() >= width && allZero(rendered, rendered.size() - width));
}

// An ID3v2.2/2.3 frame whose last field is a list of strings, cut after its
// last value: zero bytes after it are padding to readers of those versions,
// while in an ID3v2.4 tag each would be one more, empty, value.
Bytes withoutOldPadding(const id3_frame* parsed, const Bytes& body, unsigned major) {
  const int encoding = textEncoding(parsed);
  if (major >= 4 || encoding < 0 || encoding > 3 || body.empty()) return body;
  const id3_field* list = id3_frame_field(parsed, 1);
  size_t at = 0;  // where the first string read begins
  if (std::strcmp(parsed->id, "TXXX") == 0) {
    at = 1;  // the description, then the values
  } else if (std::strcmp(parsed->id, "COMM") == 0) {
    at = 4;
  } else if (parsed->id[0] == 'T' && list != nullptr &&
             id3_field_type(list) == ID3_FIELD_TYPE_STRINGLIST) {
    at = 1;
  } else {
    return body;
  }
  const size_t width = terminatorWidth(encoding);
  if (at >= body.size()) return body;
  for (at = stringEnd(body, at, width); at < body.size(); at = stringEnd(body, at, width)) {
    if (allZero(body, at)) return Bytes(body.begin(), body.begin() + at);
  }
  return body;
}

// A frame with the id, status flags, group and description of `model` whose
// one binary field holds `body`: libid3tag renders it as exactly that body.
id3_frame* rawBodyFrame(const id3_frame* model, const Bytes& body) {
  id3_frame* frame = id3_frame_new("ZZZZ");  // a frame type of one binary field
  if (frame == nullptr) return nullptr;
  if (id3_field_setbinarydata(id3_frame_field(frame, 0), body.data(), body.size()) != 0) {
    id3_frame_delete(frame);
    return nullptr;
  }
  std::memcpy(frame->id, model->id, sizeof frame->id);
  frame->description = model->description;
  frame->flags = model->flags;
  frame->group_id = model->group_id;
  return frame;
}

// ---- ID3v2.2/2.3 TCON with several values.

// The values of a text-frame body (after its encoding byte), each without
// its terminator; a final terminator ends the last value.
std::vector<Bytes> textValues(const Bytes& body, int encoding) {
  const size_t width = terminatorWidth(encoding);
  std::vector<Bytes> values;
  for (size_t at = 1; at < body.size();) {
    const size_t end = stringEnd(body, at, width);
    const bool terminated = end - at >= width && (end - at) % width == 0 &&
                            body[end - width] == 0 && body[end - 1] == 0;
    values.emplace_back(body.begin() + at, body.begin() + (terminated ? end - width : end));
    at = end;
  }
  return values;
}

// Whether a TCON value begins with "(", a reference to a genre number that
// libid3tag turns into a value of its own.
bool genreReference(const Bytes& value, int encoding) {
  if (encoding == 0 || encoding == 3) return !value.empty() && value[0] == '(';
  if (value.size() >= 4 && value[0] == 0xff && value[1] == 0xfe) {
    return value[2] == '(' && value[3] == 0;
  }
  if (value.size() >= 4 && value[0] == 0xfe && value[1] == 0xff) {
    return value[2] == 0 && value[3] == '(';
  }
  return value.size() >= 2 && value[0] == 0 && value[1] == '(';  // big-endian
}

using Ucs4 = std::vector<id3_ucs4_t>;

bool sameUcs4(const id3_ucs4_t* a, const id3_ucs4_t* b) {
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  return *a == *b;
}

bool sameAscii(const id3_ucs4_t* a, const char* b) {
  while (*a != 0 && *a == static_cast<unsigned char>(*b)) {
    ++a;
    ++b;
  }
  return *a == static_cast<unsigned char>(*b);
}

// The genres libid3tag spells otherwise than other readers do; a name
// repeats a reference only in their spelling ("(40)AlternRock" is two
// values to them, "Alt. Rock" and "AlternRock").
struct GenreSpelling {
  const char* libid3tag;
  const char* readers;
};
constexpr GenreSpelling kOtherSpellings[] = {
    {"AlternRock", "Alt. Rock"}, {"Gangsta", "Gangsta Rap"}, {"Folk/Rock", "Folk-Rock"},
    {"Bebob", "Bebop"},          {"A Capella", "A Cappella"}, {"Negerpunk", "Afro-Punk"},
};

// Whether `text` is the name other readers give the genre libid3tag names
// `name`.
bool readersGenreName(const id3_ucs4_t* name, const id3_ucs4_t* text) {
  for (const GenreSpelling& spelling : kOtherSpellings) {
    if (sameAscii(name, spelling.libid3tag)) return sameAscii(text, spelling.readers);
  }
  return sameUcs4(name, text);
}

// Whether the last of the strings libid3tag makes of one value only repeats
// the name of a genre the value refers to, as "Rock" in "(17)Rock": readers
// show that genre once, so it is one value, not two.
bool repeatsGenreName(const id3_field* strings) {
  const unsigned count = id3_field_getnstrings(strings);
  if (count < 2) return false;
  const id3_ucs4_t* last = id3_field_getstrings(strings, count - 1);
  if (id3_genre_name(last) != last) return false;  // a reference itself
  for (unsigned k = 0; k + 1 < count; ++k) {
    const id3_ucs4_t* reference = id3_field_getstrings(strings, k);
    const id3_ucs4_t* name = id3_genre_name(reference);
    if (name != reference && readersGenreName(name, last)) return true;
  }
  return false;
}

// The strings libid3tag makes of one ID3v2.3 TCON value, rendered in the
// frame's encoding and joined by terminators; false when libid3tag does not
// read the value.
bool translatedGenres(int encoding, const Bytes& value, Bytes& rendered) {
  const size_t frame_size = 1 + value.size();
  Bytes tag = {'I', 'D', '3', 3, 0, 0};
  const size_t tag_body = 10 + frame_size;
  if (tag_body > 0x0FFFFFFF) return false;
  for (int shift = 21; shift >= 0; shift -= 7) tag.push_back((tag_body >> shift) & 0x7f);
  tag.insert(tag.end(), {'T', 'C', 'O', 'N'});
  for (int shift = 24; shift >= 0; shift -= 8) tag.push_back((frame_size >> shift) & 0xff);
  tag.insert(tag.end(), {0, 0, static_cast<unsigned char>(encoding)});
  tag.insert(tag.end(), value.begin(), value.end());
  TagPtr parsed(id3_tag_parse(tag.data(), tag.size()));
  if (!parsed || parsed->nframes != 1) return false;
  const id3_field* strings = id3_frame_field(parsed->frames[0], 1);
  if (strings == nullptr || id3_field_type(strings) != ID3_FIELD_TYPE_STRINGLIST ||
      id3_field_getnstrings(strings) == 0) {
    return false;
  }
  rendered = renderedBody(parsed->frames[0]);
  if (rendered.empty()) return false;
  if (repeatsGenreName(strings)) {
    const std::vector<Bytes> values = textValues(rendered, encoding);
    if (values.size() != id3_field_getnstrings(strings)) return false;
    const Bytes terminator(terminatorWidth(encoding), 0);
    rendered.assign(1, static_cast<unsigned char>(encoding));
    for (size_t k = 0; k + 1 < values.size(); ++k) {
      if (k > 0) rendered.insert(rendered.end(), terminator.begin(), terminator.end());
      rendered.insert(rendered.end(), values[k].begin(), values[k].end());
    }
  }
  rendered.erase(rendered.begin());  // the encoding byte
  return true;
}

// The body of a TCON with every value of the old body: a genre reference
// as libid3tag translates it ("(4)Eurodisco" becomes "4" and "Eurodisco",
// "(17)Rock", whose text is genre 17's own name, just "17"), any other value
// as it stands. False when a value cannot be read.
bool fullGenreBody(const id3_frame* parsed, const Bytes& body, Bytes& out) {
  const int encoding = textEncoding(parsed);
  if (body.empty() || encoding < 0 || encoding > 3 || body[0] != encoding) return false;
  const Bytes terminator(terminatorWidth(encoding), 0);
  out.assign(1, body[0]);
  bool first = true;
  for (const Bytes& value : textValues(body, encoding)) {
    if (!first) out.insert(out.end(), terminator.begin(), terminator.end());
    first = false;
    Bytes piece = value;
    if (genreReference(value, encoding) && !translatedGenres(encoding, value, piece)) return false;
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return true;
}

// ---- ID3v2.3 chapters: the frames embedded in a CHAP or CTOC body.

// Where the embedded frames of a CHAP or CTOC body begin; false when the
// body ends before them.
bool embeddedFramesStart(const std::string& id, const Bytes& body, size_t& at) {
  at = 0;
  while (at < body.size() && body[at] != 0) ++at;  // element id
  if (at == body.size()) return false;
  ++at;
  if (id == "CHAP") {
    at += 16;  // start and end times and offsets
    return at <= body.size();
  }
  if (body.size() - at < 2) return false;
  unsigned entries = body[at + 1];
  at += 2;
  for (; entries > 0; --entries) {
    while (at < body.size() && body[at] != 0) ++at;
    if (at == body.size()) return false;
    ++at;
  }
  return true;
}

// The body with each embedded ID3v2.3 frame header rewritten in ID3v2.4
// form (synchsafe size, status flags moved); false for an embedded frame
// that is compressed, encrypted or grouped, or headers that do not fit.
bool id3v24Chapter(const std::string& id, const Bytes& body, Bytes& out) {
  size_t at = 0;
  if (!embeddedFramesStart(id, body, at)) return false;
  out.assign(body.begin(), body.begin() + at);
  while (at < body.size() && body[at] != 0) {
    if (body.size() - at < 10) return false;
    const uint32_t size = (uint32_t{body[at + 4]} << 24) | (uint32_t{body[at + 5]} << 16) |
                          (uint32_t{body[at + 6]} << 8) | body[at + 7];
    const unsigned status = body[at + 8];
    const unsigned format = body[at + 9];
    if (format != 0 || size > body.size() - at - 10 || size > 0x0FFFFFFF) return false;
    out.insert(out.end(), body.begin() + at, body.begin() + at + 4);
    for (int shift = 21; shift >= 0; shift -= 7) out.push_back((size >> shift) & 0x7f);
    out.push_back((status >> 1) & 0x70);
    out.push_back(0);
    out.insert(out.end(), body.begin() + at + 10, body.begin() + at + 10 + size);
    at += 10 + size;
  }
  out.insert(out.end(), body.begin() + at, body.end());
  return true;
}

// ---- Pairing the raw frames with libid3tag's.

// Frames the frame carry step converts or refuses, whose fields say nothing
// about what the old frame held.
bool leftToFrameCarry(const id3_frame* frame, unsigned major) {
  if (std::strcmp(frame->id, "ZOBS") == 0) return true;
  if (major == 2) {
    return frame->id[0] == 'Y' || std::strcmp(frame->id, "APIC") == 0 ||
           std::strcmp(frame->id, "LINK") == 0;
  }
  return false;
}

// Whether libid3tag's frame `parsed` came from the raw frame `raw`: the
// same id, its ID3v2.4 name, or an obsolete frame filed under ZOBS.
bool pairs(const id3_frame* parsed, const RawFrame& raw, unsigned major) {
  if (major == 4 || std::strcmp(parsed->id, "ZOBS") == 0 || major == 2) {
    // ID3v2.2 ids all change; the frame count and order still pair them.
    return major != 4 || raw.id == parsed->id;
  }
  if (raw.id == parsed->id) return true;
  return (raw.id == "IPLS" && std::strcmp(parsed->id, "TIPL") == 0) ||
         (raw.id == "TORY" && std::strcmp(parsed->id, "TDOR") == 0);
}

Ucs4 firstString(const id3_frame* frame) {
  Ucs4 text;
  const id3_field* strings = id3_frame_field(frame, 1);
  if (strings == nullptr || id3_field_type(strings) != ID3_FIELD_TYPE_STRINGLIST ||
      id3_field_getnstrings(strings) == 0) {
    return text;
  }
  for (const id3_ucs4_t* s = id3_field_getstrings(strings, 0); s && *s; ++s) text.push_back(*s);
  return text;
}

// libid3tag appends a TDRC made from the year, date and time frames of an
// older tag even when the tag already has a TDRC; one of them stays.
void keepOneDate(id3_tag* tag, unsigned old_frames) {
  if (tag->nframes != old_frames + 1 || std::strcmp(tag->frames[old_frames]->id, "TDRC") != 0) {
    return;
  }
  id3_frame* made = tag->frames[old_frames];
  for (unsigned k = 0; k < old_frames; ++k) {
    if (std::strcmp(tag->frames[k]->id, "TDRC") != 0) continue;
    id3_tag_detachframe(tag, made);
    if (firstString(made).size() > firstString(tag->frames[k]).size()) {
      made->flags = tag->frames[k]->flags;
      if (!replaceFrameAt(tag, k, made)) id3_tag_attachframe(tag, made);
    } else {
      id3_frame_delete(made);
    }
    return;
  }
}

// Whether the frame at `index` now renders what `raw` held; it may be
// replaced.
bool carryValues(id3_tag* tag, unsigned index, const RawFrame& raw, unsigned major) {
  id3_frame* parsed = tag->frames[index];
  // An encrypted frame is rendered as stored; an ID3v2.4 reader needs the
  // inflated size of one that is also compressed, which an ID3v2.3 frame
  // states in its own way and libid3tag keeps, but renders only with the
  // data length flag.
  if ((parsed->flags & ID3_FRAME_FLAG_ENCRYPTION) && (parsed->flags & ID3_FRAME_FLAG_COMPRESSION)) {
    parsed->flags |= ID3_FRAME_FLAG_DATALENGTHINDICATOR;
  }
  if (!raw.decoded || parsed->encoded != nullptr || leftToFrameCarry(parsed, major) ||
      toolFrame(parsed)) {
    return true;
  }
  Bytes body = withoutOldPadding(parsed, raw.body, major);
  if (major < 4 && std::strcmp(parsed->id, "TCON") == 0) {
    const Bytes old_body = body;
    if (!fullGenreBody(parsed, old_body, body)) return false;
  }
  if (major == 3 && (raw.id == "CHAP" || raw.id == "CTOC")) {
    if (!id3v24Chapter(raw.id, raw.body, body)) return false;
  }
  const Bytes rendered = renderedBody(parsed);
  if (rendered == body || onlyTerminatorDropped(body, rendered, textEncoding(parsed))) return true;
  id3_frame* replacement = rawBodyFrame(parsed, body);
  return replacement != nullptr && replaceFrameAt(tag, index, replacement);
}

}  // namespace

bool carryFrameValues(id3_tag* tag, const std::vector<unsigned char>& id3v2_bytes,
                      std::string& lost_ids) {
  lost_ids.clear();
  if (id3v2_bytes.empty()) return true;
  RawTag raw;
  const bool read = readRawFrames(id3v2_bytes.data(), id3v2_bytes.size(), raw);
  const unsigned count = static_cast<unsigned>(raw.frames.size());
  bool paired = read && (tag->nframes == count || (raw.major < 4 && tag->nframes == count + 1));
  for (unsigned k = 0; paired && k < count; ++k) paired = pairs(tag->frames[k], raw.frames[k], raw.major);
  if (!paired) {
    // Not the frames libid3tag read: nothing can be checked, so nothing is
    // vouched for.
    for (unsigned k = 0; k < tag->nframes; ++k) addLostId(lost_ids, tag->frames[k]->id);
    return lost_ids.empty();
  }
  for (unsigned k = 0; k < count; ++k) {
    if (!carryValues(tag, k, raw.frames[k], raw.major)) addLostId(lost_ids, raw.frames[k].id);
  }
  if (raw.major < 4) keepOneDate(tag, count);
  return lost_ids.empty();
}
