// What the Ogg FLAC, Opus and AAC codecs share beyond codec.h: where their
// encoded bytes go while a stream may be ending, the range check of their
// settings, and the float-to-integer rule of the lossless codec.
#ifndef RAVLYN_CODEC_STREAM_OUTPUT_H
#define RAVLYN_CODEC_STREAM_OUTPUT_H

#include <stdint.h>

#include "ravlyn.h"

// Encoded bytes of one codec whose library writes through a callback: sent to
// the server while the connection holds (the archive gets them too). After
// the first failed or short send, and while a stream is ended for a drop or
// a stop, they go into the archive only, so the archive still ends whole;
// while the state is released without a send, nowhere.
struct ravlynStreamOutput {
    ravlynGlobals *g;
    int archiveOnly;  // nothing more goes to the server
    int discard;      // nothing goes anywhere
};

// Sends (or archives only, or drops) length bytes; the connection counts as
// lost after a failed or short send (sendStreamBytes).
void ravlynOutputBytes(ravlynStreamOutput *out, const unsigned char *data, long length);

// The send result for the codec row: -1 once the connection was lost, 0 off
// the air, else 1.
inline int ravlynOutputResult(const ravlynStreamOutput *out) {
    if (out->g->offAir) return 0;
    return out->g->sourceSendFailed ? -1 : 1;
}

// 1 when low <= value <= high; else 0, with "<key> <value> is outside <low>
// to <high>; set <key> within it" on the status line and in the log.
int ravlynSettingInRange(ravlynGlobals *g, const char *key, int value, int low, int high);

// Reports text on the status line and in the log (a refused setting).
void ravlynRefuseSetting(ravlynGlobals *g, const char *text);

// A sample of full scale 1.0 as a signed integer of `bits` bits: scaled by
// 2^(bits-1), rounded to nearest (ties to even), held to the integer range;
// NaN is 0.
int32_t ravlynQuantise(float value, int bits);

#endif
