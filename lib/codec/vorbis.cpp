// Ogg Vorbis: the encoder and its Ogg logical stream from set-up to release,
// in libvorbis' own order — header packets, blocks to packets to pages, the
// end of input, the end-of-stream page on the server path or in the archive;
// the start-up check of its rate and bitrate or quality; its row.
#include <math.h>
#include <stdlib.h>

#include <vorbis/vorbisenc.h>

#include "codec.h"
#include "setting_check.h"

// libvorbisenc's codes for an unimplemented mode and an invalid argument.
static const int kVorbisNotImplemented = -130;

static void releaseVorbis(ravlynGlobals *g) {
    ogg_stream_clear(&g->oggStreamState);
    vorbis_block_clear(&g->vorbisBlock);
    vorbis_dsp_clear(&g->vorbisDspState);
    vorbis_info_clear(&g->vorbisInfo);
    g->oggStreamLive = 0;
}

// OggQuality is read as strtod reads it, on a scale of 0 to 10.
static float vorbisQuality(const char *text) {
    double value = strtod(text, nullptr);
    if (!isfinite(value)) return NAN;
    return (float)(value * 0.1f);
}

static int chooseVorbisMode(ravlynGlobals *g) {
    vorbis_info *info = &g->vorbisInfo;
    if (g->oggBitrateManagementFlag) {
        long bitrate = (long)g->currentBitrate * 1000;
        return vorbis_encode_setup_managed(info, g->currentChannels, g->currentSamplerate, bitrate, bitrate, bitrate);
    }
    float quality = vorbisQuality(g->oggQuality);
    if (isnan(quality)) return OV_EINVAL;
    return vorbis_encode_setup_vbr(info, g->currentChannels, g->currentSamplerate, quality);
}

int ravlynVorbisQualityNominalKbps(ravlynGlobals *g) {
    float quality = vorbisQuality(g->oggQuality);
    if (isnan(quality)) return 0;
    vorbis_info info;
    vorbis_info_init(&info);
    long nominal = 0;
    if (vorbis_encode_setup_vbr(&info, g->currentChannels, g->currentSamplerate, quality) == 0 &&
        vorbis_encode_setup_init(&info) == 0)
        nominal = info.bitrate_nominal;
    vorbis_info_clear(&info);
    return nominal > 0 ? (int)((nominal + 500) / 1000) : 0;
}

static void addToVorbisComments(void *to, const char *comment) {
    vorbis_comment_add((vorbis_comment *)to, comment);
}

// The three header packets leave at once on pages of their own, so the server
// and the archive always see a complete stream start before any audio.
static int sendHeaderPages(ravlynGlobals *g) {
    vorbis_comment comments;
    vorbis_comment_init(&comments);
    addStreamComments(g, addToVorbisComments, &comments);
    ogg_packet identification, comment, codebooks;
    int result = vorbis_analysis_headerout(&g->vorbisDspState, &comments, &identification, &comment, &codebooks);
    vorbis_comment_clear(&comments);
    if (result != 0) return 0;
    ogg_stream_packetin(&g->oggStreamState, &identification);
    ogg_stream_packetin(&g->oggStreamState, &comment);
    ogg_stream_packetin(&g->oggStreamState, &codebooks);
    ravlynOggHeadersBegin(g);
    sendOggHeaderPages(g, &g->oggStreamState);
    ravlynOggHeadersEnd(g);
    return 1;
}

static int startVorbisEncoder(ravlynGlobals *g) {
    if (vorbis_analysis_init(&g->vorbisDspState, &g->vorbisInfo) != 0) return 0;
    if (vorbis_block_init(&g->vorbisDspState, &g->vorbisBlock) != 0) return 0;
    return ogg_stream_init(&g->oggStreamState, nextOggSerial(g)) == 0;
}

// Leaves the resampler alone: a song change keeps the audio running on.
static int startVorbisStream(ravlynGlobals *g) {
    releaseVorbis(g);
    vorbis_info_init(&g->vorbisInfo);
    int mode = chooseVorbisMode(g);
    if (mode == 0) mode = vorbis_encode_setup_init(&g->vorbisInfo);
    if (mode != 0) {
        vorbis_info_clear(&g->vorbisInfo);
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__,
                   mode == kVorbisNotImplemented ? "Sorry, but this vorbis mode is not supported currently..."
                                                 : "Sorry, but this is an illegal vorbis mode...");
        return 0;
    }
    if (!startVorbisEncoder(g) || !sendHeaderPages(g)) {
        releaseVorbis(g);
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot start the Vorbis encoder");
        return 0;
    }
    // A queue serves exactly one stream, also when the locked title took its place.
    if (g->numVorbisComments != 0) freeVorbisComments(g);
    g->oggStreamLive = 1;
    g->oggStreamHasAudio = 0;
    ravlynOggSpanBegin(&g->oggPageSpan, g->currentSamplerate);
    return 1;
}

// Turns every complete Vorbis block into packets and pages and hands each page
// to sink, stopping after the end-of-stream page. Returns the last sink result,
// 0 when no page was made. The caller holds encoderMutex.
static int pumpOggPages(ravlynGlobals *g, oggPageSink sink) {
    int r = 0;
    ogg_packet packet;
    while (vorbis_analysis_blockout(&g->vorbisDspState, &g->vorbisBlock) == 1) {
        vorbis_analysis(&g->vorbisBlock, nullptr);
        vorbis_bitrate_addblock(&g->vorbisBlock);
        // Pages leave as they are due; audio of one block may leave in a
        // later call.
        while (vorbis_bitrate_flushpacket(&g->vorbisDspState, &packet)) {
            r = ravlynOggPacketOut(g, &g->oggStreamState, &g->oggPageSpan, &packet, sink);
            if (r < 0) return r;
        }
    }
    return r;
}

int ogg_encode_dataout(ravlynGlobals *g) { return pumpOggPages(g, sendOggPage); }

// The send result of the last page, or 0 when no page was complete.
static int encodeVorbis(ravlynGlobals *g, const float *samples, int frames, int *sent) {
    *sent = 0;
    // Zero samples written would tell the encoder the stream has ended.
    if (!g->oggStreamLive || frames <= 0) return 1;
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "vorbis_analysis_buffer...");
    float **buffer = vorbis_analysis_buffer(&g->vorbisDspState, frames);
    // The encoder's own channel count decides, so its buffers are never overrun.
    if (g->vorbisInfo.channels >= 2) {
        for (int i = 0; i < frames; i++) {
            buffer[0][i] = samples[2 * i];
            buffer[1][i] = samples[2 * i + 1];
        }
    } else {
        for (int i = 0; i < frames; i++) buffer[0][i] = samples[2 * i];
    }
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "vorbis_analysis_wrote...");
    vorbis_analysis_wrote(&g->vorbisDspState, frames);
    g->oggStreamHasAudio = 1;
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "ogg_encode_dataout...");
    *sent = ogg_encode_dataout(g);
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "done ogg_ecndoe_dataout...");
    return 1;
}

// Tells the encoder the live logical stream ends; a stream whose input has
// already ended is left alone (a second end would add made-up audio after
// the last sample). A stream that never got audio gets one silent sample
// first: decoders take an end-of-stream packet at granule position 0 for the
// mark of a broken encoder.
static void endVorbisInput(ravlynGlobals *g) {
    if (g->vorbisDspState.eofflag != 0) return;
    if (!g->oggStreamHasAudio) {
        float **buffer = vorbis_analysis_buffer(&g->vorbisDspState, 1);
        for (int channel = 0; channel < g->vorbisInfo.channels; channel++) buffer[channel][0] = 0.0f;
        vorbis_analysis_wrote(&g->vorbisDspState, 1);
        g->oggStreamHasAudio = 1;
    }
    vorbis_analysis_wrote(&g->vorbisDspState, 0);
}

// Pages a failed send left behind, the remaining packets, up to the
// end-of-stream page, all into the archive.
static void endOggStreamInArchive(ravlynGlobals *g) {
    ogg_stream_state *stream = &g->oggStreamState;
    ogg_page page;
    ogg_packet packet;
    while (ogg_stream_pageout(stream, &page)) archiveOggPage(g, &page);
    // Packets a failed send left in the bitrate manager must go before the
    // next block, or libvorbis would refuse that block.
    while (vorbis_bitrate_flushpacket(&g->vorbisDspState, &packet)) {
        ogg_stream_packetin(stream, &packet);
        while (ogg_stream_pageout(stream, &page)) archiveOggPage(g, &page);
    }
    if (!stream->e_o_s) {
        endVorbisInput(g);
        pumpOggPages(g, archiveOggPage);
    }
    while (ogg_stream_flush(stream, &page)) archiveOggPage(g, &page);
    g->oggStreamLive = 0;
}

// The server is gone or going: the archive still ends in a complete
// logical stream.
static void endVorbisInArchive(ravlynGlobals *g) {
    if (g->oggStreamLive) endOggStreamInArchive(g);
}

// A song change: when the server is gone the next block's send notices, and
// the archive still gets the whole end of the stream.
static void endVorbisStream(ravlynGlobals *g) {
    if (!g->oggStreamLive) return;
    endVorbisInput(g);
    if (ogg_encode_dataout(g) < 0) endOggStreamInArchive(g);
    g->oggStreamLive = 0;
}

// ---------------------------------------------------------------------------
// Start-up check: what libvorbisenc accepts for the channels and rate

// Widest span of nominal bitrates Vorbis can be managed to at any rate it
// takes; a quality-mode stream only announces its BitrateNominal.
static const int kVorbisLowestKbps = 8;
static const int kVorbisHighestKbps = 500;

static bool vorbisTakesBitrate(int channels, int rate, long kbps) {
    vorbis_info info;
    vorbis_info_init(&info);
    long bps = kbps * 1000;
    int result = vorbis_encode_setup_managed(&info, channels, rate, bps, bps, bps);
    vorbis_info_clear(&info);
    return result == 0;
}

static bool vorbisTakesQuality(int channels, int rate, float quality) {
    vorbis_info info;
    vorbis_info_init(&info);
    int result = vorbis_encode_setup_vbr(&info, channels, rate, quality);
    if (result == 0) result = vorbis_encode_setup_init(&info);
    vorbis_info_clear(&info);
    return result == 0;
}

static int checkVorbisQuality(ravlynGlobals *g, ravlynCallback report) {
    char raw[256];
    rawValue(g, "OggQuality", raw, sizeof raw);
    double quality = 0;
    if (!parseDecimal(raw, &quality)) {
        tell(g, report, "OggQuality=%s is not a number: write a number from -1 to 10", raw);
        return 1;
    }
    if (quality < -1 || quality > 10) {
        tell(g, report, "OggQuality=%s is out of range: write a number from -1 to 10", raw);
        return 1;
    }
    if (!vorbisTakesQuality(g->currentChannels, g->currentSamplerate, (float)(quality * 0.1))) {
        tell(g, report, "Samplerate=%d is not a rate the Vorbis encoder takes with %d channel(s) at OggQuality=%s",
             g->currentSamplerate, g->currentChannels, raw);
        return 1;
    }
    return checkWhole(g, report, "BitrateNominal", kVorbisLowestKbps, kVorbisHighestKbps, " for Vorbis");
}

static int checkVorbisBitrate(ravlynGlobals *g, ravlynCallback report) {
    long lo = 0, hi = 0;
    for (long kbps = 1; kbps <= 1000; kbps++) {
        if (!vorbisTakesBitrate(g->currentChannels, g->currentSamplerate, kbps)) continue;
        if (!lo) lo = kbps;
        hi = kbps;
    }
    if (!lo) {
        tell(g, report,
             "Samplerate=%d has no Vorbis bitrate management: write OggBitrateQualityFlag=Quality or a Samplerate "
             "from 8000 to 48000",
             g->currentSamplerate);
        return 1;
    }
    char context[96];
    textFormat(context, sizeof context, " for Vorbis at %d Hz with %d channel(s)", g->currentSamplerate,
               g->currentChannels);
    return checkWhole(g, report, "BitrateNominal", lo, hi, context);
}

static int checkVorbisSettings(ravlynGlobals *g, ravlynCallback report) {
    return g->oggBitrateManagementFlag ? checkVorbisBitrate(g, report) : checkVorbisQuality(g, report);
}

// ---------------------------------------------------------------------------
// Texts

static void summariseVorbis(const ravlynGlobals *g, const char *channels, char *out, size_t cap) {
    if (g->oggBitrateManagementFlag)
        textFormat(out, cap, "Vorbis: %dkbps/%s/%d", g->currentBitrate, channels, g->currentSamplerate);
    else
        textFormat(out, cap, "Vorbis: Quality %s/%s/%d", g->oggQuality, channels, g->currentSamplerate);
}

static void describeVorbis(const ravlynGlobals *g, char *out, size_t cap) {
    if (g->oggBitrateManagementFlag)
        textFormat(out, cap, "%d kbit/s", g->currentBitrate);
    else
        textFormat(out, cap, "quality %s", g->oggQuality);
}

static int vorbisServerKbps(ravlynGlobals *g) {
    return g->oggBitrateManagementFlag ? 0 : ravlynVorbisQualityNominalKbps(g);
}

const ravlynCodec ravlynVorbisCodec = {
    .flag = &ravlynGlobals::oggFlag,
    .encodeNames = {"OggVorbis"},
    .contentType = "application/ogg",
    .archiveExtension = ".ogg",
    .streamType = "OggVorbis",
    .icecast1SilenceRefuses = 1,
    .summary = summariseVorbis,
    .describe = describeVorbis,
    .serverKbps = vorbisServerKbps,
    .checkSettings = checkVorbisSettings,
    .start = startVorbisStream,
    .encode = encodeVorbis,
    .endStream = endVorbisStream,
    .endInArchive = endVorbisInArchive,
    .release = releaseVorbis,
};
