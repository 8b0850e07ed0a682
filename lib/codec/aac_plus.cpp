// AAC Plus (HE-AAC): a row with no operations, as this build has no HE-AAC
// encoder. The Encode value is still known, so it is refused with its reason
// at start-up, and the start-up summary names it as before.
#include "codec.h"

// AAC Plus names its channel mode by the bitrate: parametric stereo in the
// middle range, plain stereo above it, mono at the bottom.
static const char *aacPlusChannelWord(int bitrate, int channels, const char *word) {
    long long b = (long long)bitrate * 1000;
    if (b >= 64000) return channels == 2 ? "Stereo" : "Mono";
    if (b >= 16000 && b <= 48000) return channels == 2 ? "Parametric Stereo" : "Mono";
    if (b <= 12000) return "Mono";
    return word;
}

static void summariseAacPlus(const ravlynGlobals *g, const char *channels, char *out, size_t cap) {
    channels = aacPlusChannelWord(g->currentBitrate, g->currentChannels, channels);
    textFormat(out, cap, "AAC+V2: %dkbps/%dHz/%s", g->currentBitrate, g->currentSamplerate, channels);
}

const ravlynCodec ravlynAacPlusCodec = {
    .flag = &ravlynGlobals::aacPlusFlag,
    .encodeNames = {"AAC Plus"},
    .encodePrefix = 1,
    .contentType = "audio/aacp",
    .archiveExtension = ".aac",
    .streamType = "AAC+",
    .summary = summariseAacPlus,
    .whyNot = "needs an HE-AAC encoder this build does not have; use AAC, Opus or MP3",
};
