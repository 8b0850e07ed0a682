// MP3 through LAME: set-up from the record's settings, one block in and the
// frames it completes out, release.
#include <stdlib.h>
#include <string.h>

#include <lame/lame.h>

#include "codec.h"

// Large against one 2048-frame block at any MP3 bitrate.
static const int kMp3BufferSize = 147456;

static void releaseMp3(ravlynGlobals *g) {
    if (g->lameHandle) lame_close(g->lameHandle);
    g->lameHandle = nullptr;
}

static void setLameVBRMode(lame_global_flags *lame, const char *mode) {
    if (strcmp(mode, "vbr_rh") == 0) lame_set_VBR(lame, vbr_rh);
    else if (strcmp(mode, "vbr_mtrh") == 0) lame_set_VBR(lame, vbr_mtrh);
    else if (strcmp(mode, "vbr_abr") == 0) lame_set_VBR(lame, vbr_abr);
}

static void setLameParameters(ravlynGlobals *g, lame_global_flags *lame) {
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
}

// 0 only when no encoder could be created at all; parameters LAME rejects
// still leave a usable handle, as LAME falls back on its defaults.
static int startMp3(ravlynGlobals *g) {
    releaseMp3(g);  // never leak one left by an unfinished stream
    lame_global_flags *lame = lame_init();
    g->lameHandle = lame;
    if (!lame) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot create the MP3 encoder");
        return 0;
    }
    setLameParameters(g, lame);
    if (lame_init_params(lame) != 0) {
        fputs("Error initializing LAME", stdout);
        fflush(stdout);
    }
    return 1;
}

// LAME's error codes are never taken for a length.
static int encodeMp3(ravlynGlobals *g, const float *samples, int frames, int *sent) {
    if (!g->lameHandle) return 1;
    float *left = (float *)malloc((size_t)frames * sizeof(float));
    float *right = (float *)malloc((size_t)frames * sizeof(float));
    if (!left || !right) {
        free(left);
        free(right);
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Out of memory for the MP3 block");
        return 0;
    }
    for (int i = 0; i < frames; i++) {
        left[i] = samples[2 * i] * 32767.0f;
        right[i] = samples[2 * i + 1] * 32767.0f;
    }
    unsigned char mp3[kMp3BufferSize];
    int length = lame_encode_buffer_float(g->lameHandle, left, right, frames, mp3, kMp3BufferSize);
    free(left);
    free(right);
    if (length == -1) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "mp3 buffer is not big enough!");
        return 0;
    }
    if (length < 0) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "mp3 encoding failed (%d), block dropped", length);
        return 0;
    }
    *sent = sendStreamBytes(g, mp3, length);
    return 1;
}

const ravlynCodec ravlynMp3Codec = {&ravlynGlobals::lameFlag, startMp3, encodeMp3, nullptr, nullptr, releaseMp3,
                                    nullptr, 0};
