// The codec table and what every codec shares: the send of encoded data and
// the encoded archive. A new codec is one file and one row here.
#include "codec.h"

// Set-up order: the MP3 encoder before the Ogg ones; release runs backwards.
static const ravlynCodec *const kCodecs[] = {
    &ravlynMp3Codec, &ravlynVorbisCodec, &ravlynFlacCodec, &ravlynAacCodec, &ravlynOpusCodec,
};

const ravlynCodec *const *ravlynCodecs(int *count) {
    *count = (int)(sizeof kCodecs / sizeof kCodecs[0]);
    return kCodecs;
}

// The first selected codec decides; a record selects one.
static const ravlynCodec *selectedCodec(const ravlynGlobals *g) {
    for (const ravlynCodec *codec : kCodecs)
        if (ravlynCodecSelected(g, codec)) return codec;
    return nullptr;
}

int ravlynStreamRate(const ravlynGlobals *g) {
    const ravlynCodec *codec = selectedCodec(g);
    return codec && codec->fixedRate ? codec->fixedRate : g->currentSamplerate;
}

int ravlynOggFamily(const ravlynGlobals *g) {
    const ravlynCodec *codec = selectedCodec(g);
    return codec && codec->endStream;
}

int sendStreamBytes(ravlynGlobals *g, const unsigned char *bytes, long length) {
    if (g->sourceSendFailed) {
        archiveBytes(g, bytes, length);
        return -1;
    }
    int sent = sendToServer(g, g->serverSocketFd, (const char *)bytes, (int)length, 2);
    if (sent < 0 || sent < length) {
        g->sourceSendFailed = 1;
        return -1;
    }
    return sent;
}

void archiveBytes(ravlynGlobals *g, const unsigned char *bytes, long length) {
    if (!g->saveDirectoryFlag || !g->saveFile || g->saveAsWAV || length <= 0) return;
    writeStreamArchive(g, (const char *)bytes, (size_t)length);
}
