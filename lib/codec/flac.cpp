// Ogg FLAC: libFLAC's native encoder, its metadata and frames put on Ogg
// pages here with libogg. libFLAC's own Ogg layer fills a page to about 4 KB,
// which over silence holds seconds of audio; here a page leaves after a
// quarter of a second at most (ravlynOggPacketOut). A song change finishes
// the logical stream (its last frame on the end-of-stream page) and starts a
// new one whose VORBIS_COMMENT block carries the title.
#include <stdlib.h>
#include <string.h>

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>

#include "codec/codec.h"
#include "codec/stream_output.h"
#include "setting_check.h"

// The metadata blocks after STREAMINFO: the comments only.
static const int kMetadataBlocks = 1;
// The mapping's first packet: 0x7F "FLAC", version 1.0, then the number of
// header packets after it (big-endian), then the native "fLaC" and STREAMINFO.
static const unsigned char kMappingHead[9] = {0x7f, 'F', 'L', 'A', 'C', 1, 0, 0, kMetadataBlocks};
static const size_t kStreamInfoBlock = 4 + 34;

struct ravlynFlacStream {
    FLAC__StreamEncoder *encoder;    // null between two logical streams
    FLAC__StreamMetadata *comments;  // owned here; libFLAC reads it until finish
    ravlynStreamOutput out;
    int bits;
    int channels;
    int32_t *pcm;  // one block as libFLAC takes it
    int hasAudio;  // the live logical stream was given samples
    size_t pcmCapacity;
    ogg_stream_state ogg;  // live while encoder is
    ravlynOggPageSpan span;
    int64_t samples;       // written into the live logical stream's frames
    int64_t packets;       // packet number of the next packet
    int finishing;         // libFLAC writes the last frames: the final one waits for its end-of-stream mark
    unsigned char *held;   // that frame
    size_t heldBytes, heldSamples, heldCapacity;
};

static int writeFlacPage(ravlynGlobals *g, ogg_page *page) {
    ravlynOutputBytes(&g->flacStream->out, page->header, page->header_len);
    ravlynOutputBytes(&g->flacStream->out, page->body, page->body_len);
    return 0;
}

static void packetIn(ravlynFlacStream *s, const unsigned char *bytes, size_t length, int64_t granule, int last) {
    ogg_packet packet;
    packet.packet = const_cast<unsigned char *>(bytes);
    packet.bytes = (long)length;
    packet.b_o_s = s->packets == 0;
    packet.e_o_s = last;
    packet.granulepos = granule;
    packet.packetno = s->packets++;
    if (granule == 0) {
        // Header packets leave at once on pages of their own, before any audio.
        ogg_page page;
        ogg_stream_packetin(&s->ogg, &packet);
        while (ogg_stream_flush(&s->ogg, &page)) writeFlacPage(s->out.g, &page);
        return;
    }
    ravlynOggPacketOut(s->out.g, &s->ogg, &s->span, &packet, writeFlacPage);
}

static void frameIn(ravlynFlacStream *s, const unsigned char *bytes, size_t length, size_t samples, int last) {
    s->samples += (int64_t)samples;
    packetIn(s, bytes, length, s->samples, last);
}

// While libFLAC finishes, each frame waits for the next, so the final one
// carries the end-of-stream mark.
static int holdFrame(ravlynFlacStream *s, const unsigned char *bytes, size_t length, size_t samples) {
    if (s->heldBytes) frameIn(s, s->held, s->heldBytes, s->heldSamples, 0);
    s->heldBytes = 0;
    if (length > s->heldCapacity) {
        unsigned char *grown = (unsigned char *)realloc(s->held, length);
        if (!grown) return 0;
        s->held = grown;
        s->heldCapacity = length;
    }
    memcpy(s->held, bytes, length);
    s->heldBytes = length;
    s->heldSamples = samples;
    return 1;
}

// libFLAC writes "fLaC", then each metadata block, then each frame, one call
// each. STREAMINFO goes into the mapping's first packet. It never hears of a
// failed send: an encoder in its error state could not end the stream in the
// archive.
static FLAC__StreamEncoderWriteStatus writeNative(const FLAC__StreamEncoder *, const FLAC__byte buffer[],
                                                  size_t bytes, uint32_t samples, uint32_t, void *client) {
    ravlynFlacStream *s = static_cast<ravlynFlacStream *>(client);
    if (samples > 0) {
        if (!s->finishing) frameIn(s, buffer, bytes, samples, 0);
        else if (!holdFrame(s, buffer, bytes, samples)) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    }
    if (bytes == 4 && memcmp(buffer, "fLaC", 4) == 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    if (s->packets == 0) {
        if (bytes != kStreamInfoBlock) return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
        unsigned char first[sizeof kMappingHead + 4 + kStreamInfoBlock];
        memcpy(first, kMappingHead, sizeof kMappingHead);
        memcpy(first + sizeof kMappingHead, "fLaC", 4);
        memcpy(first + sizeof kMappingHead + 4, buffer, bytes);
        packetIn(s, first, sizeof first, 0, 0);
    } else {
        packetIn(s, buffer, bytes, 0, 0);
    }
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

// The block size of the level, but never more than a page may span: at low
// rates one frame would hold more.
static int configureEncoder(ravlynGlobals *g, ravlynFlacStream *s) {
    FLAC__StreamEncoder *e = s->encoder;
    if (!FLAC__stream_encoder_set_compression_level(e, (uint32_t)g->flacCompression)) return 0;
    uint32_t widest = (uint32_t)(s->span.bound / 16 * 16);
    if (FLAC__stream_encoder_get_blocksize(e) > widest && !FLAC__stream_encoder_set_blocksize(e, widest)) return 0;
    return FLAC__stream_encoder_set_channels(e, (uint32_t)s->channels) &&
           FLAC__stream_encoder_set_bits_per_sample(e, (uint32_t)s->bits) &&
           FLAC__stream_encoder_set_sample_rate(e, (uint32_t)g->currentSamplerate) &&
           FLAC__stream_encoder_set_streamable_subset(e, true) &&
           FLAC__stream_encoder_set_metadata(e, &s->comments, 1);
}

// libFLAC finishes a stream it deletes: the output decides where that end goes.
static void deleteEncoder(ravlynFlacStream *s) {
    if (s->encoder) {
        FLAC__stream_encoder_delete(s->encoder);
        ogg_stream_clear(&s->ogg);
    }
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
    if (s->encoder) ogg_stream_init(&s->ogg, nextOggSerial(g));
    ravlynOggSpanBegin(&s->span, g->currentSamplerate);
    s->samples = 0;
    s->packets = 0;
    s->finishing = 0;
    s->heldBytes = 0;
    // libFLAC writes every metadata block in its set-up.
    ravlynOggHeadersBegin(g);
    bool started = s->comments && s->encoder && configureEncoder(g, s) &&
                   FLAC__stream_encoder_init_stream(s->encoder, writeNative, nullptr, nullptr, nullptr, s) ==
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
    free(s->held);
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
    g->flacStream = s;  // the page writer's way to the output
    if (!startLogicalStream(g, s)) {
        free(s);
        g->flacStream = nullptr;
        return 0;
    }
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
// The end-of-stream mark goes on the page of the last frame: a stream
// without a frame would end without one, so it gets one silent sample.
static void finishLogicalStream(ravlynFlacStream *s) {
    if (!s->encoder) return;
    if (!s->hasAudio) {
        const FLAC__int32 silence[2] = {0, 0};
        FLAC__stream_encoder_process_interleaved(s->encoder, silence, 1);
    }
    s->hasAudio = 0;
    s->finishing = 1;
    FLAC__stream_encoder_finish(s->encoder);
    if (s->heldBytes) frameIn(s, s->held, s->heldBytes, s->heldSamples, 1);
    s->heldBytes = 0;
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
