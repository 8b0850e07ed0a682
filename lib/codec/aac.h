// The ADTS framing of the AAC codec (codec/aac.cpp), open to the tests.
#ifndef RAVLYN_CODEC_AAC_H
#define RAVLYN_CODEC_AAC_H

#include <stddef.h>

// The 7-byte ADTS header of an AAC LC frame of payloadLength bytes; 0 when
// the rate has no ADTS index, the channel count is not 1-7 or the frame is
// too long for the header.
int ravlynAdtsHeader(unsigned char header[7], int sampleRate, int channels, size_t payloadLength);

#endif
