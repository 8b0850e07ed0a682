// The audio path's rate conversion step, open to the tests as a seam, and
// the wait for an encode call under way.
#ifndef RAVLYN_AUDIO_INTERNAL_H
#define RAVLYN_AUDIO_INTERNAL_H

#include "ravlyn.h"

// Brings one captured block to the two-channel working form at the stream
// rate: input-rate tracking, channel rules, resampling of every frame.
// Returns the frames in *converted (heap, the caller frees it; null when the
// result is -1), or -1 when the block must be dropped (no memory, or the
// resampler could not be created; both logged). Feed thread only.
int convertBlock(ravlynGlobals *g, const float *samples, int frames, int channels, int inRate, float **converted);

// Marks an encode call on the record as under way (1) or ended (0), waking a
// waiting ravlynWaitForEncodeEnd at the end (encode_end.cpp). Feed thread.
void ravlynMarkEncoding(ravlynGlobals *g, int underWay);
// Waits until no encode call is under way on the record (encodingInProgress),
// at most `milliseconds`: 1 when none is, 0 when one still runs. Any thread
// but the feed thread.
int ravlynWaitForEncodeEnd(ravlynGlobals *g, long milliseconds);

#endif
