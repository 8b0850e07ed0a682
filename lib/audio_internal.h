// Shared by the encoder set-up and the audio path, and open to the tests as
// seams: the rate conversion step and the Ogg page pump.
#ifndef RAVLYN_AUDIO_INTERNAL_H
#define RAVLYN_AUDIO_INTERNAL_H

#include "ravlyn.h"

// Brings one captured block to the two-channel working form at the stream
// rate: input-rate tracking, channel rules, resampling of every frame.
// Returns the frames in *converted (heap, the caller frees it; null when the
// result is -1), or -1 when the block must be dropped (no memory, or the
// resampler could not be created; both logged). Feed thread only.
int convertBlock(ravlynGlobals *g, const float *samples, int frames, int channels, int inRate, float **converted);

// Where finished Ogg pages go; a negative result stops the pump and is returned.
typedef int (*oggPageSink)(ravlynGlobals *g, ogg_page *page);

// Turns every complete Vorbis block into packets and pages and hands each page
// to sink, stopping after the end-of-stream page. Returns the last sink result,
// 0 when no page was made. The caller holds encoderMutex.
int pumpOggPages(ravlynGlobals *g, oggPageSink sink);

// Tells the encoder the live logical stream ends; a stream whose input has
// already ended is left alone. A stream that never got
// audio gets one silent sample first: decoders take an end-of-stream packet
// at granule position 0 for the mark of a broken encoder.
void endVorbisInput(ravlynGlobals *g);

// Appends bytes to an open encoded archive, and nowhere else.
void archiveBytes(ravlynGlobals *g, const unsigned char *bytes, long length);

// Sets up the Vorbis encoder and a new Ogg logical stream and sends its header
// pages; 1 on success, 0 (logged) with the Ogg/Vorbis state released. Leaves
// the resampler alone. The caller holds encoderMutex or the path is idle.
int startVorbisStream(ravlynGlobals *g);

// Ends the live logical stream in the archive only: pages a failed send left
// behind, the remaining packets, up to the end-of-stream page. Clears
// oggStreamLive. The caller holds encoderMutex.
void endOggStreamInArchive(ravlynGlobals *g);

#endif
