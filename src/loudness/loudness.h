// Loudness measurement: the ReplayGain analysis engine and the MP3 decode
// driver that feeds it.
//
// Samples are single precision on the 16-bit scale (full scale +-32768).
// Each thread has its own engine state; on one thread the operations are
// not reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The gain of a track or album without a single complete 50 ms window.
constexpr float kNoGain = -24601.0f;

// Selects the filters for `rate` and empties both histograms.
// 1 when the rate is supported (48000, 44100, 32000, 24000, 22050, 16000,
// 12000, 11025, 8000), 0 otherwise.
int StartAnalysis(long rate);

// Filters `count` samples per channel and files every completed 50 ms
// window into the title histogram. With channels == 1 only `left` is read.
// 1 on success; 0 for a channel count other than 1 or 2 (count > 0), or
// when no rate has been started.
int AnalyzeSamples(const float* left, const float* right, size_t count, int channels);

// The title gain in dB (-24601.0 for no complete window); folds the title
// histogram into the album histogram and resets the filters.
float TitleGainAndReset();

// The album gain in dB over all tracks closed since the last StartAnalysis
// (-24601.0 when none).
float AlbumGainSoFar();

// Decodes the MPEG audio from the stream's current position, reading at
// most `byte_limit` bytes (0: to the end of the file), feeds every decoded
// frame to the engine and closes the track. Stores the peak (1.0 is full
// scale) and the title gain. Returns the number of recoverable decoding
// errors, each reported on standard error as
// "decoding error 0x%04x (%s) at byte offset 0x%lx".
uint64_t measureFile(FILE* stream, uint64_t byte_limit, float* peak_out, float* gain_out);
