#include "tags/id3v1.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/base.h"

namespace {

struct TextField {
  const char* frame_id;
  int at;
  int length;
  int extended_at;  // where it goes on in an extended block; 0: it does not
};
const TextField kTextFields[] = {
    {"TIT2", 3, 30, 4}, {"TPE1", 33, 30, 64}, {"TALB", 63, 30, 124}, {"TDRC", 93, 4, 0},
    {"COMM", 97, 30, 0},
};
constexpr int kExtendedFieldLength = 60;

// The field as libid3tag takes it: up to the first NUL, trailing blanks cut;
// followed by its rest in the extended block when the field is full.
std::string fieldText(const unsigned char* v1, const TextField& field,
                      const unsigned char* extended) {
  std::string text(reinterpret_cast<const char*>(v1 + field.at),
                   strnlen(reinterpret_cast<const char*>(v1 + field.at), field.length));
  if (extended != nullptr && field.extended_at != 0 &&
      text.size() == static_cast<size_t>(field.length)) {
    const char* rest = reinterpret_cast<const char*>(extended + field.extended_at);
    text.append(rest, strnlen(rest, kExtendedFieldLength));
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Latin-1 text as code points, with the terminating 0.
std::vector<id3_ucs4_t> latin1Text(const std::string& text) {
  std::vector<id3_ucs4_t> out(text.begin(), text.end());
  for (id3_ucs4_t& c : out) c &= 0xff;
  out.push_back(0);
  return out;
}

// Well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF) with at least one byte above 127, decoded; empty otherwise.
std::vector<id3_ucs4_t> utf8Text(const std::string& text) {
  std::vector<id3_ucs4_t> out;
  bool wide = false;
  for (size_t k = 0; k < text.size();) {
    const unsigned char lead = text[k];
    int extra = 0;
    id3_ucs4_t c = lead;
    id3_ucs4_t least = 0;
    if (lead < 0x80) {
    } else if (lead >= 0xc2 && lead <= 0xdf) {
      extra = 1, c = lead & 0x1f, least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      extra = 2, c = lead & 0x0f, least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      extra = 3, c = lead & 0x07, least = 0x10000;
    } else {
      return {};
    }
    if (text.size() - k <= static_cast<size_t>(extra)) return {};
    for (int n = 1; n <= extra; ++n) {
      const unsigned char next = text[k + n];
      if ((next & 0xc0) != 0x80) return {};
      c = (c << 6) | (next & 0x3f);
    }
    if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return {};
    if (extra > 0) wide = true;
    out.push_back(c);
    k += 1 + extra;
  }
  if (!wide) return {};
  out.push_back(0);
  return out;
}

void setText(id3_frame* frame, std::vector<id3_ucs4_t>& text, bool comment,
             id3_field_textencoding encoding = ID3_FIELD_TEXTENCODING_UTF_8) {
  id3_field_settextencoding(id3_frame_field(frame, 0), encoding);
  if (comment) {
    id3_field_setfullstring(id3_frame_field(frame, 3), text.data());
  } else {
    id3_ucs4_t* strings = text.data();
    id3_field_setstrings(id3_frame_field(frame, 1), 1, &strings);
  }
}

}  // namespace

void mendID3v1Frames(id3_tag* tag, const unsigned char v1[128], const unsigned char* extended) {
  for (const TextField& field : kTextFields) {
    const std::string whole = fieldText(v1, field, extended);
    std::vector<id3_ucs4_t> text = utf8Text(whole);
    id3_frame* frame = id3_tag_findframe(tag, field.frame_id, 0);
    if (frame == nullptr) continue;
    if (!text.empty()) {
      setText(frame, text, field.at == 97);
    } else if (whole != fieldText(v1, field, nullptr)) {
      // Longer by the extended block, and no UTF-8: Latin-1, as ID3v1 has it.
      text = latin1Text(whole);
      setText(frame, text, field.at == 97, ID3_FIELD_TEXTENCODING_ISO_8859_1);
    }
  }
  if (v1[125] == 0 && v1[126] >= 128) {
    id3_frame* frame = id3_tag_findframe(tag, "TRCK", 0);
    char number[4];
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(v1[126]));
    std::unique_ptr<id3_ucs4_t, FreeDeleter> text(
        id3_latin1_ucs4duplicate(reinterpret_cast<const id3_latin1_t*>(number)));
    id3_ucs4_t* strings = text.get();
    if (frame != nullptr && strings != nullptr) {
      id3_field_setstrings(id3_frame_field(frame, 1), 1, &strings);
    }
  }
}

ID3v1Anchor id3v1Anchor(const char* path) {
  FileDescriptor fd(::open(path, O_RDONLY));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return ID3v1Anchor::kUnread;
  unsigned char before[32];
  const off_t end = st.st_size - 128;  // where the ID3v1 tag begins
  if (end < static_cast<off_t>(sizeof before)) {
    if (end < 9) return ID3v1Anchor::kNone;
    if (::pread(fd.get(), before + sizeof before - end, end, 0) != end) return ID3v1Anchor::kUnread;
    std::memset(before, 0, sizeof before - end);
  } else if (::pread(fd.get(), before, sizeof before, end - static_cast<off_t>(sizeof before)) !=
             static_cast<ssize_t>(sizeof before)) {
    return ID3v1Anchor::kUnread;
  }
  const unsigned char* marker = before + sizeof before - 9;
  if (std::memcmp(marker, "LYRICS200", 9) == 0 || std::memcmp(marker, "LYRICSEND", 9) == 0) {
    return ID3v1Anchor::kLyrics3;
  }
  if (std::memcmp(before, "APETAGEX", 8) == 0) return ID3v1Anchor::kAPEv2;
  // The rest of a long title, artist and album: a reader finds the block
  // only right before the ID3v1 tag it extends.
  char extended[4];
  if (end >= static_cast<off_t>(kExtendedID3v1Size)) {
    if (::pread(fd.get(), extended, sizeof extended,
                end - static_cast<off_t>(kExtendedID3v1Size)) !=
        static_cast<ssize_t>(sizeof extended)) {
      return ID3v1Anchor::kUnread;
    }
    if (std::memcmp(extended, "TAG+", 4) == 0) return ID3v1Anchor::kExtended;
  }
  return ID3v1Anchor::kNone;
}
