// The tags room: everything the tool knows about ID3 tags in a file, and
// nothing about a run, its flags or its exit status.
//  - probe.h: where a file's ID3v2 tag ends, whether it has an ID3v1 tag.
//  - trailing_tags.h: where a file's audio ends: the tags and blocks after
//    it (APEv2, Lyrics3, an ID3v2 tag with a footer, ID3v1); reading an
//    exact range of a file's bytes.
//  - tag_bytes.h: reading a file's ID3v2 tag bytes.
//  - frames.h: frame operations over libid3tag's objects.
//  - frame_carry.h: frames of an older tag that libid3tag would drop.
//  - value_carry.h: values inside old frames that libid3tag would drop
//    (built on raw_frames.h, the frames read from the raw tag bytes).
//  - volume_frames.h: ReplayGain values in RVA2 frames.
//  - tag_repair.h: a tag libid3tag refuses, rebuilt from its frames when
//    every byte of it is accounted for.
//  - ape_tag.h: an APEv2 tag after the audio, read item by item, changed
//    and rendered again.
//  - id3v1.h: mending libid3tag's frames of an ID3v1 tag; whether the
//    blocks before an ID3v1 tag rely on it.
//  - file_update.h: changing a file in place (new tag, cut tags), each
//    change leaving the file unchanged or fully updated, durably.
//  - recovery_record.h: the one way a file is changed (a recovery record
//    made durable first), and finishing a change a crash interrupted.
//  - tag_crc.h: the CRC an ID3v2 tag may carry, brought up to date.
//  - file_identity.h: a file's identity as measured, and the lock and check
//    that every change of a file begins with.
// Rooms above include this header only; it builds on base/.
#pragma once

#include "tags/ape_tag.h"
#include "tags/file_identity.h"
#include "tags/file_update.h"
#include "tags/frame_carry.h"
#include "tags/frames.h"
#include "tags/id3v1.h"
#include "tags/probe.h"
#include "tags/recovery_record.h"
#include "tags/tag_bytes.h"
#include "tags/tag_crc.h"
#include "tags/tag_repair.h"
#include "tags/trailing_tags.h"
#include "tags/value_carry.h"
#include "tags/volume_frames.h"
