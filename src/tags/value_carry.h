// Values that libid3tag drops inside frames it does carry.
//
// libid3tag parses each frame into fields of fixed kinds and renders the new
// tag from those fields, but several kinds hold less than a frame may say:
// the value of a TXXX and the text of a COMM or USLT end at the first NUL,
// so a list of values keeps only its first; a plain string field turns a
// newline into a blank; an ID3v2.3 TCON is read as one string; an invalid
// character is dropped. Embedded frames of an ID3v2.3 CHAP or CTOC keep
// their ID3v2.3 headers, which an ID3v2.4 reader misreads.
#pragma once

#include <string>
#include <vector>

#include <id3tag.h>

// Run on a tag just parsed from `id3v2_bytes` (the raw ID3v2 tag; empty for
// a tag from an ID3v1 tag or a new one), before any frame of it is changed.
// Each frame of the old tag whose content libid3tag would render other than
// the tag held it is put back with that content, in its place:
//  - as its raw body (unsynchronisation, compression and the data length
//    undone; a binary field in a frame of the same id, status flags and
//    group), so that it renders exactly as the old tag held it;
//  - an ID3v2.2/2.3 TCON with several values: every value as it stands,
//    but a genre reference as libid3tag translates one ("(4)Eurodisco"
//    becomes "4" and "Eurodisco"), less a text that only repeats the name of
//    the genre referred to ("(17)Rock" becomes "17");
//  - an ID3v2.2/2.3 frame whose last field is a list of strings, cut after
//    its last value (zero bytes after it are padding to readers of those
//    versions, but empty values in an ID3v2.4 tag);
//  - an ID3v2.3 CHAP or CTOC: its embedded frames with ID3v2.4 headers.
// A frame that differs from the old one only by a dropped final terminator
// after a non-empty last value is left as libid3tag has it. The frames this
// tool rewrites are left as libid3tag parsed them (their first value): the
// ReplayGain TXXX frames (in any letter case) and the iTunNORM comment. In an
// ID3v2.3 tag with both a TDRC frame and the year that libid3tag turns into a
// second TDRC, one TDRC stays, the fuller of the two, in the first one's
// place.
// False when a frame cannot be carried (an embedded ID3v2.3 frame that is
// compressed, encrypted or grouped; raw frames that do not pair with the
// tag's): its id is added to `lost_ids` (", "-separated).
bool carryFrameValues(id3_tag* tag, const std::vector<unsigned char>& id3v2_bytes,
                      std::string& lost_ids);
