// Frame operations over libid3tag's tag, frame and field objects: the only
// way the tool reads or edits frames.
//
// Strings cross this interface as NUL-terminated 8-bit Latin-1. A string
// returned is new and owned by the caller (release it with free()). A frame
// found or created here belongs to its tag; a frame removed here is
// destroyed. The tag passed in must be a real tag object.
#pragma once

#include <id3tag.h>

// Equal when ASCII letters are folded to lower case; other bytes (Latin-1
// letters too) must be equal, whatever the locale.
bool equalFoldingAscii(const char* a, const char* b);

// The first frame in tag order with id `frame_id` whose field
// `description_field` reads as exactly `description` (case-sensitive), or
// null.
id3_frame* findDescribedFrame(id3_tag* tag, const char* frame_id, const char* description,
                              unsigned int description_field);
// COMM frame by description (field 2), whatever its language.
id3_frame* findComment(id3_tag* tag, const char* description);
// TXXX frame by description (field 1).
id3_frame* findUserText(id3_tag* tag, const char* description);

// Detach and destroy the first match; true when one was removed.
bool removeComment(id3_tag* tag, const char* description);
bool removeUserText(id3_tag* tag, const char* description);

// The field as a new Latin-1 string, or null (unsupported field type:
// "ERROR: getField not implemented for field type %d!"; a Latin-1 getter
// that gives nothing: "YOU SUCK").
char* getField(const id3_field* field);

// Writes the Latin-1 string into the field: libid3tag's result (0 or -1),
// or -1 with "ERROR: setField not implemented for field type %d!".
int setField(id3_field* field, const char* text);

// A new frame (in no tag) with fields 1, 2 and 3 written from the strings,
// as far as the frame has those fields. Field 0 (encoding) keeps
// libid3tag's initial ISO-8859-1.
id3_frame* makeID3Frame(const char* frame_id, const char* text1, const char* text2,
                        const char* text3);

// Update the first COMM frame with this description (language and text;
// true), or append a new one (false).
bool setComment(id3_tag* tag, const char* language, const char* description, const char* text);

// Update the value of the first TXXX frame with this description (true), or
// append a new one (false).
bool setUserText(id3_tag* tag, const char* description, const char* value);

// The TXXX frames of one name: those whose description equals `description`
// when ASCII letters are folded (other taggers write "REPLAYGAIN_TRACK_GAIN"
// for "replaygain_track_gain", and some append a second frame instead of
// updating the first). Players take either the first or the last frame of a
// name, so a tag must hold no more than one.
//
// keepOneUserText leaves one frame of the name: the first in tag order, in
// its place, with its value and encoding, given exactly `description`; every
// other frame of the name is removed (also one that cannot take the
// description). The number of frames renamed or removed.
int keepOneUserText(id3_tag* tag, const char* description);
// Removes every frame of the name; the number removed.
int removeAllUserText(id3_tag* tag, const char* description);

// Reads the four stored ReplayGain values. Peaks are preset to -1; a gain
// that is not found or does not begin with a number keeps the caller's
// value. True when the tag holds a "replaygain_track_gain" or a
// "replaygain_album_gain" frame.
bool readReplayGainValues(id3_tag* tag, double* track_gain, double* track_peak,
                          double* album_gain, double* album_peak);
