// The codec layer: one file per codec, each holding its row (every fact about
// the codec and its operations), and the helpers the codecs share. Not part
// of the library's interface; the library reaches a codec only through its
// row: the entry points initializeencoder, do_encoding, icecast2SendMetadata
// and the disconnect for its operations, the connection, the archive and the
// configuration for its facts.
#ifndef RAVLYN_CODEC_H
#define RAVLYN_CODEC_H

#include <ogg/ogg.h>

#include "ravlyn.h"

// The lock rule: every codec operation in a row (start, encode, endStream,
// endInArchive, release, chainStream) is called with encoderMutex held by
// its caller — initializeencoder, the feed thread's encodeBlock, the song
// change and the archive split (restartOggStreams), finishOggStream and
// releaseEncoders — and no codec takes or releases it (the mutex is not
// recursive). What a codec's library calls back while an operation runs
// (page and frame writers, the sends) runs under the lock too. The row's
// facts and texts take no lock.

// One codec: every fact the rest of the library asks about it, and its whole
// life as operations. A row is filled with designated slots, so a function in
// the wrong slot does not compile; a slot left out is null (or 0). A row is
// selected by its flag in the record; rows run in table order and are
// released in reverse order.
struct ravlynCodec {
    int ravlynGlobals::*flag = nullptr;  // the record's flag that selects this codec

    // The Encode values that select it (one or two; the first is its name in
    // texts), whole and case-sensitive, or as the start of the value when
    // encodePrefix is set.
    const char *encodeNames[2] = {};
    int encodePrefix = 0;
    const char *contentType = nullptr;       // the stream's Content-Type
    const char *archiveExtension = nullptr;  // of an encoded archive file, with its "."
    const char *streamType = nullptr;        // reported through streamTypeCallback
    // An Icecast 1.x server silent after the source login has refused this
    // codec's stream (Ogg Vorbis, as always); other codecs go on.
    int icecast1SilenceRefuses = 0;

    // The start-up summary for bitrateCallback ("Vorbis: Quality 4/Stereo/
    // 44100"); channels is "Mono", "Stereo" or "".
    void (*summary)(const ravlynGlobals *g, const char *channels, char *out, size_t cap) = nullptr;
    // What ravlynDescribeSettings says after "Codec: <name>, <rate> <mode>, ":
    // bitrate or quality and the codec's own settings. Null: "<n> kbit/s".
    void (*describe)(const ravlynGlobals *g, char *out, size_t cap) = nullptr;
    // The bitrate (kbit/s) the server is told when it is not BitrateNominal
    // (Vorbis in quality mode: the nominal bitrate the encoder sets up); 0,
    // or a null slot, for BitrateNominal.
    int (*serverKbps)(ravlynGlobals *g) = nullptr;
    // Start-up check of the numbers its encoder takes: the fault count, each
    // fault reported through report (see setting_check.h). Null: none.
    int (*checkSettings)(ravlynGlobals *g, ravlynCallback report) = nullptr;
    // When this build cannot stream it (the row has no operations): what the
    // refusal says after "<Encode value> ".
    const char *whyNot = nullptr;

    // Sets the encoder up (releasing any left-over state first) and, for
    // Ogg codecs, sends the header pages of a new logical stream. 1 on
    // success, 0 (logged) when the stream cannot start.
    int (*start)(ravlynGlobals *g) = nullptr;
    // Encodes one block of two-channel interleaved frames at the stream rate
    // and sends what it completes; *sent takes the send result (0 when nothing
    // left, below 0 when the connection is lost). Returns 0 only when the
    // block is dropped (logged). Feed thread only.
    int (*encode)(ravlynGlobals *g, const float *samples, int frames, int *sent) = nullptr;
    // Ogg codecs only (null elsewhere): ends the live logical stream with its
    // end-of-stream page on the server path; what a failed send keeps from the
    // server still reaches the archive.
    void (*endStream)(ravlynGlobals *g) = nullptr;
    // Codecs that hold audio back (the Ogg codecs, AAC, MP3): ends
    // the live stream in the archive only; nothing when none is live.
    void (*endInArchive)(ravlynGlobals *g) = nullptr;
    // Releases everything start set up, in reverse order; safe on a record
    // that never started and when called twice.
    void (*release)(ravlynGlobals *g) = nullptr;
    // Ogg codecs whose encoder chains by itself (null elsewhere): ends the
    // live logical stream and begins the next one carrying the current title
    // while the encoder runs on; a song change calls it instead of endStream
    // and start.
    void (*chainStream)(ravlynGlobals *g) = nullptr;
    // The rate the codec always runs at (the capture is converted to it), or
    // 0 for Samplerate.
    int fixedRate = 0;
};

// 1 when the record selects the codec.
inline bool ravlynCodecSelected(const ravlynGlobals *g, const ravlynCodec *codec) { return g->*codec->flag != 0; }

// 1 when this build can stream the codec: its row has operations.
inline bool ravlynCodecStreams(const ravlynCodec *codec) { return codec->start != nullptr; }

// The constant table of codecs in set-up order; *count receives the number
// of rows. Never null.
const ravlynCodec *const *ravlynCodecs(int *count);

// The first codec the record selects, or null when it selects none.
const ravlynCodec *ravlynSelectedCodec(const ravlynGlobals *g);

// The codec an Encode value selects, or null; *spelling (when given) takes
// the spelling that matched.
const ravlynCodec *ravlynCodecForEncode(const char *encode, const char **spelling);

extern const ravlynCodec ravlynMp3Codec;
extern const ravlynCodec ravlynVorbisCodec;
extern const ravlynCodec ravlynFlacCodec;
extern const ravlynCodec ravlynAacCodec;
extern const ravlynCodec ravlynAacPlusCodec;
extern const ravlynCodec ravlynOpusCodec;

// Vorbis in quality mode: the nominal bitrate in kbit/s (rounded) that
// libvorbisenc sets up for OggQuality at Samplerate and NumberChannels, the
// figure a server is told; 0 when it sets up no mode. Reads the record only;
// any thread.
int ravlynVorbisQualityNominalKbps(ravlynGlobals *g);

// ---------------------------------------------------------------------------
// Shared by the codecs (stream_output.cpp)

// Sends encoded stream data on the source connection (the archive gets it
// too). The send result, or -1 when the send failed or fell short: a send on
// the blocking source socket comes back short only when its time-out ran out
// or the connection broke, and a server reading a trickle would otherwise
// hold every block for the whole time-out and get a stream with holes.
// After one such failure the connection counts as lost: every later call
// until the next connect goes to the archive only and returns -1 at once, so
// a chain of sends (header pages, the end of a stream) waits out one
// time-out at most. Off the air (offAir) the bytes go to the archive only and
// the result is 0: nothing sent, nothing lost.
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

// A new logical stream at rate samples a second starts its page span.
void ravlynOggSpanBegin(ravlynOggPageSpan *span, long rate);

// Puts an audio packet into the stream and hands every page that is due to
// sink, stopping after the end-of-stream page. libogg alone fills a page to
// about 4 KB, which over silence holds seconds of audio; here a page also
// leaves once it spans a quarter of a second (span->bound), or would with
// one more packet of this one's length. Returns the last sink result, 0 when
// no page was made, a negative sink result at once.
int ravlynOggPacketOut(ravlynGlobals *g, ogg_stream_state *stream, ravlynOggPageSpan *span, ogg_packet *packet,
                       oggPageSink sink);

// The header pages of a new logical stream are kept as they are sent
// (sendStreamBytes), between begin and end, for a server attached later.
// More than the record holds keeps none (oggHeaderWhole 0).
void ravlynOggHeadersBegin(ravlynGlobals *g);
void ravlynKeepOggHeader(ravlynGlobals *g, const unsigned char *bytes, long length);
inline void ravlynOggHeadersEnd(ravlynGlobals *g) { g->oggHeaderKeeping = 0; }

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
