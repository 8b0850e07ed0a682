// The front end's worker threads: the encoder feed, the title file poller,
// the title-request thread and the reconnect thread, plus the throughput
// report the library calls back.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base/clock.h"
#include "frontend.h"

static void interleave(const float *left, const float *right, float *block, int frames) {
    for (int j = 0; j < frames; j++) {
        block[2 * j] = left[j];
        block[2 * j + 1] = right[j];
    }
}

// Hands a title the poller left to the library. The title is copied out under
// the lock, so a title written meanwhile is kept for the next block.
static void handOverTitle(ravlynFrontEnd *fe, char *title) {
    if (!fe->changeMetadata.load()) return;
    pthread_mutex_lock(&fe->titleLock);
    textCopy(title, RAVLYN_TITLE_SIZE, fe->currentTitle);
    fe->changeMetadata = 0;
    pthread_mutex_unlock(&fe->titleLock);

    setCurrentSongTitleURL(&fe->g, title);
    serviceNoteTitle(fe, title);
    if (fe->serverFlag) {
        // A title over 1002 bytes is cut in this line only, at a whole
        // character; its control bytes are shown as "?".
        char line[RAVLYN_TITLE_SIZE + 32];
        textFormat(line, sizeof line, "Changing metadata to %s", title);
        ravlynCutUtf8(line, 1023);
        char shown[sizeof line];
        ravlynConsoleText(shown, sizeof shown, line);
        consoleFormat("SERVER: %s", shown);
    }
}

// Encoder feed thread: all encoding and sending happen here. It holds
// ravlyn_thread_lock except while it waits, so the shutdown can stop it
// between two blocks by taking the lock.
struct BlockBuffers {
    float *left, *right, *block;
};

static void allocateBlockBuffers(BlockBuffers *b) {
    b->left = (float *)calloc(RAVLYN_BLOCK_FRAMES, sizeof(float));
    b->right = (float *)calloc(RAVLYN_BLOCK_FRAMES, sizeof(float));
    b->block = (float *)calloc(2 * RAVLYN_BLOCK_FRAMES, sizeof(float));
    if (!b->left || !b->right || !b->block) {
        consoleErrorLine("cannot allocate the audio buffers");
        consoleExit(1);
    }
}

// One captured block out of the ring buffers, to the library and to the
// health reports. Holds ravlyn_thread_lock.
static void takeBlock(ravlynFrontEnd *fe, BlockBuffers *b, int frames) {
    size_t bytes = (size_t)frames * sizeof(float);
    ringRead(fe->rb[0], (char *)b->left, bytes);
    if (fe->currentChannels == 2) {
        ringRead(fe->rb[1], (char *)b->right, bytes);
        interleave(b->left, b->right, b->block, frames);
    } else {
        memcpy(b->block, b->left, bytes);
    }
    handle_output(&fe->g, b->block, frames, fe->currentChannels, fe->currentSamplerate);
    serviceTakeBlock(fe, b->block, frames, fe->currentChannels, fe->currentSamplerate);
}

void *ravlyn_thread(void *arg) {
    ravlynFrontEnd *fe = (ravlynFrontEnd *)arg;
    BlockBuffers buffers;
    allocateBlockBuffers(&buffers);
    char *title = (char *)calloc(RAVLYN_TITLE_SIZE, 1);
    if (!title) {
        consoleErrorLine("cannot allocate the audio buffers");
        consoleExit(1);
    }

    pthread_mutex_lock(&fe->ravlyn_thread_lock);
    fe->status = 0;
    for (;;) {
        while (!blockReady(fe)) pthread_cond_wait(&fe->data_ready, &fe->ravlyn_thread_lock);
        takeBlock(fe, &buffers, blockFrames(fe));
        handOverTitle(fe, title);
    }
    return nullptr;
}

void drainCapturedAudio(ravlynFrontEnd *fe) {
    int frames = blockFrames(fe);
    size_t blocks = (size_t)-1;
    for (int i = 0; i < fe->currentChannels; i++) {
        size_t held = jack_ringbuffer_read_space(fe->rb[i]) / ((size_t)frames * sizeof(float));
        if (held < blocks) blocks = held;
    }
    if (blocks == 0 || blocks == (size_t)-1) return;
    BlockBuffers buffers;
    allocateBlockBuffers(&buffers);
    for (size_t n = 0; n < blocks; n++) takeBlock(fe, &buffers, frames);
    free(buffers.left);
    free(buffers.right);
    free(buffers.block);
}

// Title-request thread: sends the title requests to the server's admin
// interface, so their connects and sends never hold the feed thread.
void *ravlyn_title_request_thread(void *arg) {
    ravlynServeTitleRequests(&static_cast<ravlynFrontEnd *>(arg)->g);
    return nullptr;
}

// The rate of a window of whole clock seconds is taken once it spans at
// least `seconds`, and the next window starts afresh: kbit/s when the window
// closed with these bytes, else -1.
static long addToRateWindow(ravlynRateWindow *w, long count, time_t now, int seconds) {
    if (w->startTime == 0) {
        w->startTime = now;
        w->bytes = count;
        return -1;
    }
    w->bytes += count;
    long elapsed = (long)(now - w->startTime);
    if (elapsed < seconds) return -1;
    w->startTime = 0;
    return (long)(w->bytes / elapsed / 125);
}

// The library calls this after every send, on the feed thread or on the
// thread that connects; the window state is kept under its own lock.
void writeBytesCallback(void *record, void *payload) {
    ravlynFrontEnd *fe = ravlynFrontEndOf(record);
    ravlynRateWindow &console = fe->consoleRate;
    ravlynRateWindow &status = fe->statusRate;  // for STATUS= and the status file, whatever the console shows

    long count = ravlynBytesFromPayload(payload);
    time_t now = time(nullptr);
    pthread_mutex_lock(&fe->rateLock);
    if (!fe->g.isConnected.load()) {
        // A login's handshake is no stream: while every login is refused no
        // rate line may appear, and the first window starts on the air.
        console.startTime = 0;
        status.startTime = 0;
        pthread_mutex_unlock(&fe->rateLock);
        return;
    }
    long statusRate = addToRateWindow(&status, count, now, 3);
    long rate = fe->outputFlag ? addToRateWindow(&console, count, now, fe->outputSeconds) : -1;
    pthread_mutex_unlock(&fe->rateLock);
    if (statusRate >= 0) fe->streamKbps = statusRate;

    if (rate < 0) return;
    char line[64];
    textFormat(line, sizeof line, "%ld Kbps", rate);
    consoleFormat("OUTPUT: %s", line);
}

// First line of the title file, at most 1022 bytes, without its line end and
// never ending inside a UTF-8 character: one byte more is read so the cut can
// see whether it falls inside one. 0 when the file could not be read.
static int readFirstLine(FILE *file, char *line, size_t size) {
    memset(line, 0, size);
    if (!fgets(line, (int)size, file)) {
        line[0] = '\0';
        if (ferror(file)) return 0;
    }
    char *end = strstr(line, "\r\n");
    if (end) *end = '\0';
    end = strchr(line, '\n');
    if (end) *end = '\0';
    ravlynCutUtf8(line, size - 2);
    return 1;
}

static void offerTitle(ravlynFrontEnd *fe, const char *line) {
    pthread_mutex_lock(&fe->titleLock);
    if (strcmp(line, fe->oldcurrentTitle) != 0) {
        textCopy(fe->currentTitle, line);
        textCopy(fe->oldcurrentTitle, line);
        fe->changeMetadata = 1;
    }
    pthread_mutex_unlock(&fe->titleLock);
}

void presetTitleFromFile(ravlynFrontEnd *fe) {
    if (fe->g.externalFile[0] == '\0') return;
    FILE *file = nullptr;
    if (ravlynOpenRegularFile(fe->g.externalFile, &file) != 1) return;
    char line[RAVLYN_TITLE_SIZE];
    // The poller still hands it over once connected, with its console line;
    // the library then finds it current already.
    if (readFirstLine(file, line, sizeof line)) setCurrentSongTitle(&fe->g, line);
    fclose(file);
}

// The console and the log hear once when the title file cannot be read, and
// once when it can again; the last title stays on air meanwhile.
static void watchTitleFile(ravlynFrontEnd *fe, ravlynTitleFileWatch *watch, int opened, int error) {
    char line[1024];
    if (!ravlynTitleFileStep(watch, fe->g.externalFile, opened, error, line, sizeof line)) return;
    consoleLine(line);
    LogMessage(&fe->g, opened == 1 ? LOG_INFO : LOG_ERROR, "ravlyn", __LINE__, "%s", line);
}

// Title poller: reads the title file afresh once a second, so the file may be
// replaced at any time. Ends at once when no file is configured. Only a
// regular file is read: a FIFO would block the poller for good and a
// directory or device holds no title; both count as unreadable.
void *ravlyn_metadata_thread(void *arg) {
    ravlynFrontEnd *fe = (ravlynFrontEnd *)arg;
    static char line[RAVLYN_TITLE_SIZE];
    ravlynTitleFileWatch watch = {0};
    while (fe->g.externalFile[0] != '\0') {
        FILE *file = nullptr;
        int opened = ravlynOpenRegularFile(fe->g.externalFile, &file);
        watchTitleFile(fe, &watch, opened, errno);
        if (opened != 1) {
            sleep(1);
            continue;
        }
        // Also while off the air: the next connection's stream (and the
        // archive's) starts with the title current then, not the one before.
        if (readFirstLine(file, line, sizeof line)) offerTitle(fe, line);
        fclose(file);
        sleep(1);
    }
    return nullptr;
}

// The reconnect thread's wait (reconnectWaitLock, reconnectWake): until the
// next thing it has to do, at most a second (off the air its passes are the
// watchdog's sign of life), cut short by a stop. While nothing is scheduled
// and a stream runs it waits until the connection ends (a drop or a
// disconnect wakes it); off the air with nothing scheduled it looks this often
// (the schedule counts from the drop's own time, so this only delays the
// first countdown line).
static const long long kIdleLookMillis = 100;
// What a pass returns when nothing is scheduled.
static const long long kIdle = -1;
static const long long kLongestWaitMillis = 1000;

void wakeReconnectThread(ravlynFrontEnd *fe) {
    pthread_mutex_lock(&fe->reconnectWaitLock);
    pthread_cond_broadcast(&fe->reconnectWake);
    pthread_mutex_unlock(&fe->reconnectWaitLock);
}

void reconnectSourceEvent(ravlynFrontEnd *fe, int kind) {
    if (kind == RAVLYN_EVENT_CONNECTION_LOST || kind == RAVLYN_EVENT_DISCONNECTING || kind == RAVLYN_EVENT_DISCONNECTED)
        wakeReconnectThread(fe);
}

// The flags are set before the wake that follows them, and read here under
// the wait's lock, so a drop between the pass and this wait is not missed.
static int idleWhileStreaming(ravlynFrontEnd *fe) {
    return !fe->stopping.load() && !fe->g.reconnectPending.load() && fe->g.isConnected.load();
}

static void waitWhileIdle(ravlynFrontEnd *fe) {
    pthread_mutex_lock(&fe->reconnectWaitLock);
    if (idleWhileStreaming(fe)) {
        while (idleWhileStreaming(fe)) pthread_cond_wait(&fe->reconnectWake, &fe->reconnectWaitLock);
    } else if (!fe->stopping.load() && !fe->g.reconnectPending.load()) {
        struct timespec until = monotonicTimespec(monotonicMilliseconds() + kIdleLookMillis);
        pthread_cond_timedwait(&fe->reconnectWake, &fe->reconnectWaitLock, &until);
    }
    pthread_mutex_unlock(&fe->reconnectWaitLock);
}

static void waitUntilMillis(ravlynFrontEnd *fe, long long wakeAt) {
    long long now = monotonicMilliseconds();
    if (wakeAt > now + kLongestWaitMillis) wakeAt = now + kLongestWaitMillis;
    if (wakeAt <= now) return;
    struct timespec until = monotonicTimespec(wakeAt);
    pthread_mutex_lock(&fe->reconnectWaitLock);
    if (!fe->stopping.load()) pthread_cond_timedwait(&fe->reconnectWake, &fe->reconnectWaitLock, &until);
    pthread_mutex_unlock(&fe->reconnectWaitLock);
}

static void attemptReconnect(ravlynFrontEnd *fe, ravlynReconnectSchedule *schedule) {
    connectToServer(&fe->g);
    ravlynScheduleAfterAttempt(schedule, monotonicMilliseconds(), fe->g.connectOutcome.load(), fe->g.connectRefusal,
                               getReconnectSecs(&fe->g), fe->g.refusalRetryMaxSecs);
    // The poller then finds the file's title new and hands it over again.
    pthread_mutex_lock(&fe->titleLock);
    memset(fe->oldcurrentTitle, 0, sizeof fe->oldcurrentTitle);
    pthread_mutex_unlock(&fe->titleLock);
}

// One pass of the reconnect thread, under connectLock so it never overlaps
// the first connection or the shutdown: says a countdown line or makes the
// attempt that is due. Returns when to look again.
static long long reconnectPass(ravlynFrontEnd *fe, ravlynReconnectSchedule *schedule) {
    long long now = monotonicMilliseconds();
    if (fe->stopping.load() || !fe->g.reconnectPending.load()) {
        schedule->active = 0;
        return kIdle;
    }
    if (!schedule->active)
        ravlynScheduleStart(schedule, fe->g.disconnectMillis.load(), fe->g.connectOutcome.load(), fe->g.connectRefusal,
                            getReconnectSecs(&fe->g), fe->g.refusalRetryMaxSecs);
    int secondsLeft = 0;
    long long wakeAt = now;
    switch (ravlynReconnectStep(schedule, now, &secondsLeft, &wakeAt)) {
    case RAVLYN_RECONNECT_COUNTDOWN:
        if (fe->serverFlag) {
            char line[64];
            textFormat(line, sizeof line, "Connecting in %d seconds", secondsLeft);
            consoleFormat("SERVER: %s", line);
        }
        return now;
    case RAVLYN_RECONNECT_CONNECT: attemptReconnect(fe, schedule); return now;
    case RAVLYN_RECONNECT_WAIT: return wakeAt;
    default: return now + kIdleLookMillis;
    }
}

// Reconnect thread: after a drop, counts the delay down once a second and
// tries to connect when it has passed (to the tenth of a second); then as the
// schedule says: about once a second while the server is away, less and less
// often while it refuses the source.
void *ravlyn_reconnect_thread(void *arg) {
    ravlynFrontEnd *fe = (ravlynFrontEnd *)arg;
    ravlynReconnectSchedule schedule{};
    for (;;) {
        pthread_mutex_lock(&fe->connectLock);
        long long wakeAt = reconnectPass(fe, &schedule);
        pthread_mutex_unlock(&fe->connectLock);
        fe->reconnectPasses++;
        if (wakeAt == kIdle)
            waitWhileIdle(fe);
        else
            waitUntilMillis(fe, wakeAt);
    }
    return nullptr;
}

// The wait's clock is the monotonic one the schedule counts in.
void initReconnectWake(ravlynFrontEnd *fe) {
    monotonicConditionInit(&fe->reconnectWake);
}
