// The ADTS framing of the AAC codec (codec/aac.cpp), open to the tests, and
// what the encoder delivers, for the start-up check.
#ifndef RAVLYN_CODEC_AAC_H
#define RAVLYN_CODEC_AAC_H

#include <stddef.h>

struct ravlynGlobals;

// The 7-byte ADTS header of an AAC LC frame of payloadLength bytes; 0 when
// the rate has no ADTS index, the channel count is not 1-7 or the frame is
// too long for the header.
int ravlynAdtsHeader(unsigned char header[7], int sampleRate, int channels, size_t payloadLength);

// What the AAC encoder puts on the wire, in kbit/s (ADTS headers included),
// for two seconds of full-band noise at the record's rate, channel count
// and AACCutoff when asked for requestedKbps: the most it delivers when
// asked for more than it can, the least when asked for less. -1 when the
// encoder cannot start.
int ravlynAacDeliveredKbps(const ravlynGlobals *g, int requestedKbps);

// A test seam: the libavcodec file name to load (null: unchanged); returns
// the one in effect before. Before the first AAC use only, as the library is
// loaded once per process.
const char *setAacLibraryForTests(const char *soname);

#endif
