// Record reset, plain accessors and the callback slots. The accessors take no
// lock; the flags that cross threads are atomics in the record itself.
#include <string.h>

#include "ravlyn.h"

// Puts a ravlynGlobals record into its starting state, hands its fields to the front end one by
// one, and carries status reports back through the callback slots. The reset comes first, since it
// empties those slots and creates the locks other threads use. A connection event then passes
// through one function, which records the outcome for the reconnect schedule before it calls out.
// The text getters return pointers into the record itself, while the text setters copy into its
// arrays.
template <size_t N> static void clearText(char (&text)[N]) { memset(text, 0, N); }

// Run this once per record, before threads start and before callbacks are registered: POSIX leaves
// initializing a live mutex undefined, and slots filled earlier would be emptied. Fields not
// assigned here, such as written, saveAsWAV and connectOutcome, keep what the record already held.
void initializeGlobals(ravlynGlobals *g) {
    clearText(g->serverHost);
    clearText(g->serverPort);
    clearText(g->serverPassword);
    clearText(g->configAppName);
    clearText(g->songTitleCopy);
    clearText(g->serverIRC);
    clearText(g->serverICQ);
    clearText(g->serverAIM);
    clearText(g->serverStreamURL);
    clearText(g->serverDescription);
    clearText(g->serverMountpoint);
    clearText(g->saveDirectory);
    clearText(g->logFile);
    clearText(g->currentlyPlaying);
    clearText(g->lockedMetadata);
    clearText(g->sourceDescription);
    clearText(g->oggEncoderText);
    clearText(g->windowsRecDevice);

    g->serverSocketFd = 0;
    g->metadataSocketFd = 0;
    g->serverRepliedOK2 = 0;
    g->isConnected = 0;
    g->serverPublic = 0;
    g->reconnectFlag = 0;
    g->encodingInProgress = 0;
    g->oggFlag = 0;
    g->lameFlag = 0;
    g->liveRecordingSetFlag = 0;
    g->shoutcastFlag = 0;
    g->icecastFlag = 0;
    g->saveDirectoryFlag = 0;
    g->songChangePending = 0;
    g->vuShow = 0;
    g->lockedMetadataFlag = 0;
    g->resamplerInitialized = 0;
    g->forceStop = 0;
    g->reconnectTrigger = 0;
    g->liveRecordingFlag = false;

    // The handles are only set to null, nothing is closed or freed, so the record must not own an
    // open encoder or file at this point. A null saveFile is also what tells openArchiveFile that
    // it has to create one.
    g->lameHandle = nullptr;
    g->opusFlag = 0;
    g->flacBitsPerSample = 16;
    g->flacCompression = 5;
    g->opusCBR = 0;
    g->opusComplexity = 10;
    g->oggTitleUpdates = 1;
    g->flacStream = nullptr;
    g->opusStream = nullptr;
    g->aacStream = nullptr;
    g->saveFile = nullptr;
    g->sourceURLCallback = nullptr;
    g->destURLCallback = nullptr;
    g->serverStatusCallback = nullptr;
    g->generalStatusCallback = nullptr;
    g->writeBytesCallback = nullptr;
    g->serverTypeCallback = nullptr;
    g->serverNameCallback = nullptr;
    g->streamTypeCallback = nullptr;
    g->bitrateCallback = nullptr;
    g->vuCallback = nullptr;
    g->connectionEventCallback = nullptr;
    g->titleRequestsQueued = false;
    g->titleRequestPending = false;
    clearText(g->titleRequest);

    memset(&g->vorbisInfo, 0, sizeof g->vorbisInfo);

    // Both are in seconds and go to the reconnect schedule: the normal delay between attempts, and
    // the ceiling for the delay while the server refuses the source.
    g->reconnectSecs = 10;
    g->refusalRetryMaxSecs = 300;
    g->logLevel = 1;
    g->lameJointStereo = 1;

    // The locks and the condition must exist before the feed, title-request or reconnect thread
    // touches the record.
    pthread_mutex_init(&g->encoderMutex, nullptr);
    pthread_mutex_init(&g->archiveShownLock, nullptr);
    pthread_mutex_init(&g->titleTextLock, nullptr);
    pthread_mutex_init(&g->titleRequestLock, nullptr);
    pthread_cond_init(&g->titleRequestWake, nullptr);
}

void printConfigFileValues() {}

void restartConnection() {}

// Each setter replaces the single callback in its slot, and null empties it again. The stores take
// no lock, so register callbacks before the threads that report through them start.
void setSourceURLCallback(ravlynGlobals *g, ravlynCallback pCallback) { g->sourceURLCallback = pCallback; }
void setDestURLCallback(ravlynGlobals *g, ravlynCallback pCallback) { g->destURLCallback = pCallback; }
void setServerStatusCallback(ravlynGlobals *g, ravlynCallback pCallback) { g->serverStatusCallback = pCallback; }
void setGeneralStatusCallback(ravlynGlobals *g, ravlynCallback pCallback) { g->generalStatusCallback = pCallback; }
void setWriteBytesCallback(ravlynGlobals *g, ravlynCallback pCallback) { g->writeBytesCallback = pCallback; }
void setServerTypeCallback(ravlynGlobals *g, ravlynCallback pCallback) { g->serverTypeCallback = pCallback; }
void setServerNameCallback(ravlynGlobals *g, ravlynCallback pCallback) { g->serverNameCallback = pCallback; }
void setStreamTypeCallback(ravlynGlobals *g, ravlynCallback pCallback) { g->streamTypeCallback = pCallback; }
void setBitrateCallback(ravlynGlobals *g, ravlynCallback pCallback) { g->bitrateCallback = pCallback; }
void setVUCallback(ravlynGlobals *g, ravlynVUCallback pCallback) { g->vuCallback = pCallback; }
void setConnectionEventCallback(ravlynGlobals *g, ravlynEventCallback pCallback) {
    g->connectionEventCallback = pCallback;
}

// The callback runs on the caller's thread, before this returns. Null text arrives as an empty
// string, so a callback can read it unchecked. It must not write through the pointer, which may be
// a literal, nor keep it: showArchiveFailure, for one, passes a line from its own stack.
void reportStatus(ravlynGlobals *g, ravlynCallback callback, const char *text) {
    if (!callback) return;
    callback(g, (void *)(text ? text : ""));
}

// How the attempt under way ended, for the reconnect schedule: a refusal
// (the TLS check's included) keeps what was said, so a different answer can
// be told from the same one again.
static void noteConnectOutcome(ravlynGlobals *g, int kind, const char *text) {
    // Left unset on purpose: each case either assigns it or returns.
    int outcome;
    switch (kind) {
    case RAVLYN_EVENT_CONNECTING: outcome = RAVLYN_OUTCOME_UNREACHABLE; break;  // until the attempt says more
    case RAVLYN_EVENT_CONNECTED: outcome = RAVLYN_OUTCOME_CONNECTED; break;
    case RAVLYN_EVENT_UNABLE_TO_CONNECT: outcome = RAVLYN_OUTCOME_UNREACHABLE; break;
    case RAVLYN_EVENT_TLS_FAILED: outcome = RAVLYN_OUTCOME_TLS_REFUSED; break;
    case RAVLYN_EVENT_REFUSED: outcome = RAVLYN_OUTCOME_REFUSED; break;
    case RAVLYN_EVENT_ENCODER_FAILED: outcome = RAVLYN_OUTCOME_NO_RETRY; break;
    // Other events, a lost connection among them, say nothing about how an attempt ended, so the
    // last outcome and its text stay for ravlynScheduleStart to read after the drop.
    default: return;
    }
    // The text is stored before the outcome, so a thread that sees the new outcome finds the
    // matching text. An outcome that is no refusal empties it, and a refusal without text stores
    // an empty string.
    textCopy(g->connectRefusal, ravlynOutcomeIsRefusal(outcome) && text ? text : "");
    g->connectOutcome = outcome;
}

// The outcome is noted before either callback runs, so a thread woken from a callback already
// finds it. The verdict is not interpreted here, only passed on in the event.
void reportConnectionEvent(ravlynGlobals *g, int kind, int verdict, const char *text) {
    noteConnectOutcome(g, kind, text);
    if (kind == RAVLYN_EVENT_CONNECTED || kind == RAVLYN_EVENT_DISCONNECTING) ravlynLogLinesAfresh(g);
    if (g->connectionEventCallback) {
        // The event lives on this stack and borrows the text, so a callback must copy what it
        // wants to keep after returning.
        ravlynConnectionEvent event = {kind, verdict, text ? text : ""};
        g->connectionEventCallback(g, &event);
    }
    reportStatus(g, g->serverStatusCallback, text);
}

int getReconnectFlag(ravlynGlobals *g) { return g->reconnectFlag; }
int getReconnectSecs(ravlynGlobals *g) { return g->reconnectSecs; }
// For a WAV archive this is the count of PCM bytes in the current file, header excluded. It
// returns to 0 when a file is opened or finished, so it is no total for the connection.
long getWritten(ravlynGlobals *g) { return (long)g->written; }
// The WAV header sizes and the roll-over to a new file are both worked out from this value, so
// changing it while a WAV file is open alters both.
void setWritten(ravlynGlobals *g, long written) { g->written = written; }
void setAutoConnect(ravlynGlobals *g, int flag) { g->autoConnect = flag; }
// Null while no archive is open. The archive code owns the file and may close it at a split or
// roll-over, so don't close it or hold on to the pointer. Its stdio error flag marks an archive
// that has ended, so clearerr would let writes resume.
FILE *getSaveFileP(ravlynGlobals *g) { return g->saveFile; }
int getLiveRecordingSetFlag(ravlynGlobals *g) { return g->liveRecordingSetFlag; }
bool getLiveRecordingFlag(ravlynGlobals *g) { return g->liveRecordingFlag; }
void setLiveRecordingFlag(ravlynGlobals *g, bool flag) { g->liveRecordingFlag = flag; }
int getLiveInSamplerate(ravlynGlobals *g) { return g->liveInSamplerate; }
void setLiveInSamplerate(ravlynGlobals *g, int rate) { g->liveInSamplerate = rate; }
int getOggFlag(ravlynGlobals *g) { return g->oggFlag; }
char *getServerDesc(ravlynGlobals *g) { return g->serverDescription; }
char *getSourceURL(ravlynGlobals *g) { return g->sourceURL; }
void setSourceURL(ravlynGlobals *g, const char *url) { textCopy(g->sourceURL, url); }
// A snapshot of an atomic: the connection may end right after the read.
int getIsConnected(ravlynGlobals *g) { return g->isConnected; }
int getCurrentSamplerate(ravlynGlobals *g) { return g->currentSamplerate; }
int getCurrentBitrate(ravlynGlobals *g) { return g->currentBitrate; }
int getCurrentChannels(ravlynGlobals *g) { return g->currentChannels; }
long getVUShow(ravlynGlobals *g) { return g->vuShow; }
// The window and VU values are passed as long but kept as int, so a value outside the int range
// does not survive the round trip.
void setVUShow(ravlynGlobals *g, long value) { g->vuShow = (int)value; }
long getLastXWindow(ravlynGlobals *g) { return g->lastX; }
void setLastXWindow(ravlynGlobals *g, long value) { g->lastX = (int)value; }
long getLastYWindow(ravlynGlobals *g) { return g->lastY; }
void setLastYWindow(ravlynGlobals *g, long value) { g->lastY = (int)value; }
long getLastDummyXWindow(ravlynGlobals *g) { return g->lastDummyX; }
void setLastDummyXWindow(ravlynGlobals *g, long value) { g->lastDummyX = (int)value; }
long getLastDummyYWindow(ravlynGlobals *g) { return g->lastDummyY; }
void setLastDummyYWindow(ravlynGlobals *g, long value) { g->lastDummyY = (int)value; }
int getSaveAsWAV(ravlynGlobals *g) { return g->saveAsWAV; }
// Set this before the archive is opened, because finishing the file reads it again. Turned on
// while an encoded archive is open and written is 0, it would make the file count as empty and be
// removed.
void setSaveAsWAV(ravlynGlobals *g, int flag) { g->saveAsWAV = flag; }
char *getCurrentRecordingName(ravlynGlobals *g) { return g->currentRecordingName; }
void setCurrentRecordingName(ravlynGlobals *g, const char *name) { textCopy(g->currentRecordingName, name); }
int getFrontEndType(ravlynGlobals *g) { return g->frontEndType; }
void setFrontEndType(ravlynGlobals *g, int type) { g->frontEndType = type; }
int getReconnectTrigger(ravlynGlobals *g) { return g->reconnectTrigger; }
void setReconnectTrigger(ravlynGlobals *g, int trigger) { g->reconnectTrigger = trigger; }
char *getLockedMetadata(ravlynGlobals *g) { return g->lockedMetadata; }
int getLockedMetadataFlag(ravlynGlobals *g) { return g->lockedMetadataFlag; }
void setLockedMetadataFlag(ravlynGlobals *g, int flag) { g->lockedMetadataFlag = flag; }
// Archive paths are built as this text, a slash and the file name; its setter, setSaveDirectory,
// sits with the archive code.
char *getSaveDirectory(ravlynGlobals *g) { return g->saveDirectory; }
int getSaveDirectoryFlag(ravlynGlobals *g) { return g->saveDirectoryFlag; }
void setSaveDirectoryFlag(ravlynGlobals *g, int flag) { g->saveDirectoryFlag = flag; }
char *getgLogFile(ravlynGlobals *g) { return g->logFile; }
void setgLogFile(ravlynGlobals *g, const char *logFile) { textCopy(g->logFile, logFile); }
char *getConfigFileName(ravlynGlobals *g) { return g->configFileName; }
void setConfigFileName(ravlynGlobals *g, const char *name) { textCopy(g->configFileName, name); }
void setForceStop(ravlynGlobals *g, int flag) { g->forceStop = flag; }
char *getCurrentlyPlaying(ravlynGlobals *g) { return g->currentlyPlaying; }
char *getWindowsRecordingDevice(ravlynGlobals *g) { return g->windowsRecDevice; }
void setWindowsRecordingDevice(ravlynGlobals *g, const char *device) { textCopy(g->windowsRecDevice, device); }
int getLAMEJointStereoFlag(ravlynGlobals *g) { return g->lameJointStereo; }
void setLAMEJointStereoFlag(ravlynGlobals *g, int flag) { g->lameJointStereo = flag; }
void setOggEncoderText(ravlynGlobals *g, const char *text) { textCopy(g->oggEncoderText, text); }
void setSourceDescription(ravlynGlobals *g, const char *text) { textCopy(g->sourceDescription, text); }
