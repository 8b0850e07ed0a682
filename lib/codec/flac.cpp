// Ogg FLAC: libFLAC's Ogg stream encoder writing pages into the send path. A
// song change finishes the logical stream (libFLAC puts its last frame on the
// end-of-stream page) and starts a new one whose VORBIS_COMMENT block carries
// the title.
#include <stdlib.h>
#include <string.h>

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>

#include "codec/codec.h"
#include "codec/stream_output.h"
#include "setting_check.h"

struct ravlynFlacStream {
    FLAC__StreamEncoder *encoder;    // null between two logical streams
    FLAC__StreamMetadata *comments;  // owned here; libFLAC reads it until finish
    ravlynStreamOutput out;
    int bits;
    int channels;
    int32_t *pcm;  // one block as libFLAC takes it
    int hasAudio;  // the live logical stream was given samples
    size_t pcmCapacity;
};

// libFLAC writes each Ogg page as its header and its body. It never hears of
// a failed send: an encoder in its error state could not end the stream in
// the archive.
static FLAC__StreamEncoderWriteStatus writePage(const FLAC__StreamEncoder *, const FLAC__byte buffer[],
                                                size_t bytes, uint32_t, uint32_t, void *client) {
    ravlynOutputBytes(&static_cast<ravlynFlacStream *>(client)->out, buffer, (long)bytes);
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

static void addToFlacComments(void *to, const char *comment) {
    FLAC__StreamMetadata *block = static_cast<FLAC__StreamMetadata *>(to);
    FLAC__StreamMetadata_VorbisComment_Entry entry;
    entry.length = (FLAC__uint32)strlen(comment);
    entry.entry = (FLAC__byte *)const_cast<char *>(comment);
    // copy = true: libFLAC keeps bytes of its own.
    FLAC__metadata_object_vorbiscomment_append_comment(block, entry, true);
}

static int configureEncoder(ravlynGlobals *g, ravlynFlacStream *s) {
    FLAC__StreamEncoder *e = s->encoder;
    return FLAC__stream_encoder_set_ogg_serial_number(e, nextOggSerial(g)) &&
           FLAC__stream_encoder_set_channels(e, (uint32_t)s->channels) &&
           FLAC__stream_encoder_set_bits_per_sample(e, (uint32_t)s->bits) &&
           FLAC__stream_encoder_set_sample_rate(e, (uint32_t)g->currentSamplerate) &&
           FLAC__stream_encoder_set_compression_level(e, (uint32_t)g->flacCompression) &&
           FLAC__stream_encoder_set_streamable_subset(e, true) &&
           FLAC__stream_encoder_set_metadata(e, &s->comments, 1);
}

// libFLAC finishes a stream it deletes: the output decides where that end goes.
static void deleteEncoder(ravlynFlacStream *s) {
    if (s->encoder) FLAC__stream_encoder_delete(s->encoder);
    s->encoder = nullptr;
    if (s->comments) FLAC__metadata_object_delete(s->comments);
    s->comments = nullptr;
}

// The metadata pages leave at once; 0 (logged) when libFLAC refused.
static int startLogicalStream(ravlynGlobals *g, ravlynFlacStream *s) {
    s->comments = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
    if (s->comments) addStreamComments(g, addToFlacComments, s->comments);
    // A queue serves exactly one stream.
    if (g->numVorbisComments != 0) freeVorbisComments(g);
    s->encoder = FLAC__stream_encoder_new();
    // libFLAC writes every metadata page in its set-up.
    ravlynOggHeadersBegin(g);
    bool started = s->comments && s->encoder && configureEncoder(g, s) &&
                   FLAC__stream_encoder_init_ogg_stream(s->encoder, nullptr, writePage, nullptr, nullptr, nullptr, s) ==
                       FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    ravlynOggHeadersEnd(g);
    if (!started) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot start the FLAC encoder");
        s->out.discard = 1;
        deleteEncoder(s);
        s->out.discard = 0;
        return 0;
    }
    return 1;
}

static int settingsAllowed(ravlynGlobals *g) {
    if (g->flacBitsPerSample != 16 && g->flacBitsPerSample != 24) {
        char text[160];
        textFormat(text, sizeof text, "FLACBitsPerSample %d is neither 16 nor 24; set FLACBitsPerSample=16 or 24",
                   g->flacBitsPerSample);
        ravlynRefuseSetting(g, text);
        return 0;
    }
    return ravlynSettingInRange(g, "FLACCompression", g->flacCompression, 0, 8);
}

static void releaseFlac(ravlynGlobals *g) {
    ravlynFlacStream *s = g->flacStream;
    if (!s) return;
    s->out.discard = 1;  // a release sends and archives nothing
    deleteEncoder(s);
    free(s->pcm);
    free(s);
    g->flacStream = nullptr;
}

static int startFlac(ravlynGlobals *g) {
    ravlynFlacStream *s = g->flacStream;
    if (s && !s->encoder) {
        // A song change ended the last logical stream: the next one follows.
        s->out = ravlynStreamOutput{g, 0, 0};
        return startLogicalStream(g, s);
    }
    releaseFlac(g);
    if (!settingsAllowed(g)) return 0;
    s = (ravlynFlacStream *)calloc(1, sizeof *s);
    if (!s) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Out of memory for the FLAC encoder");
        return 0;
    }
    s->out.g = g;
    s->bits = g->flacBitsPerSample;
    s->channels = g->currentChannels == 1 ? 1 : 2;
    if (!startLogicalStream(g, s)) {
        free(s);
        return 0;
    }
    g->flacStream = s;
    return 1;
}

static int32_t *blockBuffer(ravlynFlacStream *s, size_t samples) {
    if (samples <= s->pcmCapacity) return s->pcm;
    int32_t *grown = (int32_t *)realloc(s->pcm, samples * sizeof *grown);
    if (!grown) return nullptr;
    s->pcm = grown;
    s->pcmCapacity = samples;
    return grown;
}

static int encodeFlac(ravlynGlobals *g, const float *samples, int frames, int *sent) {
    *sent = 0;
    ravlynFlacStream *s = g->flacStream;
    if (!s || !s->encoder || frames <= 0) return 1;
    int32_t *pcm = blockBuffer(s, (size_t)frames * (size_t)s->channels);
    if (!pcm) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Out of memory for the FLAC block");
        return 0;
    }
    // The working block always holds two channels; a mono stream takes the first.
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < s->channels; c++) pcm[i * s->channels + c] = ravlynQuantise(samples[2 * i + c], s->bits);
    s->hasAudio = 1;
    if (!FLAC__stream_encoder_process_interleaved(s->encoder, pcm, (uint32_t)frames))
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "FLAC encoding failed (%s)",
                   FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(s->encoder)]);
    *sent = ravlynOutputResult(&s->out);
    return 1;
}

// The last frame and the end-of-stream page go the way the output says.
// libFLAC puts the end-of-stream mark on the page of the last frame: a stream
// without a frame would end without one, so it gets one silent sample.
static void finishLogicalStream(ravlynFlacStream *s) {
    if (!s->encoder) return;
    if (!s->hasAudio) {
        const FLAC__int32 silence[2] = {0, 0};
        FLAC__stream_encoder_process_interleaved(s->encoder, silence, 1);
    }
    s->hasAudio = 0;
    FLAC__stream_encoder_finish(s->encoder);
    deleteEncoder(s);
}

static void endFlacStream(ravlynGlobals *g) {
    if (g->flacStream) finishLogicalStream(g->flacStream);
}

static void endFlacInArchive(ravlynGlobals *g) {
    ravlynFlacStream *s = g->flacStream;
    if (!s) return;
    s->out.archiveOnly = 1;
    finishLogicalStream(s);
}

// ---------------------------------------------------------------------------
// Start-up check and texts

static int checkFlacSettings(ravlynGlobals *g, ravlynCallback report) {
    int faults = checkWhole(g, report, "FLACCompression", 0, 8, " for Ogg FLAC");
    if (g->flacBitsPerSample == 16 || g->flacBitsPerSample == 24) return faults;
    char raw[256];
    rawValue(g, "FLACBitsPerSample", raw, sizeof raw);
    tell(g, report, "FLACBitsPerSample=%s is not a sample size Ogg FLAC streams: write 16 or 24", raw);
    return faults + 1;
}

static void summariseFlac(const ravlynGlobals *g, const char *channels, char *out, size_t cap) {
    textFormat(out, cap, "FLAC: %dHz/%s", g->currentSamplerate, channels);
}

static void describeFlac(const ravlynGlobals *g, char *out, size_t cap) {
    textFormat(out, cap, "%d bits, level %d", g->flacBitsPerSample, g->flacCompression);
}

const ravlynCodec ravlynFlacCodec = {
    .flag = &ravlynGlobals::flacFlag,
    .encodeNames = {"Ogg FLAC"},
    .contentType = "application/ogg",
    .archiveExtension = ".oga",
    .streamType = "OggFLAC",
    .summary = summariseFlac,
    .describe = describeFlac,
    .checkSettings = checkFlacSettings,
    .start = startFlac,
    .encode = encodeFlac,
    .endStream = endFlacStream,
    .endInArchive = endFlacInArchive,
    .release = releaseFlac,
};
