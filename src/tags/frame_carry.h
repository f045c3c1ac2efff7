// Frames of an older (ID3v2.2, ID3v2.3) or flagged tag that libid3tag parses
// but would leave out of, or garble in, the ID3v2.4 tag it renders.
//
// libid3tag files a frame it cannot translate in one of these ways:
//  - an ID3v2.2 frame with no ID3v2.2 name it knows becomes "Y" + the
//    three-letter id with one binary field (the frame body), e.g. YTCP;
//  - an obsolete frame becomes ZOBS, with the old id in a frame-id field
//    ("YRVA" for ID3v2.2 RVA, "RVAD" for ID3v2.3) and the body in a binary
//    field; the year, date and time frames it also folds into one TDRC;
//  - a frame whose status flags say "discard when the tag is altered" is
//    never rendered, whether libid3tag knows the frame or not;
//  - a frame it could not decode (unknown ID3v2.3 format flags) keeps only
//    its raw bytes, and is rendered with empty fields;
//  - ID3v2.2 PIC and LNK are parsed with the ID3v2.4 layout of APIC and
//    LINK, which they do not have: the fields come out garbled.
#pragma once

#include <string>
#include <vector>

#include <id3tag.h>

// Run on a parsed tag before it is rendered. Converts every frame that
// libid3tag would drop into the ID3v2.4 frame that holds the same content,
// in the old frame's place:
//  - ID3v2.2 TCP, TST, TSA, TSP, TS2, TSC, GP1, MVN, MVI become TCMP, TSOT,
//    TSOA, TSOP, TSO2, TSOC, GRP1, MVNM, MVIN with the same encoding and text;
//  - an ID3v2.2 PIC becomes an APIC with the same encoding, picture type,
//    description and picture, and the MIME type of its image format ("JPG"
//    image/jpeg, "PNG" image/png, "-->" (a linked picture, its URL as the
//    data) "-->", any other "image/" and the format in lower case). The PIC
//    frames are read from `id3v2_bytes`, the raw ID3v2 tag the tag was
//    parsed from (empty when it was parsed from no ID3v2 tag); the k-th PIC
//    there replaces the k-th APIC libid3tag made. A description that does
//    not decode, or raw bytes whose PIC frames do not pair with the tag's
//    APIC frames leave the PIC lost;
//  - a frame libid3tag knows loses the "discard when altered" flag, which
//    concerns only software that does not know the frame.
//  - an ID3v2.3 RVAD, EQUA, TRDA or TSIZ, or its ID3v2.2 form (RVA, EQU,
//    TRD, TSI), becomes the ID3v2.3 frame with the same body (ID3v2.4
//    readers keep it as a frame they do not know);
//  - an obsolete year that is not four characters goes into TDRC with its
//    text as it stands: a shorter one becomes the TDRC of a tag without one,
//    a longer one replaces the TDRC libid3tag made of its first four
//    characters when that is the tag's only TDRC and holds just those.
// An obsolete year, date or time frame whose text is already in a TDRC frame
// of the tag is left to be dropped. Every other frame that would be dropped
// or garbled is lost: its original id is added to `lost_ids` (", "-separated,
// each id once). True when nothing would be lost. The tag must be a real tag.
bool carryUnrenderableFrames(id3_tag* tag, const std::vector<unsigned char>& id3v2_bytes,
                             std::string& lost_ids);

// A new frame (in no tag) with id `frame_id` (four characters) whose one
// binary field holds `body`: libid3tag renders it as exactly that body,
// whatever the id. Null for an empty body or when it cannot be made.
id3_frame* binaryFrame(const char* frame_id, const id3_byte_t* body, id3_length_t length);

// Puts `replacement` (a frame in no tag) in the place of the frame at
// `index`, which is destroyed; false, with `replacement` destroyed and the
// tag unchanged, when it cannot be attached.
bool replaceFrameAt(id3_tag* tag, unsigned int index, id3_frame* replacement);

// Adds `id` to a ", "-separated list of frame ids unless it is there already.
void addLostId(std::string& lost_ids, const std::string& id);
