#include "tags/frame_carry.h"

#include <cstring>
#include <vector>

#include "cli/file_handles.h"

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

// Puts `replacement` in the place of the frame at `index`, which is
// destroyed. libid3tag only appends, so the new frame is attached and then
// swapped with the old one, which is detached from the end.
bool replaceFrame(id3_tag* tag, unsigned int index, id3_frame* replacement) {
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

// An ID3v2.2 frame libid3tag has no name for ("Y" + its id): renamed to its
// ID3v2.4 form when it has one.
bool carryUnnamedID3v22Frame(id3_tag* tag, unsigned int index) {
  const id3_frame* frame = tag->frames[index];
  for (const Rename& rename : kID3v22Renames) {
    if (std::strcmp(frame->id + 1, rename.old_id) != 0) continue;
    id3_length_t length = 0;
    const id3_byte_t* body = rawBody(frame, 0, length);
    id3_frame* replacement = frameFromBody(rename.new_id, body, length);
    return replacement != nullptr && replaceFrame(tag, index, replacement);
  }
  return false;
}

// A ZOBS frame: true when its content is already in another frame.
bool obsoleteFrameHeld(const id3_tag* tag, const id3_frame* frame) {
  const id3_field* id_field = id3_frame_field(frame, 0);
  const char* old_id = id_field && id3_field_type(id_field) == ID3_FIELD_TYPE_FRAMEID
                           ? id3_field_getframeid(id_field)
                           : nullptr;
  if (old_id == nullptr) return false;
  id3_length_t length = 0;
  const id3_byte_t* body = rawBody(frame, 1, length);
  Text text;
  return bodyText(body, length, text) && heldByTDRC(tag, old_id, text);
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

// Whether the frame at `index` reaches the rendered tag with its content,
// after whatever conversion it needs; the frame at `index` may be replaced.
bool carryFrame(id3_tag* tag, unsigned int index) {
  id3_frame* frame = tag->frames[index];

  // Kept undecoded: libid3tag renders the raw bytes only of an encrypted
  // frame or one with format flags it does not know; any other is rendered
  // from its fields, which are empty.
  if (frame->encoded != nullptr &&
      (frame->flags & (ID3_FRAME_FLAG_ENCRYPTION | ~ID3_FRAME_FLAG_KNOWNFLAGS)) == 0) {
    return false;
  }

  // ID3v2.2 PIC and LNK differ from APIC and LINK (a three-letter image
  // format and frame id), which libid3tag parses them as.
  if (isID3v22(tag) &&
      (std::strcmp(frame->id, "APIC") == 0 || std::strcmp(frame->id, "LINK") == 0)) {
    return false;
  }

  if ((frame->flags & ID3_FRAME_FLAG_TAGALTERPRESERVATION) == 0) return true;

  // Not rendered. libid3tag flags its own Y and ZOBS frames so; other frames
  // carry the flag from the file.
  if (std::strcmp(frame->id, "ZOBS") == 0) return obsoleteFrameHeld(tag, frame);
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

bool carryUnrenderableFrames(id3_tag* tag, std::string& lost_ids) {
  lost_ids.clear();
  for (unsigned int index = 0; index < tag->nframes; ++index) {
    const std::string id = originalId(tag, tag->frames[index]);
    if (!carryFrame(tag, index)) addLostId(lost_ids, id);
  }
  return lost_ids.empty();
}
