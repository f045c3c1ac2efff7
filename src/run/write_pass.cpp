#include "run/write_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <id3tag.h>

#include "base/base.h"
#include "loudness/loudness.h"
#include "run/pass_messages.h"
#include "soundcheck/soundcheck.h"
#include "tags/tags.h"

namespace {

// The largest tag an ID3v2 header can state: the 10-byte header and a body
// whose size fills the header's 28 bits. libid3tag renders a larger
// paddedsize without complaint and wraps the size in the header, so that
// every reader would look for the audio inside the padding.
constexpr uint64_t kMaxTagSize = 10 + 0x0FFFFFFFull;

const char* const kReplayGainFrames[] = {
    "replaygain_track_gain",
    "replaygain_track_peak",
    "replaygain_album_gain",
    "replaygain_album_peak",
};

// A tag libid3tag refuses as a whole, parsed from the tag rebuilt of its
// frames when every byte of it is accounted for; null otherwise.
// `id3v2_bytes` then becomes the rebuilt tag, which the carry steps pair
// with the parsed frames.
TagPtr parseRefusedTag(const char* path, std::vector<unsigned char>& id3v2_bytes, bool verbose) {
  RepairedTag repaired;
  if (!repairRefusedTagOfFile(path, id3v2_bytes, repaired)) return nullptr;
  TagPtr tag(id3_tag_parse(repaired.bytes.data(), repaired.bytes.size()));
  if (!tag || !restoreCarriedIds(tag.get(), repaired)) return nullptr;
  if (verbose) {
    std::printf("Reading the old tag frame by frame: the tag library refuses it as a whole.\n");
    for (const std::string& id : repaired.empty_ids) {
      std::printf("Dropping empty %s frame: it holds no value.\n", id.c_str());
    }
  }
  id3v2_bytes = std::move(repaired.bytes);
  return tag;
}

// The old tag of file i: its ID3v2 tag, else its ID3v1 tag turned into
// ID3v2 frames, else a new empty tag. Null when the file has a tag that
// cannot be read or parsed (also an "ID3" header libid3tag does not take):
// such a file must keep its tag, so it is skipped.
// `id3v2_bytes` receives the raw ID3v2 tag the tag was parsed from (empty
// for any other tag), which the carry steps read frames from; when that is
// the tag rebuilt of a refused one's frames, `file_bytes` receives the tag
// region as the file holds it (otherwise it stays empty: the file holds
// `id3v2_bytes`).
TagPtr loadOldTag(const char* path, uint64_t tag_size, bool has_id3v2, bool has_id3v1,
                  bool verbose, std::vector<unsigned char>& file_bytes,
                  std::vector<unsigned char>& id3v2_bytes) {
  file_bytes.clear();
  id3v2_bytes.clear();
  if (!has_id3v2 && beginsWithUnreadableID3v2(path)) {
    std::fprintf(stderr, "ERROR: could not parse id3 tag!\n");
    return nullptr;
  }
  if (has_id3v2) {
    id3v2_bytes = readTagBytes(path, tag_size);
    TagPtr tag(id3v2_bytes.empty() ? nullptr
                                   : id3_tag_parse(id3v2_bytes.data(), id3v2_bytes.size()));
    if (!tag && !id3v2_bytes.empty()) {
      file_bytes = id3v2_bytes;
      tag = parseRefusedTag(path, id3v2_bytes, verbose);
    }
    if (!tag) std::fprintf(stderr, "ERROR: could not parse id3 tag!\n");
    return tag;
  }
  if (has_id3v1) {
    unsigned char tail[128];
    FilePtr file(std::fopen(path, "rb"));
    if (!file || fseeko(file.get(), -128, SEEK_END) != 0 ||
        std::fread(tail, 1, sizeof tail, file.get()) != sizeof tail) {
      return nullptr;
    }
    // An extended block before it holds the rest of a long title, artist
    // and album.
    unsigned char extended[kExtendedID3v1Size];
    const bool has_extended = fseeko(file.get(), -128 - static_cast<off_t>(sizeof extended),
                                     SEEK_END) == 0 &&
                              std::fread(extended, 1, sizeof extended, file.get()) ==
                                  sizeof extended &&
                              std::memcmp(extended, "TAG+", 4) == 0;
    TagPtr tag(id3_tag_parse(tail, sizeof tail));
    if (!tag) std::fprintf(stderr, "ERROR: could not parse id3 tag!\n");
    if (tag) mendID3v1Frames(tag.get(), tail, has_extended ? extended : nullptr);
    return tag;
  }
  if (verbose) std::printf("File has no ID3 tag\n");
  return TagPtr(id3_tag_new());
}

// The RVA2 identifications of the two quantities.
const char* const kVolumeFrames[] = {"track", "album"};

// -c: removes every frame of each ReplayGain name, in any letter case, and
// the master-volume entries of the RVA2 frames "track" and "album"; true
// when anything was removed. `unreadable` counts the RVA2 frames of those
// identifications that could not be read and are left as they are.
bool removeReplayGainFrames(id3_tag* tag, int& unreadable) {
  bool removed = false;
  for (const char* description : kReplayGainFrames) {
    if (removeAllUserText(tag, description) != 0) removed = true;
  }
  for (const char* identification : kVolumeFrames) {
    const RVA2Change change = removeRVA2Values(tag, identification);
    if (change.changed != 0) removed = true;
    unreadable += change.unreadable;
  }
  return removed;
}

// A second frame of the name (the same spelling appended by a tagger, or
// another letter case) would be left beside the new value, and players that
// take the last frame of a name, or look names up without regard to case,
// would apply the stale one: the first frame of the name is the one updated,
// in its place, and the others go.
void storeReplayGainText(id3_tag* tag, const std::string& description, const char* text) {
  keepOneUserText(tag, description.c_str());
  setUserText(tag, description.c_str(), text);
}

// The texts of a gain and a peak, as every place they are stored takes them.
std::string gainText(float gain) {
  char text[64];
  std::snprintf(text, sizeof text, "%+.2f dB", static_cast<double>(gain));
  return text;
}

std::string peakText(float peak) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(peak));
  return text;
}

// Stores the gain and peak of `quantity` ("track" or "album") as the
// "replaygain_<quantity>_gain" and "_peak" texts, and the same values, as
// the texts state them, in the RVA2 frames of that identification: some
// players apply an RVA2 value before the texts. `unreadable` counts the
// RVA2 frames left as they are.
void storeReplayGain(id3_tag* tag, const char* quantity, float gain, float peak,
                     int& unreadable) {
  const std::string gain_text = gainText(gain);
  const std::string peak_text = peakText(peak);
  const std::string prefix = std::string("replaygain_") + quantity;
  storeReplayGainText(tag, prefix + "_gain", gain_text.c_str());
  storeReplayGainText(tag, prefix + "_peak", peak_text.c_str());
  unreadable += setRVA2Values(tag, quantity, std::strtod(gain_text.c_str(), nullptr),
                              std::strtod(peak_text.c_str(), nullptr))
                    .unreadable;
}

// One line for the RVA2 frames that could not be read: they keep what they
// held, and the rest of the file is written.
void warnUnreadableVolumeFrames(const char* path, int unreadable) {
  if (unreadable == 0) return;
  std::fprintf(stderr,
               "WARNING: %s: an RVA2 frame \"track\" or \"album\" whose channel entries "
               "cannot be read is left as it is\n",
               path);
}

void setRenderOptions(id3_tag* tag, const RunOptions& options) {
  // Never an extended header: some players (VLC 3.0) apply no gain from a
  // tag that has one, and the common writers write none, so the frames
  // start right after the 10-byte header. libid3tag writes one for a CRC,
  // for the "update" flag of a parsed tag and for restrictions, which it
  // gives every tag made from an ID3v1 tag (30 characters a text, which the
  // new frames do not keep to anyway).
  id3_tag_options(tag, ID3_TAG_OPTION_ID3V1 | ID3_TAG_OPTION_CRC, 0);
  tag->extendedflags = 0;
  tag->restrictions = 0;
  // With -C every tag is rendered for compression, also one made from an
  // ID3v1 tag, which libid3tag starts without it: otherwise the next run,
  // parsing the tag back with compression on, would render every frame
  // anew (with a data length) and a second -C run would never be a no-op.
  id3_tag_options(tag, ID3_TAG_OPTION_COMPRESSION,
                  options.compress_tag ? ID3_TAG_OPTION_COMPRESSION : 0);
  // iTunesify patches the rendered comment bytes: they must be stored plain.
  if (options.write_itunnorm) id3_tag_options(tag, ID3_TAG_OPTION_COMPRESSION, 0);
}

// The size the tag is rendered at, under the padding policy; false when the
// policy asks for more than an ID3v2 tag can hold, with `size` the size it
// asked for, or 0 when that does not fit in 64 bits. The frames alone may
// already be too large (compressed frames of the old tag are rendered
// uncompressed), so the size is never compared by subtracting it from the
// limit; and a padding of up to 2^64 - 1 ("-p -1") must not wrap the sum to
// a small size, which would render the tag past the end of its buffer.
bool paddedTagSize(id3_tag* tag, uint64_t old_size, const RunOptions& options, uint64_t& size) {
  size = id3_tag_render(tag, nullptr);
  if (size == 0) return true;  // no frame left: nothing is rendered at all
  if (options.min_tag_size != 0) {
    if (size < options.min_tag_size) size = options.min_tag_size;
  } else if (old_size < size && options.padding != 0) {
    if (options.padding > UINT64_MAX - size) {
      size = 0;
      return false;
    }
    size += options.padding;
  }
  return size <= kMaxTagSize;
}

// The tag rendered into exactly `size` bytes. libid3tag pads a render up to
// the tag's paddedsize with zero bytes; its size query counts frames
// uncompressed while a compressing render comes out shorter, so paddedsize
// is always set to the size wanted, and the render must fill it exactly:
// no byte that was not rendered may reach the file.
bool renderTag(id3_tag* tag, uint64_t size, std::vector<unsigned char>& rendered) {
  rendered.assign(size, 0);
  if (size == 0) return true;
  tag->paddedsize = size;
  return id3_tag_render(tag, rendered.data()) == size;
}

// The ids of both ", "-separated lists, each once, the first list first.
std::string mergedIds(const std::string& first, const std::string& second) {
  std::string merged = first;
  for (size_t at = 0; at < second.size();) {
    size_t end = second.find(", ", at);
    if (end == std::string::npos) end = second.size();
    addLostId(merged, second.substr(at, end - at));
    at = end + 2;
  }
  return merged;
}

void warnLostFrames(const char* path, const std::string& lost_ids) {
  warnFileUnchanged(path, "the new tag would lose frames %s of the old one", lost_ids.c_str());
}

// An ID3v1 tag that a Lyrics3 block or an APEv2 tag before it relies on is
// kept: without it a reader no longer finds them, and it is not ours to
// drop what they hold. True when the ID3v1 tag is to be cut with the new
// tag.
bool mayCutID3v1Tag(const char* path, bool verbose) {
  const ID3v1Anchor anchor = id3v1Anchor(path);
  if (anchor != ID3v1Anchor::kNone) {
    reportKeptID3v1(anchor, verbose);
    return false;
  }
  return true;
}

// Whether the file already holds exactly what the write would leave in it:
// the new tag has the bytes of the old tag region (read under the lock, so
// the file still starts with them) and no ID3v1 tag is to be cut. Such a
// file is not written at all, so that its times stay as they were:
// backups, sync tools and library scanners go by them, and a re-run over a
// tagged library would otherwise make every file look changed.
bool writesNothing(const char* path, uint64_t old_size, const std::vector<unsigned char>& old_tag,
                   const std::vector<unsigned char>& rendered, bool erase_id3v1, bool verbose) {
  if (rendered.size() != old_size || rendered != old_tag) return false;
  if (erase_id3v1) {
    const ID3v1Anchor anchor = id3v1Anchor(path);
    if (anchor == ID3v1Anchor::kNone) return false;
    reportKeptID3v1(anchor, verbose);
  }
  if (verbose) std::printf("Tag is already up-to-date; file not written.\n");
  return true;
}

// The ReplayGain items of an APEv2 tag after the audio, as other tools
// write them on MP3 files; players that read APEv2 tags (GStreamer) apply
// them before the ID3v2 values.
const char* const kAPEItems[] = {
    "REPLAYGAIN_TRACK_GAIN",
    "REPLAYGAIN_TRACK_PEAK",
    "REPLAYGAIN_ALBUM_GAIN",
    "REPLAYGAIN_ALBUM_PEAK",
};

// The APEv2 tag after the audio, with its ReplayGain items brought in step
// with the TXXX frames: `changed` when its bytes are to be rewritten.
struct APEUpdate {
  bool changed = false;
  bool removed_items = false;  // -c took items out of it
  uint64_t offset = 0;         // where the tag begins
  uint64_t end = 0;            // where it ends
  std::vector<unsigned char> bytes;  // the new tag (empty: the tag goes)
};

// Reads the file's APEv2 tag after the audio and works out its new items:
// under -c without the four ReplayGain items, otherwise with the values of
// `texts` (in kAPEItems order; an empty text leaves that item as it is) in
// the items the tag has. A tag that does not hold together is left alone,
// with one warning line.
APEUpdate planAPEUpdate(int fd, const char* path, uint64_t length, uint64_t floor, bool clear,
                        const std::string (&texts)[4]) {
  APEUpdate update;
  TrailingAPETag found = readTrailingAPETag(fd, length, floor);
  if (found.state == TrailingAPETag::State::kUnreadable) {
    std::fprintf(stderr,
                 "WARNING: %s: its APEv2 tag after the audio does not hold together (sizes or "
                 "items) and is left as it is\n",
                 path);
    return update;
  }
  if (found.state != TrailingAPETag::State::kReadable) return update;
  int changed = 0;
  for (size_t k = 0; k < 4; ++k) {
    if (clear) {
      changed += removeAPEItems(found.tag, kAPEItems[k]);
    } else if (!texts[k].empty()) {
      changed += setAPEItemText(found.tag, kAPEItems[k], texts[k]);
    }
  }
  if (changed == 0) return update;
  update.changed = true;
  update.removed_items = clear;
  update.offset = found.offset;
  update.end = found.offset + found.size;
  update.bytes = renderAPETag(found.tag);
  return update;
}

// The bytes that replace the file's end from the APEv2 tag on: the new
// tag, then what followed the old one (less an ID3v1 tag that is cut).
bool apeTail(int fd, const APEUpdate& update, uint64_t length, bool cut_id3v1,
             std::vector<unsigned char>& tail) {
  const uint64_t kept_end =
      cut_id3v1 && endsWithID3v1(fd, length) && length - 128 >= update.end ? length - 128
                                                                              : length;
  std::vector<unsigned char> after;
  if (!readFileBytes(fd, update.end, kept_end, after)) return false;
  tail = update.bytes;
  tail.insert(tail.end(), after.begin(), after.end());
  return true;
}

}  // namespace

bool updateITunNORMFrame(id3_tag* tag, const char* path, float track_gain, float track_peak,
                         const RunOptions& options, float album_peak) {
  if (options.remove_itunnorm) {
    // Every one of them: a tag may hold several (in other languages), and
    // a player reads whichever it finds.
    bool removed = false;
    while (removeComment(tag, "iTunNORM")) removed = true;
    if (!removed) return false;
    if (options.verbose) std::printf("Stripped iTunNORM from %s\n", path);
    return true;
  }
  if (!options.write_itunnorm) return false;

  // A run without album figures (no -a or -g, or -a on a single file) has
  // no album gain to take: -A then uses the track's figures, as -i does on
  // a tag without album values, rather than 0 dB and a peak of 0.
  const bool album = options.soundcheck_album && options.album_mode != AlbumMode::kNone;
  // The words are those of the figures as the TXXX frames store them
  // ("%+.2f dB", "%.6f"), read back as -i reads them: a word taken from the
  // unrounded figure could differ from what the stored gain or peak gives
  // (by several units for a gain given with -g), and -i would then change
  // a comment just written.
  const std::string gain_text = gainText(album ? options.album_gain : track_gain);
  const std::string peak_text = peakText(album ? album_peak : track_peak);
  SoundCheckWords words = soundCheckWords(std::strtod(gain_text.c_str(), nullptr),
                                         std::strtod(peak_text.c_str(), nullptr));
  std::string text = buildITunNORMText(readITunNORM(tag), words);
  bool replaced = setComment(tag, "eng", "iTunNORM", text.c_str());
  if (options.verbose) {
    std::printf(replaced ? "Replaced existing iTunNORM tag\n" : "Added new iTunNORM tag\n");
  }
  return true;
}


bool shouldEraseID3v1(const RunOptions& options, bool has_id3v1, bool has_id3v2) {
  return has_id3v1 && ((options.replace_id3v1 && !has_id3v2) || options.always_erase_id3v1);
}

int writePass(const InputFiles& input_files, const FileResults& results,
              const RunOptions& options) {
  RecordRemovalsSynced synced;  // every way out of the pass
  const std::vector<size_t> first = firstOccurrences(results.identities);
  for (size_t i = 0; i < input_files.size(); ++i) {
    if (i > 0) {
      if (int status = stopAfterFile(input_files[i - 1])) return status;
    }
    const char* path = input_files[i];
    if (results.leftAlone(i)) continue;
    if (first[i] != i) {
      reportSameFile(path, input_files[first[i]]);
      continue;
    }

    // A file moved away or deleted since the analysis pass is left to
    // itself like any other file that changed meanwhile; the run goes on.
    struct stat st;
    if (stat(path, &st) != 0) {
      warnFileUnchanged(path, "could not be examined (%s)", std::strerror(errno));
      continue;
    }
    // Held from here to the end of the file's change; the old tag is read
    // under it, from the file as it is.
    FileLock lock;
    if (!options.display_only && !lock.lockAsMeasured(path, results.identities[i])) continue;
    const uint64_t file_length =
        options.display_only ? static_cast<uint64_t>(st.st_size) : lock.identity().length;
    const uint64_t old_size = results.tag_sizes[i];

    std::vector<unsigned char> file_bytes;
    std::vector<unsigned char> id3v2_bytes;
    TagPtr tag = loadOldTag(path, old_size, results.has_id3v2[i], results.has_id3v1[i],
                            options.verbose, file_bytes, id3v2_bytes);
    if (!tag) {
      warnFileUnchanged(path, "its tag could not be read");
      continue;
    }

    // Before any frame changes, while the frames still pair with the raw
    // ones; a loss is reported where every loss is, below.
    std::string values_lost;
    const bool values_carried = carryFrameValues(tag.get(), id3v2_bytes, values_lost);

    // A gain of -24601 means no 50 ms window was measured; a player given
    // it would silence the track, so it is never stored. Only a file
    // without a window of its own is called too short. The album holds the
    // windows of every file that passed the gate, so a file measured well
    // meets an album gain of that value only when -g gives it (or, with -f,
    // when a file changed between the check of the stored album figures and
    // its re-use, and was measured after all); the warning says which.
    if (!options.clear_replaygain) {
      if (results.track_gains[i] == kNoGain) {
        warnFileUnchanged(path, "too short to measure (no complete 50 ms window)");
        continue;
      }
      if (options.album_mode != AlbumMode::kNone && options.album_gain == kNoGain) {
        if (options.album_mode == AlbumMode::kGiven) {
          warnFileUnchanged(path, "the album gain given with -g, %.2f dB, is the value that "
                                  "stands for no measurement",
                            static_cast<double>(kNoGain));
        } else {
          warnFileUnchanged(path, "no album gain was measured (no complete 50 ms window "
                                  "counts in the album)");
        }
        continue;
      }
    }

    // The APEv2 tag after the audio takes the same values (or loses them
    // under -c) in the same change of the file.
    FileDescriptor read_only(options.display_only ? ::open(path, O_RDONLY | O_CLOEXEC) : -1);
    const int fd = options.display_only ? read_only.get() : lock.fd();
    std::string ape_texts[4];
    if (!options.clear_replaygain) {
      ape_texts[0] = gainText(results.track_gains[i]);
      ape_texts[1] = peakText(results.track_peaks[i]);
      if (options.album_mode != AlbumMode::kNone) {
        ape_texts[2] = gainText(options.album_gain);
        ape_texts[3] = peakText(results.album_peak);
      }
    }
    const APEUpdate ape = fd < 0 ? APEUpdate()
                                 : planAPEUpdate(fd, path, file_length, old_size,
                                                 options.clear_replaygain, ape_texts);

    int unreadable_rva2 = 0;
    if (options.clear_replaygain) {
      bool removed = removeReplayGainFrames(tag.get(), unreadable_rva2);
      warnUnreadableVolumeFrames(path, unreadable_rva2);
      if (ape.changed) removed = true;
      if (!removed && options.verbose) std::printf("No existing replaygain fields found.\n");
      // -J removes the iTunNORM comment under -c too: left behind, it would
      // go on giving iTunes the level of the gain just removed. (-I writes
      // no comment under -c: there is no gain left to take it from.)
      if (options.remove_itunnorm &&
          updateITunNORMFrame(tag.get(), path, 0.0f, 0.0f, options, 0.0f)) {
        removed = true;
      }
      if (!removed) continue;
    } else {
      storeReplayGain(tag.get(), "track", results.track_gains[i], results.track_peaks[i],
                      unreadable_rva2);
      if (options.album_mode != AlbumMode::kNone) {
        storeReplayGain(tag.get(), "album", options.album_gain, results.album_peak,
                        unreadable_rva2);
      }
      warnUnreadableVolumeFrames(path, unreadable_rva2);
      updateITunNORMFrame(tag.get(), path, results.track_gains[i], results.track_peaks[i],
                          options, results.album_peak);
    }

    std::string lost_ids;
    const bool carried = carryUnrenderableFrames(tag.get(), id3v2_bytes, lost_ids);
    if (!file_bytes.empty()) id3v2_bytes = std::move(file_bytes);  // what the file holds
    if (!values_carried || !carried) {
      if (!values_carried) lost_ids = mergedIds(values_lost, lost_ids);
      warnLostFrames(path, lost_ids);
      continue;
    }

    setRenderOptions(tag.get(), options);
    uint64_t size = 0;
    if (!paddedTagSize(tag.get(), old_size, options, size)) {
      warnFileUnchanged(path, "a tag of %s bytes is larger than an ID3v2 tag can be",
                        size == 0 ? "at least 2^64" : std::to_string(size).c_str());
      continue;
    }
    std::vector<unsigned char> rendered;
    if (!renderTag(tag.get(), size, rendered)) {
      warnFileUnchanged(path, "the tag could not be rendered at %" PRIu64 " bytes", size);
      continue;
    }
    if (options.display_only) continue;

    if (options.write_itunnorm) iTunesify(rendered.data(), rendered.size());
    const bool erase_id3v1 = shouldEraseID3v1(options, results.has_id3v1[i], results.has_id3v2[i]);
    if (!ape.changed &&
        writesNothing(path, old_size, id3v2_bytes, rendered, erase_id3v1, options.verbose)) {
      continue;
    }
    id3v2_bytes = std::vector<unsigned char>();  // not needed any more: free it
    // The ID3v1 erase is part of the one change that puts the new tag in:
    // a crash leaves the file as it was or with both done, never between.
    const bool cut_v1 = erase_id3v1 && mayCutID3v1Tag(path, options.verbose);
    // So is the new APEv2 tag: the file never has the new ID3v2 values
    // beside the old APEv2 ones, nor a part-written APEv2 tag.
    std::vector<unsigned char> tail_bytes;
    TailReplacement tail;
    if (ape.changed) {
      if (!apeTail(lock.fd(), ape, file_length, cut_v1, tail_bytes)) {
        warnFileUnchanged(path, "the bytes after its APEv2 tag could not be read");
        continue;
      }
      tail.from = ape.offset;
      tail.bytes = tail_bytes.data();
      tail.length = tail_bytes.size();
    }
    // The change is one piece: a signal waits for all of it.
    SignalHold hold(path);
    const bool cut_v1_done = cut_v1 && (!ape.changed || endsWithID3v1(lock.fd(), file_length));
    if (replaceTagInFile(lock.fd(), path, file_length, old_size, rendered.data(), rendered.size(),
                         cut_v1, ape.changed ? &tail : nullptr)) {
      if (cut_v1_done && options.verbose) std::printf("Erasing old id3v1 tag.\n");
      if (ape.changed && options.verbose) {
        std::printf(ape.removed_items ? "Removed the ReplayGain items of the APEv2 tag.\n"
                                      : "Updated the ReplayGain items of the APEv2 tag.\n");
      }
    }
  }
  return input_files.empty() ? 0 : stopAfterFile(input_files.back());
}
