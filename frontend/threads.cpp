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

std::atomic<int> changeMetadata{0};
char currentTitle[RAVLYN_TITLE_SIZE];
char oldcurrentTitle[RAVLYN_TITLE_SIZE];
pthread_mutex_t titleLock = PTHREAD_MUTEX_INITIALIZER;

// A block is taken only when every channel holds one, so a channel that
// lost a period can never be read short and slip against the other.
static int blockReady(const _thread_info *info) {
    if (!info->captureEnabled.load()) return 0;
    for (int i = 0; i < currentChannels; i++) {
        if (jack_ringbuffer_read_space(rb[i]) < (size_t)RAVLYN_BLOCK_BYTES) return 0;
    }
    return 1;
}

static void interleave(const float *left, const float *right, float *block) {
    for (int j = 0; j < RAVLYN_BLOCK_FRAMES; j++) {
        block[2 * j] = left[j];
        block[2 * j + 1] = right[j];
    }
}

// Hands a title the poller left to the library. The title is copied out under
// the lock, so a title written meanwhile is kept for the next block.
static void handOverTitle(char *title) {
    if (!changeMetadata.load()) return;
    pthread_mutex_lock(&titleLock);
    textCopy(title, RAVLYN_TITLE_SIZE, currentTitle);
    changeMetadata = 0;
    pthread_mutex_unlock(&titleLock);

    setCurrentSongTitleURL(&g, title);
    serviceNoteTitle(title);
    if (serverFlag) {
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
void *ravlyn_thread(void *arg) {
    _thread_info *info = (_thread_info *)arg;
    float *left = (float *)calloc(RAVLYN_BLOCK_FRAMES, sizeof(float));
    float *right = (float *)calloc(RAVLYN_BLOCK_FRAMES, sizeof(float));
    float *block = (float *)calloc(2 * RAVLYN_BLOCK_FRAMES, sizeof(float));
    char *title = (char *)calloc(RAVLYN_TITLE_SIZE, 1);
    if (!left || !right || !block || !title) {
        consoleErrorLine("cannot allocate the audio buffers");
        consoleExit(1);
    }

    pthread_mutex_lock(&ravlyn_thread_lock);
    info->status = 0;
    for (;;) {
        while (!blockReady(info)) pthread_cond_wait(&data_ready, &ravlyn_thread_lock);

        ringRead(rb[0], (char *)left, RAVLYN_BLOCK_BYTES);
        if (currentChannels == 2) {
            ringRead(rb[1], (char *)right, RAVLYN_BLOCK_BYTES);
            interleave(left, right, block);
        } else {
            memcpy(block, left, RAVLYN_BLOCK_BYTES);
        }
        handle_output(&g, block, RAVLYN_BLOCK_FRAMES, currentChannels, currentSamplerate);
        serviceTakeBlock(block, RAVLYN_BLOCK_FRAMES, currentChannels, currentSamplerate);
        handOverTitle(title);
    }
    return nullptr;
}

// Title-request thread: sends the title requests to the server's admin
// interface, so their connects and sends never hold the feed thread.
void *ravlyn_title_request_thread(void *) {
    ravlynServeTitleRequests(&g);
    return nullptr;
}

// Bytes sent over a window of whole clock seconds; the rate is taken once the
// window spans at least `seconds`, and the next window starts afresh.
struct RateWindow {
    time_t startTime;
    int64_t bytes;
};

// kbit/s when the window closed with these bytes, else -1.
static long addToRateWindow(RateWindow *w, long count, time_t now, int seconds) {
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
void writeBytesCallback(void *, void *payload) {
    static pthread_mutex_t rateLock = PTHREAD_MUTEX_INITIALIZER;
    static RateWindow console = {0, 0};
    static RateWindow status = {0, 0};  // for STATUS= and the status file, whatever the console shows

    long count = ravlynBytesFromPayload(payload);
    time_t now = time(nullptr);
    pthread_mutex_lock(&rateLock);
    if (!g.isConnected.load()) {
        // A login's handshake is no stream: while every login is refused no
        // rate line may appear, and the first window starts on the air.
        console.startTime = 0;
        status.startTime = 0;
        pthread_mutex_unlock(&rateLock);
        return;
    }
    long statusRate = addToRateWindow(&status, count, now, 3);
    long rate = outputFlag ? addToRateWindow(&console, count, now, outputSeconds) : -1;
    pthread_mutex_unlock(&rateLock);
    if (statusRate >= 0) streamKbps = statusRate;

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

static void offerTitle(const char *line) {
    pthread_mutex_lock(&titleLock);
    if (strcmp(line, oldcurrentTitle) != 0) {
        textCopy(currentTitle, line);
        textCopy(oldcurrentTitle, line);
        changeMetadata = 1;
    }
    pthread_mutex_unlock(&titleLock);
}

void presetTitleFromFile() {
    if (g.externalFile[0] == '\0') return;
    FILE *file = nullptr;
    if (ravlynOpenRegularFile(g.externalFile, &file) != 1) return;
    char line[RAVLYN_TITLE_SIZE];
    // The poller still hands it over once connected, with its console line;
    // the library then finds it current already.
    if (readFirstLine(file, line, sizeof line)) setCurrentSongTitle(&g, line);
    fclose(file);
}

// The console and the log hear once when the title file cannot be read, and
// once when it can again; the last title stays on air meanwhile.
static void watchTitleFile(ravlynTitleFileWatch *watch, int opened, int error) {
    char line[1024];
    if (!ravlynTitleFileStep(watch, g.externalFile, opened, error, line, sizeof line)) return;
    consoleLine(line);
    LogMessage(&g, opened == 1 ? LOG_INFO : LOG_ERROR, "ravlyn", __LINE__, "%s", line);
}

// Title poller: reads the title file afresh once a second, so the file may be
// replaced at any time. Ends at once when no file is configured. Only a
// regular file is read: a FIFO would block the poller for good and a
// directory or device holds no title; both count as unreadable.
void *ravlyn_metadata_thread(void *) {
    static char line[RAVLYN_TITLE_SIZE];
    ravlynTitleFileWatch watch = {0};
    while (g.externalFile[0] != '\0') {
        FILE *file = nullptr;
        int opened = ravlynOpenRegularFile(g.externalFile, &file);
        watchTitleFile(&watch, opened, errno);
        if (opened != 1) {
            sleep(1);
            continue;
        }
        // Also while off the air: the next connection's stream (and the
        // archive's) starts with the title current then, not the one before.
        if (readFirstLine(file, line, sizeof line)) offerTitle(line);
        fclose(file);
        sleep(1);
    }
    return nullptr;
}

// The reconnect thread's wait: until the next thing it has to do, at most a
// second (its passes are the watchdog's sign of life), cut short by a stop.
static pthread_mutex_t reconnectWaitLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t reconnectWake;
// While nothing is scheduled, how often the thread looks for a drop; the
// schedule counts from the drop's own time, so this only delays the first
// countdown line.
static const long long kIdleLookMillis = 100;
static const long long kLongestWaitMillis = 1000;

void wakeReconnectThread() {
    pthread_mutex_lock(&reconnectWaitLock);
    pthread_cond_broadcast(&reconnectWake);
    pthread_mutex_unlock(&reconnectWaitLock);
}

static void waitUntilMillis(long long wakeAt) {
    long long now = monotonicMilliseconds();
    if (wakeAt > now + kLongestWaitMillis) wakeAt = now + kLongestWaitMillis;
    if (wakeAt <= now) return;
    struct timespec until;
    until.tv_sec = (time_t)(wakeAt / 1000);
    until.tv_nsec = (long)(wakeAt % 1000) * 1000000;
    pthread_mutex_lock(&reconnectWaitLock);
    if (!stopping.load()) pthread_cond_timedwait(&reconnectWake, &reconnectWaitLock, &until);
    pthread_mutex_unlock(&reconnectWaitLock);
}

static void attemptReconnect(ravlynReconnectSchedule *schedule) {
    connectToServer(&g);
    ravlynScheduleAfterAttempt(schedule, monotonicMilliseconds(), g.connectOutcome.load(), g.connectRefusal,
                               getReconnectSecs(&g), g.refusalRetryMaxSecs);
    // The poller then finds the file's title new and hands it over again.
    pthread_mutex_lock(&titleLock);
    memset(oldcurrentTitle, 0, sizeof oldcurrentTitle);
    pthread_mutex_unlock(&titleLock);
}

// One pass of the reconnect thread, under connectLock so it never overlaps
// the first connection or the shutdown: says a countdown line or makes the
// attempt that is due. Returns when to look again.
static long long reconnectPass(ravlynReconnectSchedule *schedule) {
    long long now = monotonicMilliseconds();
    if (stopping.load() || !g.reconnectPending.load()) {
        schedule->active = 0;
        return now + kIdleLookMillis;
    }
    if (!schedule->active)
        ravlynScheduleStart(schedule, g.disconnectMillis.load(), g.connectOutcome.load(), g.connectRefusal,
                            getReconnectSecs(&g), g.refusalRetryMaxSecs);
    int secondsLeft = 0;
    long long wakeAt = now;
    switch (ravlynReconnectStep(schedule, now, &secondsLeft, &wakeAt)) {
    case RAVLYN_RECONNECT_COUNTDOWN:
        if (serverFlag) {
            char line[64];
            textFormat(line, sizeof line, "Connecting in %d seconds", secondsLeft);
            consoleFormat("SERVER: %s", line);
        }
        return now;
    case RAVLYN_RECONNECT_CONNECT: attemptReconnect(schedule); return now;
    case RAVLYN_RECONNECT_WAIT: return wakeAt;
    default: return now + kIdleLookMillis;
    }
}

// Reconnect thread: after a drop, counts the delay down once a second and
// tries to connect when it has passed (to the tenth of a second); then as the
// schedule says: about once a second while the server is away, less and less
// often while it refuses the source.
void *ravlyn_reconnect_thread(void *) {
    static ravlynReconnectSchedule schedule;
    for (;;) {
        pthread_mutex_lock(&connectLock);
        long long wakeAt = reconnectPass(&schedule);
        pthread_mutex_unlock(&connectLock);
        reconnectPasses++;
        waitUntilMillis(wakeAt);
    }
    return nullptr;
}

// The wait's clock is the monotonic one the schedule counts in.
void initReconnectWake() {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&reconnectWake, &attributes);
    pthread_condattr_destroy(&attributes);
}
