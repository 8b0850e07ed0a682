// Encoder set-up and release: every codec the record selects is started
// through its row of the codec table, and all of them are released in
// reverse order.
#include "codec/codec.h"
#include "ravlyn.h"

static void refuseEncoder(ravlynGlobals *g, const char *text) {
    reportStatus(g, g->serverStatusCallback, text);
    LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "%s", text);
}

int initializeencoder(ravlynGlobals *g) {
    // Every new stream restarts rate conversion with empty history.
    resetResampler(g);
    if (g->aacPlusFlag) {
        refuseEncoder(g, "AAC Plus needs an HE-AAC encoder this build does not have; use AAC, Opus or MP3");
        return 0;
    }
    int count = 0;
    const ravlynCodec *const *codecs = ravlynCodecs(&count);
    for (int i = 0; i < count; i++) {
        if (ravlynCodecSelected(g, codecs[i]) && !codecs[i]->start(g)) return 0;
    }
    return 1;
}

void finishOggStream(ravlynGlobals *g) {
    int count = 0;
    const ravlynCodec *const *codecs = ravlynCodecs(&count);
    pthread_mutex_lock(&g->encoderMutex);
    for (int i = 0; i < count; i++) {
        if (codecs[i]->endInArchive) codecs[i]->endInArchive(g);
    }
    pthread_mutex_unlock(&g->encoderMutex);
}

void releaseEncoders(ravlynGlobals *g) {
    int count = 0;
    const ravlynCodec *const *codecs = ravlynCodecs(&count);
    for (int i = count - 1; i >= 0; i--) codecs[i]->release(g);
}
