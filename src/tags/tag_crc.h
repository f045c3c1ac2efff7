// The CRC that an ID3v2 tag may carry in its extended header over its
// frames. libid3tag checks it when it parses a tag and refuses a tag whose
// CRC does not match, so a tag changed in place must have it brought up to
// date.
#pragma once

#include <cstdint>

enum class TagCRC {
  kNone,         // the tag carries no CRC
  kUpdated,      // the CRC now matches the frames
  kUnsupported,  // a CRC in a form not recomputed here (an unsynchronised
                 // ID3v2.3 tag, an extended header that does not add up)
};

// Recomputes, in place, the CRC of the ID3v2 tag at the start of the
// `size` bytes at `tag`.
TagCRC refreshTagCRC(unsigned char* tag, uint64_t size);
