// The run's settings and the per-file results that the passes share.
//
// `RunOptions` is filled once by parseCommandLine; afterwards only
// `album_gain` changes (measured album mode, set by the analysis pass).
// `FileResults` is created after parsing, filled by the analysis pass and
// read by the strip pass or the write pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tags/tags.h"

// Album mode: no album figures, figures measured over the files (-a), or an
// album gain given on the command line (-g; the album peak is measured).
enum class AlbumMode { kNone, kMeasured, kGiven };

struct RunOptions {
  bool clear_replaygain = false;    // -c
  bool reuse_existing = false;      // -f
  bool force_write = false;         // -F
  bool compress_tag = false;        // -C
  bool replace_id3v1 = true;        // -1 clears, -2 sets
  bool always_erase_id3v1 = false;  // -2
  bool nuke_tags = false;           // -N
  AlbumMode album_mode = AlbumMode::kNone;  // -a, -g
  bool update_soundcheck = false;   // -i
  bool write_itunnorm = false;      // -I
  bool soundcheck_album = false;    // -A
  bool remove_itunnorm = false;     // -J
  float album_gain = 0.0f;          // -g; with -a: the analysis pass
  uint64_t padding = 128;           // -p
  uint64_t min_tag_size = 0;        // -P
  bool verbose = false;             // -V
  bool display_only = false;        // -d
};

// The input paths in command-line order; each entry points at the argument
// string itself.
using InputFiles = std::vector<const char*>;

// The track peak that marks a file the write pass leaves alone (refused by
// the analysis pass's error gate). A measured or re-used peak is never below 0.
constexpr float kLeaveFileAlonePeak = -1.0f;

// Per-file results, indexed like the input files.
struct FileResults {
  std::vector<uint64_t> tag_sizes;  // ID3v2 tag size, 0 when none
  std::vector<bool> has_id3v1;
  std::vector<bool> has_id3v2;
  std::vector<float> track_gains;   // dB
  std::vector<float> track_peaks;   // 1.0 is full scale; kLeaveFileAlonePeak
  // Each file as the analysis pass found it; a pass that changes a file
  // first checks that it still is.
  std::vector<FileIdentity> identities;
  float album_peak = 0.0f;

  explicit FileResults(size_t n = 0)
      : tag_sizes(n, 0), has_id3v1(n, false), has_id3v2(n, false),
        track_gains(n, 0.0f), track_peaks(n, 0.0f), identities(n) {}

  void leaveAlone(size_t i) { track_peaks[i] = kLeaveFileAlonePeak; }
  bool leftAlone(size_t i) const { return track_peaks[i] < 0; }
};
