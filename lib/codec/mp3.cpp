// MP3 through LAME: set-up from the record's settings, one block in and the
// frames it completes out, release; the start-up check of its rates and
// bitrates; its row.
#include <stdlib.h>
#include <string.h>

#include <lame/lame.h>

#include "codec.h"
#include "setting_check.h"

// Large against one 2048-frame block at any MP3 bitrate.
static const int kMp3BufferSize = 147456;

static void releaseMp3(ravlynGlobals *g) {
    if (g->lameHandle) lame_close(g->lameHandle);
    g->lameHandle = nullptr;
    g->mp3HeldLength = 0;
}

// Length of the Layer III frame whose 4-byte header starts at h (LAME writes
// no other layer), or 0 when the bytes are no frame header.
static size_t mp3FrameLength(const unsigned char *h) {
    static const int kMpeg1Kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kMpeg2Kbps[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const int kMpeg1Rates[] = {44100, 48000, 32000, 0};
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || ((h[1] >> 1) & 3) != 1) return 0;
    int version = (h[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5, 1: reserved
    int kbps = (version == 3 ? kMpeg1Kbps : kMpeg2Kbps)[h[2] >> 4];
    int rate = kMpeg1Rates[(h[2] >> 2) & 3];
    if (version == 1 || kbps == 0 || rate == 0) return 0;
    if (version == 2) rate /= 2;
    if (version == 0) rate /= 4;
    int padding = (h[2] >> 1) & 1;
    return (size_t)((version == 3 ? 144000 : 72000) * kbps / rate + padding);
}

// Bytes of bytes[0, length) that are whole frames. Bytes that are no frame
// header count as whole: they cannot be held until they make sense.
static size_t wholeFrames(const unsigned char *bytes, size_t length) {
    size_t at = 0;
    while (at + 4 <= length) {
        size_t frame = mp3FrameLength(bytes + at);
        if (frame == 0) return length;
        if (at + frame > length) break;
        at += frame;
    }
    return at;
}

// Sends the whole frames of mp3[0, length) (the held bytes first, already in
// place) and holds the rest for the next block; with `all`, nothing is held.
static int sendWholeFrames(ravlynGlobals *g, unsigned char *mp3, size_t length, bool all,
                           int (*out)(ravlynGlobals *, const unsigned char *, long)) {
    size_t whole = all ? length : wholeFrames(mp3, length);
    if (length - whole > sizeof g->mp3Held) whole = length;  // never more than a frame is held
    g->mp3HeldLength = (int)(length - whole);
    memcpy(g->mp3Held, mp3 + whole, length - whole);
    return whole > 0 ? out(g, mp3, (long)whole) : 0;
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
    // A live stream has no length: an Info frame would only tell players a
    // count of zero frames, and a stop in the first frame would leave a file
    // holding nothing else.
    lame_set_bWriteVbrTag(lame, 0);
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
        ravlynConsoleLine(RAVLYN_CONSOLE_OUT, "Error initializing LAME");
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
    unsigned char mp3[RAVLYN_MP3_HELD_SIZE + kMp3BufferSize];
    size_t held = (size_t)g->mp3HeldLength;
    memcpy(mp3, g->mp3Held, held);
    int length = lame_encode_buffer_float(g->lameHandle, left, right, frames, mp3 + held, kMp3BufferSize);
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
    *sent = sendWholeFrames(g, mp3, held + (size_t)length, false, sendStreamBytes);
    return 1;
}

static int archiveOnly(ravlynGlobals *g, const unsigned char *bytes, long length) {
    archiveBytes(g, bytes, length);
    return 0;
}

// A connection's archive holds exactly what its server got, so what LAME
// still holds (its last frames, and a part frame past the last whole one)
// ends neither: the file ends on the frame boundary the stream ended on.
// The programme archive holds the programme to its last captured sample:
// LAME's last frames end it.
static void endMp3InArchive(ravlynGlobals *g) {
    if (!g->programmeRunning || !g->lameHandle) {
        g->mp3HeldLength = 0;
        return;
    }
    unsigned char mp3[RAVLYN_MP3_HELD_SIZE + kMp3BufferSize];
    size_t held = (size_t)g->mp3HeldLength;
    memcpy(mp3, g->mp3Held, held);
    int length = lame_encode_flush(g->lameHandle, mp3 + held, kMp3BufferSize);
    sendWholeFrames(g, mp3, held + (size_t)(length > 0 ? length : 0), true, archiveOnly);
}

// ---------------------------------------------------------------------------
// Start-up check: the rates and bitrates of LAME's tables

// LAME's table row (MPEG version) holding the rate, or -1.
static int mpegVersionOf(int rate) {
    for (int version = 0; version < 3; version++) {
        for (int i = 0; i < 4; i++) {
            if (lame_get_samplerate(version, i) == rate) return version;
        }
    }
    return -1;
}

static void listMp3Rates(char *out, size_t cap) {
    static const int kOrder[] = {2, 0, 1};  // MPEG 2.5, 2 and 1: lowest rates first
    int rates[12], count = 0;
    for (int version : kOrder) {
        for (int i = 0; i < 4; i++) {
            int rate = lame_get_samplerate(version, i);
            if (rate > 0) rates[count++] = rate;
        }
    }
    for (int i = 1; i < count; i++) {
        for (int j = i; j > 0 && rates[j - 1] > rates[j]; j--) {
            int lower = rates[j];
            rates[j] = rates[j - 1];
            rates[j - 1] = lower;
        }
    }
    out[0] = '\0';
    for (int i = 0; i < count; i++) {
        char number[16];
        textFormat(number, sizeof number, i ? ", %d" : "%d", rates[i]);
        textAppend(out, cap, number);
    }
}

// The bitrates (kbit/s) LAME takes at the version's rates, in rising order.
static int mp3Bitrates(int version, int *bitrates) {
    int count = 0;
    for (int i = 0; i < 16; i++) {
        int b = lame_get_bitrate(version, i);
        if (b > 0) bitrates[count++] = b;
    }
    return count;
}

static int checkMp3Bitrate(ravlynGlobals *g, ravlynCallback report, const char *key, int version, int exact) {
    int bitrates[16];
    int count = mp3Bitrates(version, bitrates);
    char context[64];
    textFormat(context, sizeof context, " for MP3 at %d Hz", g->currentSamplerate);
    if (!exact) return checkWhole(g, report, key, bitrates[0], bitrates[count - 1], context);

    char raw[256];
    rawValue(g, key, raw, sizeof raw);
    long n = 0;
    bool valid = ravlynParseWhole(raw, &n);
    for (int i = 0; valid && i < count; i++) {
        if (bitrates[i] == n) return 0;
    }
    char list[160] = "";
    for (int i = 0; i < count; i++) {
        char number[16];
        textFormat(number, sizeof number, i ? ", %d" : "%d", bitrates[i]);
        textAppend(list, number);
    }
    tell(g, report, "%s=%s is not a bitrate the MP3 encoder takes at %d Hz: write one of %s", key, raw,
         g->currentSamplerate, list);
    return 1;
}

static int checkMp3Settings(ravlynGlobals *g, ravlynCallback report) {
    int faults = checkWhole(g, report, "LameQuality", 0, 9, "");
    int version = mpegVersionOf(g->currentSamplerate);
    if (version < 0) {
        char rates[128];
        listMp3Rates(rates, sizeof rates);
        char raw[256];
        rawValue(g, "Samplerate", raw, sizeof raw);
        tell(g, report, "Samplerate=%s is not a rate the MP3 encoder takes: write one of %s", raw, rates);
        return faults + 1;
    }
    // Constant bitrate takes one of the table's values; the variable modes
    // take any within the table's span, LAME rounds to the nearest.
    if (g->lameCBRFlag) return faults + checkMp3Bitrate(g, report, "BitrateNominal", version, 1);
    faults += checkMp3Bitrate(g, report, "BitrateNominal", version, 0);
    faults += checkMp3Bitrate(g, report, "BitrateMin", version, 0);
    faults += checkMp3Bitrate(g, report, "BitrateMax", version, 0);
    return faults;
}

// ---------------------------------------------------------------------------
// Texts

static void summariseMp3(const ravlynGlobals *g, const char *channels, char *out, size_t cap) {
    if (g->lameCBRFlag)
        textFormat(out, cap, "MP3: %dkbps/%dHz/%s", g->currentBitrate, g->currentSamplerate, channels);
    else
        textFormat(out, cap, "MP3: (%d/%d/%d)/%s/%d", g->currentBitrateMin, g->currentBitrate, g->currentBitrateMax,
                   channels, g->currentSamplerate);
}

static void describeMp3(const ravlynGlobals *g, char *out, size_t cap) {
    if (g->lameCBRFlag)
        textFormat(out, cap, "%d kbit/s CBR", g->currentBitrate);
    else
        textFormat(out, cap, "%s %d kbit/s (%d to %d)", g->lameVBRMode, g->currentBitrate, g->currentBitrateMin,
                   g->currentBitrateMax);
}

const ravlynCodec ravlynMp3Codec = {
    .flag = &ravlynGlobals::lameFlag,
    .encodeNames = {"MP3"},
    .encodePrefix = 1,
    .contentType = "audio/mpeg",
    .archiveExtension = ".mp3",
    .streamType = "MP3",
    .summary = summariseMp3,
    .describe = describeMp3,
    .checkSettings = checkMp3Settings,
    .start = startMp3,
    .encode = encodeMp3,
    .endInArchive = endMp3InArchive,
    .release = releaseMp3,
};
