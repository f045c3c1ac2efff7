// Sound Check: the iTunNORM comment that iTunes reads, built from a gain and
// a peak, and the in-place update of an existing comment (-i).
#pragma once

#include <cstdint>
#include <string>

#include <id3tag.h>

#include "cli/run_state.h"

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

// The write pass's Sound Check step on one tag: -J removes the comment, -I
// writes it (track values, or with -A the album values).
void updateITunNORMFrame(id3_tag* tag, const char* path, float track_gain, float track_peak,
                         const RunOptions& options, float album_peak);

// Replaces the final space of a rendered iTunNORM comment text with a NUL.
void iTunesify(unsigned char* tag, uint64_t length);

// -i: patches the words of every file's existing iTunNORM comment in place
// from the ReplayGain values stored in its tag.
void updateSoundCheckFiles(const InputFiles& input_files, bool soundcheck_album);
