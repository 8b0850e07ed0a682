// The codec layer: one file per codec, each behind one row of operations, and
// the helpers the codecs share. Not part of the library's interface; the
// entry points initializeencoder, do_encoding, icecast2SendMetadata and the
// disconnect reach a codec only through its row.
#ifndef RAVLYN_CODEC_H
#define RAVLYN_CODEC_H

#include <ogg/ogg.h>

#include "ravlyn.h"

// One codec's whole life. A row is selected by its flag in the record; rows
// run in table order and are released in reverse order.
struct ravlynCodec {
    int ravlynGlobals::*flag;  // the record's flag that selects this codec
    // Sets the encoder up (releasing any left-over state first) and, for
    // Ogg codecs, sends the header pages of a new logical stream. 1 on
    // success, 0 (logged) when the stream cannot start. Feed thread with
    // encoderMutex held, or the path idle.
    int (*start)(ravlynGlobals *g);
    // Encodes one block of two-channel interleaved frames at the stream rate
    // and sends what it completes; *sent takes the send result (0 when nothing
    // left, below 0 when the connection is lost). Returns 0 only when the
    // block is dropped (logged). Feed thread only.
    int (*encode)(ravlynGlobals *g, const float *samples, int frames, int *sent);
    // Ogg codecs only (null elsewhere): ends the live logical stream with its
    // end-of-stream page on the server path; what a failed send keeps from the
    // server still reaches the archive. The caller holds encoderMutex.
    void (*endStream)(ravlynGlobals *g);
    // Codecs that hold audio back (the Ogg codecs, AAC, MP3): ends
    // the live stream in the archive only; nothing when none is live. The
    // caller holds encoderMutex.
    void (*endInArchive)(ravlynGlobals *g);
    // Releases everything start set up, in reverse order; safe on a record
    // that never started and when called twice.
    void (*release)(ravlynGlobals *g);
    // Ogg codecs whose encoder chains by itself (null elsewhere): ends the
    // live logical stream and begins the next one carrying the current title
    // while the encoder runs on; a song change calls it instead of endStream
    // and start. The caller holds encoderMutex.
    void (*chainStream)(ravlynGlobals *g);
    // The rate the codec always runs at (the capture is converted to it), or
    // 0 for Samplerate.
    int fixedRate;
};

// 1 when the record selects the codec.
inline bool ravlynCodecSelected(const ravlynGlobals *g, const ravlynCodec *codec) { return g->*codec->flag != 0; }

// The constant table of codecs in set-up order; *count receives the number
// of rows. Never null.
const ravlynCodec *const *ravlynCodecs(int *count);

extern const ravlynCodec ravlynMp3Codec;
extern const ravlynCodec ravlynVorbisCodec;
extern const ravlynCodec ravlynFlacCodec;
extern const ravlynCodec ravlynAacCodec;
extern const ravlynCodec ravlynOpusCodec;

// Vorbis in quality mode: the nominal bitrate in kbit/s (rounded) that
// libvorbisenc sets up for OggQuality at Samplerate and NumberChannels, the
// figure a server is told; 0 when it sets up no mode. Reads the record only;
// any thread.
int ravlynVorbisQualityNominalKbps(ravlynGlobals *g);

// ---------------------------------------------------------------------------
// Shared by the codecs (codecs.cpp)

// Sends encoded stream data on the source connection (the archive gets it
// too). The send result, or -1 when the send failed or fell short: a send on
// the blocking source socket comes back short only when its time-out ran out
// or the connection broke, and a server reading a trickle would otherwise
// hold every block for the whole time-out and get a stream with holes.
// After one such failure the connection counts as lost: every later call
// until the next connect goes to the archive only and returns -1 at once, so
// a chain of sends (header pages, the end of a stream) waits out one
// time-out at most.
int sendStreamBytes(ravlynGlobals *g, const unsigned char *bytes, long length);

// Appends bytes to an open encoded archive, and nowhere else.
void archiveBytes(ravlynGlobals *g, const unsigned char *bytes, long length);

// ---------------------------------------------------------------------------
// Shared by the Ogg codecs (ogg.cpp)

// Where finished Ogg pages go; a negative result stops a page pump and is
// returned by it.
typedef int (*oggPageSink)(ravlynGlobals *g, ogg_page *page);

// Sends one page; a page that could not be sent whole still reaches the
// archive whole. The bytes sent, or -1 when the connection is lost.
int sendOggPage(ravlynGlobals *g, ogg_page *page);

// Writes one page to the encoded archive only; always 0.
int archiveOggPage(ravlynGlobals *g, ogg_page *page);

// Flushes every packet in the stream onto pages of their own and sends them:
// header packets leave at once, before any audio. Pages the server could not
// take still reach the archive whole; -1 then (the connection is lost), else 0.
int sendOggHeaderPages(ravlynGlobals *g, ogg_stream_state *stream);

// A serial for a new logical stream, never the previous stream's one.
int nextOggSerial(ravlynGlobals *g);

// Calls add with every comment of a new logical stream: the queued comments
// (or, when a title is locked or none are queued, the current title and
// artist), then ENCODEDBY and TRANSCODEDFROM. Comments made from a title or description are cut to
// at most 1023 bytes at a whole UTF-8 character.
// The title the new stream carries is kept in oggStreamTitle.
typedef void (*oggCommentSink)(void *to, const char *comment);
void addStreamComments(ravlynGlobals *g, oggCommentSink add, void *to);

// 1 when a pending song change should start a new logical stream: title
// updates are on (OggTitleUpdates) and comments are queued or the title
// differs from the one the live stream carries (oggStreamTitle).
int ravlynTitleChangeWanted(ravlynGlobals *g);

#endif
