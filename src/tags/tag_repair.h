// An ID3v2 tag that libid3tag refuses as a whole, rebuilt from its frames
// when every byte of it is accounted for.
//
// libid3tag gives up on the whole tag when one frame does not parse as its
// kind (a POPM without its rating, a frame with no body at all), when a
// frame's flags promise bytes it lacks or data that does not inflate, or
// when the last frame's size runs past the end of the tag. Other readers
// read the rest of such a tag; this tool would have to leave the file
// without its ReplayGain frames. Here the frames are walked by their own
// sizes instead, and each is accounted for or the tag is not rebuilt:
//  - a frame whose body, its frame encodings undone (unsynchronisation,
//    group byte, data length, compression: also ID3v2.4 compression without
//    the data length indicator, inflated to its end), libid3tag parses as
//    its kind goes into the rebuilt tag plain;
//  - a frame libid3tag does not parse as its kind goes into it as its body
//    stands (with its status flags and group), in a frame of one binary
//    field under its own id (ID3v2.3 and ID3v2.4 only; not a TXXX or COMM,
//    which the frame operations read, nor an ID3v2.3 frame whose id ID3v2.4
//    no longer has);
//  - an encrypted frame, or one with format flags libid3tag does not know,
//    goes into it as stored, as libid3tag keeps such frames;
//  - a frame with no body at all holds no value: it is left out, and named;
//  - an ID3v2.2 name padded with a NUL in an ID3v2.3 tag ("TP1\0", as some
//    writers put it) becomes the ID3v2.3 frame libid3tag makes of the
//    ID3v2.2 frame (TPE1), when it makes one of the same layout;
//  - ID3v2.4 frame sizes that are not synchsafe, or that walk the tag only
//    when read as plain numbers (as some writers store them), are read so;
//  - an ID3v2.4 tag whose header says it is unsynchronised has every frame
//    unsynchronised, whatever the frame's own flag says;
//  - the last frame may run past the end of the tag when every byte it
//    claims there is zero (padding the header did not count), or, for a
//    CTOC or CHAP, when its own element id, entries and embedded frames end
//    exactly at the end of the tag; it is taken as the bytes within the tag.
//    The bytes after the tag stay in the file as they are.
// Not accounted for, and so not rebuilt: a frame header cut short, an id
// that is not four (ID3v2.2: three) capital letters or digits, a frame that
// runs past the tag in any other way, data that does not inflate, flags that
// promise bytes the frame lacks, anything but zero bytes after the last
// frame, an ID3v2.2 frame libid3tag does not parse, tag flags this tool does
// not know, a footer the header announces but the tag lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <id3tag.h>

struct RepairedTag {
  // A tag of the same version, without tag-level unsynchronisation or an
  // extended header, holding the frames accounted for, padded with zero
  // bytes to the old tag's size when they fit in it.
  std::vector<unsigned char> bytes;
  // The ids of the frames with no body, in tag order.
  std::vector<std::string> empty_ids;
  // Frames carried as their body stands: the index of the frame among the
  // rebuilt tag's frames, where it stands in `bytes`, and its id. In
  // `bytes` it has a placeholder id until restoreCarriedIds.
  struct Carried {
    unsigned index = 0;
    size_t at = 0;
    std::string id;
  };
  std::vector<Carried> carried;
  // How many bytes after the tag the last frame claims (0: none).
  uint64_t needs_after = 0;
};

// Rebuilds the tag at the start of `bytes` (the whole old tag region) as
// above. `after` holds bytes of the file right after the tag region
// (possibly none). True when every frame is accounted for. False otherwise;
// then, when the last frame runs past the tag and `after` holds fewer than
// the needs_after bytes it claims there, a second call with those bytes
// decides.
bool repairRefusedTag(const unsigned char* bytes, size_t size, const unsigned char* after,
                      size_t after_size, RepairedTag& repaired);

// repairRefusedTag for the old tag region `bytes` of the file at `path`,
// with the bytes after the region read from the file when the last frame
// claims some (up to 16 MiB).
bool repairRefusedTagOfFile(const char* path, const std::vector<unsigned char>& bytes,
                            RepairedTag& repaired);

// Gives the frames carried as their body stands, in `tag` parsed from
// `repaired.bytes`, their own ids, there and in `repaired.bytes`. False
// when the tag does not hold them where the rebuild put them.
bool restoreCarriedIds(id3_tag* tag, RepairedTag& repaired);
