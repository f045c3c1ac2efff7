// Sound Check words, the iTunNORM comment text and the patch of a rendered
// tag that turns the text's final space into a NUL.
#include "soundcheck/soundcheck.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/base.h"
#include "tags/tags.h"

namespace {

constexpr uint32_t kGainCap = 0xFFFF;
constexpr uint32_t kPeakCap = 0x8000;

constexpr uint32_t kDefaultWord5 = 0x00020000;  // also word 6
constexpr uint32_t kDefaultWord9 = 0x00003000;  // also word 10

// Character positions of the carried-over words in the text.
constexpr size_t kWord5At = 37;
constexpr size_t kWord6At = 46;
constexpr size_t kWord9At = 73;
constexpr size_t kWord10At = 82;

using CString = std::unique_ptr<char, FreeDeleter>;

// Rounds halves away from zero and caps as an unsigned comparison would: a
// negative value wraps to a huge one, which is above the cap. The cases are
// spelled out because converting a negative, huge or NaN double to an
// unsigned integer is undefined.
uint32_t cappedWord(double value, uint32_t cap) {
  if (std::isnan(value)) return 0;
  double rounded = std::round(value);
  if (rounded < 0.0 || rounded > static_cast<double>(cap)) return cap;
  return static_cast<uint32_t>(rounded);
}

// The word that starts at `pos` of `text`, read from at most eight
// characters as a hexadecimal number; `fallback` when the text does not
// reach that far or holds no number there.
uint32_t carriedWord(const std::string& text, size_t pos, uint32_t fallback) {
  if (pos >= text.size()) return fallback;
  std::string chars = text.substr(pos, 8);
  unsigned int word = 0;
  if (std::sscanf(chars.c_str(), "%08X", &word) != 1) return fallback;
  return word;
}

}  // namespace

SoundCheckWords soundCheckWords(double gain_db, double peak) {
  double scale = std::pow(10.0, gain_db / -10.0);
  SoundCheckWords words;
  words.gain_a = cappedWord(1000.0 * scale, kGainCap);
  words.gain_b = cappedWord(2500.0 * scale, kGainCap);
  words.peak = cappedWord(peak * 32768.0, kPeakCap);
  return words;
}

std::string readITunNORM(id3_tag* tag) {
  id3_frame* frame = findComment(tag, "iTunNORM");
  if (!frame) return std::string();
  const id3_field* field = id3_frame_field(frame, 3);
  if (!field) return std::string();
  CString text(getField(field));
  if (!text) return std::string();
  return std::string(text.get());
}

std::string buildITunNORMText(const std::string& existing, const SoundCheckWords& words) {
  uint32_t word5 = kDefaultWord5;
  uint32_t word6 = kDefaultWord5;
  uint32_t word9 = kDefaultWord9;
  uint32_t word10 = kDefaultWord9;
  if (!existing.empty()) {
    word5 = carriedWord(existing, kWord5At, word5);
    word6 = carriedWord(existing, kWord6At, word6);
    word9 = carriedWord(existing, kWord9At, word9);
    word10 = carriedWord(existing, kWord10At, word10);
    if (word6 == 0) {
      word6 = word5;
      word10 = word9;
    }
  }
  char text[96];
  std::snprintf(text, sizeof text, " %08X %08X %08X %08X %08X %08X %08X %08X %08X %08X ",
                static_cast<unsigned>(words.gain_a), static_cast<unsigned>(words.gain_a),
                static_cast<unsigned>(words.gain_b), static_cast<unsigned>(words.gain_b),
                static_cast<unsigned>(word5), static_cast<unsigned>(word6),
                static_cast<unsigned>(words.peak), static_cast<unsigned>(words.peak),
                static_cast<unsigned>(word9), static_cast<unsigned>(word10));
  return std::string(text);
}

void iTunesify(unsigned char* tag, uint64_t length) {
  // Frame flags, encoding, language "eng", description "iTunNORM" with its
  // terminator and the text's leading space of an ISO-8859-1 comment.
  static const unsigned char kPattern[16] = {0x00, 0x00, 0x00, 'e', 'n', 'g', 'i', 'T',
                                             'u',  'n',  'N',  'O', 'R', 'M', 0x00, ' '};
  // From the pattern's start, the text's final space lies 105 bytes on.
  constexpr uint64_t kLastSpace = 105;
  if (length <= kLastSpace) return;
  for (uint64_t i = 0; i + kLastSpace < length; ++i) {
    if (std::memcmp(tag + i, kPattern, sizeof kPattern) != 0) continue;
    if (tag[i + kLastSpace] == ' ') {
      tag[i + kLastSpace] = 0x00;
    } else {
      std::fprintf(stderr, "Unexpected error while iTunesifying iTunNORM!\n");
    }
    return;
  }
}
