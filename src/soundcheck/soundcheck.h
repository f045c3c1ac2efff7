// Sound Check: the iTunNORM comment that iTunes reads, built from a gain and
// a peak: its words, its text, and the patch of a rendered tag. The passes
// that write or update the comment live in run/; this room knows nothing of
// a run. It builds on the frame operations of tags/.
#pragma once

#include <cstdint>
#include <string>

#include <id3tag.h>

struct SoundCheckWords {
  uint32_t gain_a = 0;  // round(1000 * 10^(G/-10)), capped at 0xFFFF
  uint32_t gain_b = 0;  // round(2500 * 10^(G/-10)), capped at 0xFFFF
  uint32_t peak = 0;    // round(P * 32768), capped at 0x8000
};

// Rounding halves away from zero; caps by unsigned comparison; NaN gives 0.
SoundCheckWords soundCheckWords(double gain_db, double peak);

// The text of the first COMM "iTunNORM" frame (any language) as Latin-1, or
// "" when there is none.
std::string readITunNORM(id3_tag* tag);

// The 91-character text " %08X ... %08X " of ten words: A, A, B, B, w5, w6,
// peak, peak, w9, w10, with w5, w6, w9, w10 carried over from `existing`.
std::string buildITunNORMText(const std::string& existing, const SoundCheckWords& words);

// Replaces the final space of a rendered iTunNORM comment text with a NUL.
void iTunesify(unsigned char* tag, uint64_t length);
