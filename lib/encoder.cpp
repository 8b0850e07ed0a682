// Encoder set-up and release: every codec the record selects is started
// through its row of the codec table, and all of them are released in
// reverse order; each operation under encoderMutex (the rule in codec.h).
#include "codec/codec.h"
#include "ravlyn.h"

static void refuseEncoder(ravlynGlobals *g, const char *text) {
    reportStatus(g, g->serverStatusCallback, text);
    LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "%s", text);
}

// A selected codec this build cannot stream is refused before any other starts.
static int refuseCodecsThatCannotStream(ravlynGlobals *g, const ravlynCodec *const *codecs, int count) {
    for (int i = 0; i < count; i++) {
        if (!ravlynCodecSelected(g, codecs[i]) || ravlynCodecStreams(codecs[i])) continue;
        char text[256];
        textFormat(text, sizeof text, "%s %s", codecs[i]->encodeNames[0], codecs[i]->whyNot);
        refuseEncoder(g, text);
        return 1;
    }
    return 0;
}

int initializeencoder(ravlynGlobals *g) {
    // Every new stream restarts rate conversion with empty history.
    resetResampler(g);
    int count = 0;
    const ravlynCodec *const *codecs = ravlynCodecs(&count);
    if (refuseCodecsThatCannotStream(g, codecs, count)) return 0;
    int started = 1;
    pthread_mutex_lock(&g->encoderMutex);
    for (int i = 0; i < count && started; i++) {
        if (ravlynCodecSelected(g, codecs[i])) started = codecs[i]->start(g);
    }
    pthread_mutex_unlock(&g->encoderMutex);
    return started;
}

int ravlynProgrammeArchive(const ravlynGlobals *g) { return g->archiveContinuous && g->saveDirectoryFlag; }

int ravlynStartProgramme(ravlynGlobals *g) {
    if (!ravlynProgrammeArchive(g)) return 1;
    g->offAir = 1;
    // A file that cannot be opened is told as for a connection; the first
    // stream data tries again.
    openArchiveFile(g);
    if (!initializeencoder(g)) {
        releaseEncoders(g);
        closeArchiveFile(g);
        reportStatus(g, g->serverStatusCallback, "Encoder init failed");
        return 0;
    }
    g->programmeRunning = 1;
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
    pthread_mutex_lock(&g->encoderMutex);
    for (int i = count - 1; i >= 0; i--) {
        if (codecs[i]->release) codecs[i]->release(g);
    }
    pthread_mutex_unlock(&g->encoderMutex);
}
