// Ogg Opus: libopusenc writing pages into the send path, always at 48000 Hz.
// A song change chains a new logical stream (libopusenc ends the old one
// with its end-of-stream page) whose OpusTags carry the title; the audio runs
// on through one encoder, so nothing is lost at the boundary.
#include <stdlib.h>
#include <string.h>

#include <opus/opusenc.h>

#include "codec/codec.h"
#include "codec/stream_output.h"
#include "setting_check.h"

static const int kOpusRate = 48000;
// libopusenc holds pages up to 1 s by default, so listeners would hear a
// second late; 4800 samples let no page wait longer than 100 ms.
static const int kMuxingDelay = 4800;

struct ravlynOpusStream {
    OggOpusEnc *encoder;
    ravlynStreamOutput out;
    int channels;
    int drained;  // the last logical stream has ended
    int hasAudio;  // the live logical stream was given samples
    float *mono;  // a mono stream's block
    size_t monoCapacity;
};

// 1 when the page's granule position is 0: an Opus header page (audio pages
// count the pre-skip, so never 0).
static bool headerPage(const unsigned char *page, opus_int32 length) {
    if (length < 14) return false;
    for (int i = 6; i < 14; i++)
        if (page[i] != 0) return false;
    return true;
}

// libopusenc hands whole pages; a chained stream's header pages come in the
// middle of the audio, so they are told by their flags and granule position.
static int writePage(void *user, const unsigned char *data, opus_int32 length) {
    ravlynOpusStream *s = static_cast<ravlynOpusStream *>(user);
    if (length >= 6 && (data[5] & 0x02)) ravlynOggHeadersBegin(s->out.g);
    if (!headerPage(data, length)) ravlynOggHeadersEnd(s->out.g);
    ravlynOutputBytes(&s->out, data, length);
    return 0;  // a failure would end libopusenc's stream: the archive still wants it
}

static int closeStream(void *) { return 0; }

static const OpusEncCallbacks kCallbacks = {writePage, closeStream};

static void addToOpusComments(void *to, const char *comment) {
    ope_comments_add_string(static_cast<OggOpusComments *>(to), comment);
}

// Comments of a new logical stream; null when out of memory.
static OggOpusComments *buildComments(ravlynGlobals *g) {
    OggOpusComments *comments = ope_comments_create();
    if (comments) addStreamComments(g, addToOpusComments, comments);
    // A queue serves exactly one stream.
    if (g->numVorbisComments != 0) freeVorbisComments(g);
    return comments;
}

static int configure(ravlynGlobals *g, OggOpusEnc *e) {
    return ope_encoder_ctl(e, OPUS_SET_BITRATE(g->currentBitrate * 1000)) == OPE_OK &&
           ope_encoder_ctl(e, OPUS_SET_VBR(g->opusCBR ? 0 : 1)) == OPE_OK &&
           // Constrained, so the rate keeps to BitrateNominal within a second or
           // two: unconstrained, a tone at 128 goes out at about 180 kbit/s.
           ope_encoder_ctl(e, OPUS_SET_VBR_CONSTRAINT(1)) == OPE_OK &&
           ope_encoder_ctl(e, OPUS_SET_COMPLEXITY(g->opusComplexity)) == OPE_OK &&
           ope_encoder_ctl(e, OPE_SET_MUXING_DELAY(kMuxingDelay)) == OPE_OK &&
           // Its default holds two seconds back before encoding, for chaining decisions.
           ope_encoder_ctl(e, OPE_SET_DECISION_DELAY(0)) == OPE_OK &&
           ope_encoder_ctl(e, OPE_SET_SERIALNO(nextOggSerial(g))) == OPE_OK;
}

static void releaseOpus(ravlynGlobals *g) {
    ravlynOpusStream *s = g->opusStream;
    if (!s) return;
    s->out.discard = 1;  // a release sends and archives nothing
    ope_encoder_destroy(s->encoder);
    free(s->mono);
    free(s);
    g->opusStream = nullptr;
}

static int startOpus(ravlynGlobals *g) {
    releaseOpus(g);
    if (!ravlynSettingInRange(g, "BitrateNominal", g->currentBitrate, 6, 510) ||
        !ravlynSettingInRange(g, "OpusComplexity", g->opusComplexity, 0, 10))
        return 0;
    ravlynOpusStream *s = (ravlynOpusStream *)calloc(1, sizeof *s);
    if (!s) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Out of memory for the Opus encoder");
        return 0;
    }
    s->out.g = g;
    s->channels = g->currentChannels == 1 ? 1 : 2;
    OggOpusComments *comments = buildComments(g);
    int error = OPE_ALLOC_FAIL;
    if (comments) s->encoder = ope_encoder_create_callbacks(&kCallbacks, s, comments, kOpusRate, s->channels, 0, &error);
    if (comments) ope_comments_destroy(comments);  // the encoder keeps a copy
    if (!s->encoder || !configure(g, s->encoder)) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot start the Opus encoder (%s)", ope_strerror(error));
        if (s->encoder) ope_encoder_destroy(s->encoder);
        free(s);
        return 0;
    }
    // The headers leave at once: the server has a whole stream start before any audio.
    ope_encoder_flush_header(s->encoder);
    g->opusStream = s;
    return 1;
}

static const float *channelsOfStream(ravlynOpusStream *s, const float *samples, int frames) {
    if (s->channels == 2) return samples;
    if ((size_t)frames > s->monoCapacity) {
        float *grown = (float *)realloc(s->mono, (size_t)frames * sizeof *grown);
        if (!grown) return nullptr;
        s->mono = grown;
        s->monoCapacity = (size_t)frames;
    }
    // The working block always holds two channels; a mono stream takes the first.
    for (int i = 0; i < frames; i++) s->mono[i] = samples[2 * i];
    return s->mono;
}

static int encodeOpus(ravlynGlobals *g, const float *samples, int frames, int *sent) {
    *sent = 0;
    ravlynOpusStream *s = g->opusStream;
    if (!s || s->drained || frames <= 0) return 1;
    const float *pcm = channelsOfStream(s, samples, frames);
    if (!pcm) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Out of memory for the Opus block");
        return 0;
    }
    int result = ope_encoder_write_float(s->encoder, pcm, frames);
    s->hasAudio = 1;
    if (result != OPE_OK)
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Opus encoding failed (%s)", ope_strerror(result));
    *sent = ravlynOutputResult(&s->out);
    return 1;
}

static void chainOpusStream(ravlynGlobals *g) {
    ravlynOpusStream *s = g->opusStream;
    if (!s || s->drained) return;
    OggOpusComments *comments = buildComments(g);
    if (!comments) return;
    // The serial applies to the stream chaining just began.
    if (ope_encoder_chain_current(s->encoder, comments) == OPE_OK) {
        ope_encoder_ctl(s->encoder, OPE_SET_SERIALNO(nextOggSerial(g)));
        s->hasAudio = 0;
    }
    ope_comments_destroy(comments);
}

// The rest of the audio, up to the end-of-stream page. libopusenc cannot
// end a stream that never got a sample (it aborts), and a stream without one
// would not play: it gets one silent sample first.
static void drain(ravlynOpusStream *s) {
    if (s->drained) return;
    if (!s->hasAudio) {
        const float silence[2] = {0.0f, 0.0f};
        ope_encoder_write_float(s->encoder, silence, 1);
    }
    ope_encoder_drain(s->encoder);
    s->drained = 1;
}

static void endOpusStream(ravlynGlobals *g) {
    if (g->opusStream) drain(g->opusStream);
}

static void endOpusInArchive(ravlynGlobals *g) {
    ravlynOpusStream *s = g->opusStream;
    if (!s) return;
    s->out.archiveOnly = 1;
    drain(s);
}

// ---------------------------------------------------------------------------
// Start-up check and texts

static int checkOpusSettings(ravlynGlobals *g, ravlynCallback report) {
    return checkWhole(g, report, "BitrateNominal", 6, 510, " for Opus") +
           checkWhole(g, report, "OpusComplexity", 0, 10, " for Opus");
}

static void summariseOpus(const ravlynGlobals *g, const char *channels, char *out, size_t cap) {
    textFormat(out, cap, "Opus: %dkbps/48000Hz/%s", g->currentBitrate, channels);
}

static void describeOpus(const ravlynGlobals *g, char *out, size_t cap) {
    textFormat(out, cap, "%d kbit/s %s", g->currentBitrate, g->opusCBR ? "CBR" : "VBR");
}

const ravlynCodec ravlynOpusCodec = {
    .flag = &ravlynGlobals::opusFlag,
    .encodeNames = {"Opus", "Ogg Opus"},
    .contentType = "audio/ogg",
    .archiveExtension = ".opus",
    .streamType = "OggOpus",
    .summary = summariseOpus,
    .describe = describeOpus,
    .checkSettings = checkOpusSettings,
    .start = startOpus,
    .encode = encodeOpus,
    .endStream = endOpusStream,
    .endInArchive = endOpusInArchive,
    .release = releaseOpus,
    .chainStream = chainOpusStream,
    .fixedRate = kOpusRate,
};
