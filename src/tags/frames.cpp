#include "tags/frames.h"

#include "base/base.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Latin1Ptr = std::unique_ptr<id3_latin1_t, FreeDeleter>;
using Ucs4Ptr = std::unique_ptr<id3_ucs4_t, FreeDeleter>;
using CharPtr = std::unique_ptr<char, FreeDeleter>;

const char* asChars(const id3_latin1_t* s) { return reinterpret_cast<const char*>(s); }
const id3_latin1_t* asLatin1(const char* s) { return reinterpret_cast<const id3_latin1_t*>(s); }

// Kept word for word: scripts match this text.
constexpr char kVerbatimNoLatin1Text[] = "YOU SUCK\n";

// A malloc'd copy of a Latin-1 string from libid3tag, or null with the
// kVerbatimNoLatin1Text line when the getter gave nothing (its Latin-1
// getter refuses LANGUAGE fields, for one).
char* copyLatin1(const id3_latin1_t* s) {
  if (s == nullptr) {
    std::fputs(kVerbatimNoLatin1Text, stderr);
    return nullptr;
  }
  const size_t size = std::strlen(asChars(s)) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, s, size);
  return copy;
}

// A malloc'd Latin-1 conversion of a UCS-4 string; null stays null (libid3tag's
// converter would dereference it).
char* convertUcs4(const id3_ucs4_t* s) {
  if (s == nullptr) return nullptr;
  return reinterpret_cast<char*>(id3_ucs4_latin1duplicate(s));
}

// Writes a Latin-1 string into a string field through a temporary UCS-4 copy.
int setUcs4(id3_field* field, const char* text, int (*setter)(id3_field*, const id3_ucs4_t*)) {
  Ucs4Ptr ucs4(id3_latin1_ucs4duplicate(asLatin1(text)));
  if (!ucs4) return -1;
  return setter(field, ucs4.get());
}

bool removeDescribedFrame(id3_tag* tag, const char* frame_id, const char* description,
                          unsigned int description_field) {
  id3_frame* frame = findDescribedFrame(tag, frame_id, description, description_field);
  if (frame == nullptr) return false;
  id3_tag_detachframe(tag, frame);
  id3_frame_delete(frame);
  return true;
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equalFoldingAscii(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (asciiLower(*a) != asciiLower(*b)) return false;
  }
  return *a == *b;
}

namespace {

// True when the frame's description field reads as `description` under
// ASCII case folding (in the same or another letter case).
bool hasFoldedDescription(const id3_frame* frame, const char* description,
                          unsigned int description_field) {
  const id3_field* field = id3_frame_field(frame, description_field);
  if (field == nullptr) return false;
  Latin1Ptr text(reinterpret_cast<id3_latin1_t*>(convertUcs4(id3_field_getstring(field))));
  return text && equalFoldingAscii(asChars(text.get()), description);
}

// The TXXX frames of the name `description`, in tag order.
std::vector<id3_frame*> userTextsOfName(id3_tag* tag, const char* description) {
  std::vector<id3_frame*> frames;
  for (unsigned int k = 0;; ++k) {
    id3_frame* frame = id3_tag_findframe(tag, "TXXX", k);
    if (frame == nullptr) return frames;
    if (hasFoldedDescription(frame, description, 1)) frames.push_back(frame);
  }
}

// Whether the frame's description reads as exactly `description`.
bool hasDescription(const id3_frame* frame, const char* description,
                    unsigned int description_field) {
  const id3_field* field = id3_frame_field(frame, description_field);
  if (field == nullptr) return false;
  Latin1Ptr text(reinterpret_cast<id3_latin1_t*>(convertUcs4(id3_field_getstring(field))));
  return text && std::strcmp(asChars(text.get()), description) == 0;
}

int removeFrames(id3_tag* tag, const std::vector<id3_frame*>& frames, size_t from) {
  for (size_t i = from; i < frames.size(); ++i) {
    id3_tag_detachframe(tag, frames[i]);
    id3_frame_delete(frames[i]);
  }
  return static_cast<int>(frames.size() - from);
}

// Scans the value of the TXXX frame `description` into `target` with
// `format`; true when the frame exists (whether or not its text is a number).
bool scanUserText(id3_tag* tag, const char* description, const char* format, double* target) {
  id3_frame* frame = findUserText(tag, description);
  if (frame == nullptr) return false;
  CharPtr value(getField(id3_frame_field(frame, 2)));
  if (value) std::sscanf(value.get(), format, target);
  return true;
}

}  // namespace

id3_frame* findDescribedFrame(id3_tag* tag, const char* frame_id, const char* description,
                              unsigned int description_field) {
  for (unsigned int k = 0;; ++k) {
    id3_frame* frame = id3_tag_findframe(tag, frame_id, k);
    if (frame == nullptr) return nullptr;
    // A frame without such a field, or whose field is not a string, cannot
    // carry the description: pass it over.
    const id3_field* field = id3_frame_field(frame, description_field);
    if (field == nullptr) continue;
    Latin1Ptr text(reinterpret_cast<id3_latin1_t*>(convertUcs4(id3_field_getstring(field))));
    if (text && std::strcmp(asChars(text.get()), description) == 0) return frame;
  }
}

id3_frame* findComment(id3_tag* tag, const char* description) {
  return findDescribedFrame(tag, "COMM", description, 2);
}

id3_frame* findUserText(id3_tag* tag, const char* description) {
  return findDescribedFrame(tag, "TXXX", description, 1);
}

bool removeComment(id3_tag* tag, const char* description) {
  return removeDescribedFrame(tag, "COMM", description, 2);
}

bool removeUserText(id3_tag* tag, const char* description) {
  return removeDescribedFrame(tag, "TXXX", description, 1);
}

char* getField(const id3_field* field) {
  // A missing field (an index past the frame's fields) has no type to
  // report: the result is null, without a message.
  if (field == nullptr) return nullptr;
  const enum id3_field_type type = id3_field_type(field);
  switch (type) {
    case ID3_FIELD_TYPE_LATIN1:
    case ID3_FIELD_TYPE_LANGUAGE:
      return copyLatin1(id3_field_getlatin1(field));
    case ID3_FIELD_TYPE_LATIN1FULL:
      return copyLatin1(id3_field_getfulllatin1(field));
    case ID3_FIELD_TYPE_STRING:
      return convertUcs4(id3_field_getstring(field));
    case ID3_FIELD_TYPE_STRINGFULL:
      return convertUcs4(id3_field_getfullstring(field));
    default:
      std::fprintf(stderr, "ERROR: getField not implemented for field type %d!\n",
                   static_cast<int>(type));
      return nullptr;
  }
}

int setField(id3_field* field, const char* text) {
  // Nothing to write into, or no string to write: -1, as for a setter that
  // refuses its value.
  if (field == nullptr || text == nullptr) return -1;
  const enum id3_field_type type = id3_field_type(field);
  switch (type) {
    case ID3_FIELD_TYPE_LANGUAGE:
      return id3_field_setlanguage(field, text);
    case ID3_FIELD_TYPE_LATIN1FULL:
      return id3_field_setfulllatin1(field, asLatin1(text));
    case ID3_FIELD_TYPE_LATIN1:
      return id3_field_setlatin1(field, asLatin1(text));
    case ID3_FIELD_TYPE_STRING:
      return setUcs4(field, text, id3_field_setstring);
    case ID3_FIELD_TYPE_STRINGFULL:
      return setUcs4(field, text, id3_field_setfullstring);
    default:
      std::fprintf(stderr, "ERROR: setField not implemented for field type %d!\n",
                   static_cast<int>(type));
      return -1;
  }
}

id3_frame* makeID3Frame(const char* frame_id, const char* text1, const char* text2,
                        const char* text3) {
  id3_frame* frame = id3_frame_new(frame_id);
  if (frame == nullptr) return nullptr;
  // Field 0, the text encoding, keeps libid3tag's initial ISO-8859-1.
  setField(id3_frame_field(frame, 1), text1);
  if (frame->nfields > 2) setField(id3_frame_field(frame, 2), text2);
  if (frame->nfields > 3) setField(id3_frame_field(frame, 3), text3);
  if (frame->nfields >= 5) {
    std::fprintf(stderr, "ERROR: makeID3Frame not implemented for %d fields!\n",
                 static_cast<int>(frame->nfields));
  }
  return frame;
}

bool setComment(id3_tag* tag, const char* language, const char* description, const char* text) {
  id3_frame* frame = findComment(tag, description);
  if (frame != nullptr) {
    setField(id3_frame_field(frame, 1), language);
    setField(id3_frame_field(frame, 3), text);
    return true;
  }
  frame = makeID3Frame("COMM", language, description, text);
  if (frame != nullptr) id3_tag_attachframe(tag, frame);
  return false;
}

bool setUserText(id3_tag* tag, const char* description, const char* value) {
  id3_frame* frame = findUserText(tag, description);
  if (frame != nullptr) {
    setField(id3_frame_field(frame, 2), value);
    return true;
  }
  frame = makeID3Frame("TXXX", description, value, nullptr);
  if (frame != nullptr) id3_tag_attachframe(tag, frame);
  return false;
}

int keepOneUserText(id3_tag* tag, const char* description) {
  const std::vector<id3_frame*> frames = userTextsOfName(tag, description);
  if (frames.empty()) return 0;
  if (hasDescription(frames[0], description, 1)) return removeFrames(tag, frames, 1);
  // A first frame that cannot take the name goes like the rest.
  if (setField(id3_frame_field(frames[0], 1), description) != 0) {
    return removeFrames(tag, frames, 0);
  }
  return 1 + removeFrames(tag, frames, 1);
}

int removeAllUserText(id3_tag* tag, const char* description) {
  return removeFrames(tag, userTextsOfName(tag, description), 0);
}

bool readReplayGainValues(id3_tag* tag, double* track_gain, double* track_peak,
                          double* album_gain, double* album_peak) {
  *track_peak = -1;
  *album_peak = -1;
  bool found = false;
  // A gain frame that is present stands for a peak of 0 until its own peak
  // frame says otherwise.
  if (scanUserText(tag, "replaygain_track_gain", "%lf ", track_gain)) {
    *track_peak = 0;
    found = true;
  }
  if (scanUserText(tag, "replaygain_album_gain", "%lf ", album_gain)) {
    *album_peak = 0;
    found = true;
  }
  if (!found) return false;
  scanUserText(tag, "replaygain_track_peak", "%lf", track_peak);
  scanUserText(tag, "replaygain_album_peak", "%lf", album_peak);
  return true;
}
