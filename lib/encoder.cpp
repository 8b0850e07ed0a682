// Encoder set-up: the MP3 encoder, the Vorbis encoder with its Ogg logical
// stream and comment header, and the comment queue for the next stream.
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <lame/lame.h>
#include <vorbis/vorbisenc.h>

#include "audio_internal.h"
#include "ravlyn.h"

// libvorbisenc's codes for an unimplemented mode and an invalid argument.
static const int kVorbisNotImplemented = -130;

static const size_t kCommentSize = 1024;

static void refuseEncoder(ravlynGlobals *g, const char *text) {
    reportStatus(g, g->serverStatusCallback, text);
    LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "%s", text);
}

static void setLameVBRMode(lame_global_flags *lame, const char *mode) {
    if (strcmp(mode, "vbr_rh") == 0) lame_set_VBR(lame, vbr_rh);
    else if (strcmp(mode, "vbr_mtrh") == 0) lame_set_VBR(lame, vbr_mtrh);
    else if (strcmp(mode, "vbr_abr") == 0) lame_set_VBR(lame, vbr_abr);
}

// 0 only when no encoder could be created at all; parameters LAME rejects
// still leave a usable handle, as LAME falls back on its defaults.
static int setupLame(ravlynGlobals *g) {
    if (g->lameHandle) lame_close(g->lameHandle);  // never leak one left by an unfinished stream
    lame_global_flags *lame = lame_init();
    g->lameHandle = lame;
    if (!lame) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot create the MP3 encoder");
        return 0;
    }
    lame_set_errorf(lame, tamwick_error_handler_function);
    lame_set_debugf(lame, tamwick_error_handler_function);
    lame_set_msgf(lame, tamwick_error_handler_function);
    lame_set_brate(lame, g->currentBitrate);
    lame_set_quality(lame, g->lameQuality);
    // The audio path always hands LAME a left and a right channel.
    lame_set_num_channels(lame, 2);
    lame_set_mode(lame, g->currentChannels == 1 ? MONO : STEREO);
    lame_set_in_samplerate(lame, g->currentSamplerate);
    lame_set_out_samplerate(lame, g->currentSamplerate);
    lame_set_copyright(lame, g->lameCopywrite);
    lame_set_strict_ISO(lame, g->lameStrictISO);
    lame_set_disable_reservoir(lame, g->lameDisableReservoir);
    if (!g->lameCBRFlag) {
        setLameVBRMode(lame, g->lameVBRMode);
        lame_set_VBR_mean_bitrate_kbps(lame, g->currentBitrate);
        lame_set_VBR_min_bitrate_kbps(lame, g->currentBitrateMin);
        lame_set_VBR_max_bitrate_kbps(lame, g->currentBitrateMax);
    }
    lame_set_lowpassfreq(lame, g->lameLowpassFreq);
    lame_set_highpassfreq(lame, g->lameHighpassFreq);
    if (lame_init_params(lame) != 0) {
        fputs("Error initializing LAME", stdout);
        fflush(stdout);
    }
    return 1;
}

static void releaseVorbisState(ravlynGlobals *g) {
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

// Seeded with the time as always; but seeding again within the same second
// restarts the same sequence, and a chain must never repeat a serial (decoders
// take that for a broken file). So the n-th set-up of a second takes the n-th
// value of that second's sequence, and never the previous stream's serial.
static time_t serialSeedTime = 0;
static int serialDrawsThisSecond = 0;

static int nextOggSerial(ravlynGlobals *g) {
    time_t now = time(nullptr);
    if (now != serialSeedTime) {
        serialSeedTime = now;
        serialDrawsThisSecond = 0;
    }
    srand((unsigned)now);
    for (int i = 0; i < serialDrawsThisSecond; i++) rand();
    int serial = rand();
    serialDrawsThisSecond++;
    while (g->oggSerialValid && serial == g->oggLastSerial) {
        serial = rand();
        serialDrawsThisSecond++;
    }
    g->oggLastSerial = serial;
    g->oggSerialValid = 1;
    return serial;
}

// A comment too long for its buffer is cut at a whole character, so the
// comments stay UTF-8: the bytes past the limit show where the cut falls.
static void addFormattedComment(vorbis_comment *comments, const char *format, const char *value) {
    char comment[kCommentSize + 4];
    textFormat(comment, sizeof comment, format, value);
    ravlynCutUtf8(comment, kCommentSize - 1);
    vorbis_comment_add(comments, comment);
}

static void buildComments(ravlynGlobals *g, vorbis_comment *comments) {
    if (g->lockedMetadataFlag || g->numVorbisComments == 0) {
        char song[1024], artist[1024], full[1024];
        getCurrentSongTitle(g, song, artist, full);
        addFormattedComment(comments, "TITLE=%s", (song[0] || artist[0]) ? song : full);
        addFormattedComment(comments, "ARTIST=%s", artist);
    } else {
        for (int i = 0; i < g->numVorbisComments; i++) {
            if (g->vorbisComments[i]) vorbis_comment_add(comments, g->vorbisComments[i]);
        }
    }
    vorbis_comment_add(comments, "ENCODEDBY=ravlyn");
    if (g->sourceDescription[0]) addFormattedComment(comments, "TRANSCODEDFROM=%s", g->sourceDescription);
}

// The three header packets leave at once on pages of their own, so the server
// and the archive always see a complete stream start before any audio.
static int sendHeaderPages(ravlynGlobals *g) {
    vorbis_comment comments;
    vorbis_comment_init(&comments);
    buildComments(g, &comments);
    ogg_packet identification, comment, codebooks;
    int result = vorbis_analysis_headerout(&g->vorbisDspState, &comments, &identification, &comment, &codebooks);
    vorbis_comment_clear(&comments);
    if (result != 0) return 0;
    ogg_stream_packetin(&g->oggStreamState, &identification);
    ogg_stream_packetin(&g->oggStreamState, &comment);
    ogg_stream_packetin(&g->oggStreamState, &codebooks);
    ogg_page page;
    while (ogg_stream_flush(&g->oggStreamState, &page)) {
        sendToServer(g, g->serverSocketFd, (const char *)page.header, (int)page.header_len, 2);
        sendToServer(g, g->serverSocketFd, (const char *)page.body, (int)page.body_len, 2);
    }
    return 1;
}

static int startVorbisEncoder(ravlynGlobals *g) {
    if (vorbis_analysis_init(&g->vorbisDspState, &g->vorbisInfo) != 0) return 0;
    if (vorbis_block_init(&g->vorbisDspState, &g->vorbisBlock) != 0) return 0;
    return ogg_stream_init(&g->oggStreamState, nextOggSerial(g)) == 0;
}

int startVorbisStream(ravlynGlobals *g) {
    releaseVorbisState(g);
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
        releaseVorbisState(g);
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot start the Vorbis encoder");
        return 0;
    }
    // A queue serves exactly one stream, also when the locked title took its place.
    if (g->numVorbisComments != 0) freeVorbisComments(g);
    g->oggStreamLive = 1;
    g->oggStreamHasAudio = 0;
    return 1;
}

int initializeencoder(ravlynGlobals *g) {
    // Every new stream restarts rate conversion with empty history.
    resetResampler(g);
    if (g->lameFlag && !setupLame(g)) return 0;
    if (g->aacFlag) {
        refuseEncoder(g, "Not compiled with AAC support");
        return 0;
    }
    if (g->aacPlusFlag) {
        refuseEncoder(g, "Not compiled with AAC Plus support");
        return 0;
    }
    if (g->oggFlag) return startVorbisStream(g);
    return 1;
}

void addVorbisComment(ravlynGlobals *g, const char *comment) {
    if (!comment) return;
    if (g->numVorbisComments >= RAVLYN_MAX_VORBIS_COMMENTS) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Too many Vorbis comments queued, dropped: %s", comment);
        return;
    }
    size_t length = strlen(comment) + 1;
    char *copy = (char *)calloc(length, 1);
    g->vorbisComments[g->numVorbisComments] = copy;
    if (!copy) return;
    memcpy(copy, comment, length);
    g->numVorbisComments++;
}

void freeVorbisComments(ravlynGlobals *g) {
    for (int i = 0; i < g->numVorbisComments; i++) {
        free(g->vorbisComments[i]);
        g->vorbisComments[i] = nullptr;
    }
    g->numVorbisComments = 0;
}

void endVorbisInput(ravlynGlobals *g) {
    // Ended once only: a second end would add made-up audio after the last sample.
    if (g->vorbisDspState.eofflag != 0) return;
    if (!g->oggStreamHasAudio) {
        float **buffer = vorbis_analysis_buffer(&g->vorbisDspState, 1);
        for (int channel = 0; channel < g->vorbisInfo.channels; channel++) buffer[channel][0] = 0.0f;
        vorbis_analysis_wrote(&g->vorbisDspState, 1);
        g->oggStreamHasAudio = 1;
    }
    vorbis_analysis_wrote(&g->vorbisDspState, 0);
}

void archiveBytes(ravlynGlobals *g, const unsigned char *bytes, long length) {
    if (!g->saveDirectoryFlag || !g->saveFile || g->saveAsWAV || length <= 0) return;
    writeStreamArchive(g, (const char *)bytes, (size_t)length);
}

static int archivePage(ravlynGlobals *g, ogg_page *page) {
    archiveBytes(g, page->header, page->header_len);
    archiveBytes(g, page->body, page->body_len);
    return 0;
}

void endOggStreamInArchive(ravlynGlobals *g) {
    ogg_stream_state *stream = &g->oggStreamState;
    ogg_page page;
    ogg_packet packet;
    while (ogg_stream_pageout(stream, &page)) archivePage(g, &page);
    // Packets a failed send left in the bitrate manager must go before the
    // next block, or libvorbis would refuse that block.
    while (vorbis_bitrate_flushpacket(&g->vorbisDspState, &packet)) {
        ogg_stream_packetin(stream, &packet);
        while (ogg_stream_pageout(stream, &page)) archivePage(g, &page);
    }
    if (!stream->e_o_s) {
        endVorbisInput(g);
        pumpOggPages(g, archivePage);
    }
    while (ogg_stream_flush(stream, &page)) archivePage(g, &page);
    g->oggStreamLive = 0;
}

// The server is gone or going: the end of the stream is written to the
// archive only, so every archive ends in a complete logical stream.
void finishOggStream(ravlynGlobals *g) {
    pthread_mutex_lock(&g->encoderMutex);
    if (g->oggStreamLive) endOggStreamInArchive(g);
    pthread_mutex_unlock(&g->encoderMutex);
}
