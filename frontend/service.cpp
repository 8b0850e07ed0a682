// Running unattended: the service manager's notify protocol (when built with
// libsystemd), the status file, and the dead-air and level lines.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#ifdef RAVLYN_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "base/clock.h"
#include "frontend.h"

std::atomic<uint64_t> feedBlocks{0};
std::atomic<uint64_t> reconnectPasses{0};
std::atomic<long> streamKbps{0};

// How often the status file is rewritten.
static const int kStatusFileSeconds = 5;

// What the health thread reports but other threads learn. Guarded by
// healthLock; the feed thread holds it only to copy a few fields.
struct Health {
    char title[RAVLYN_TITLE_SIZE];
    char lastError[256];
    long connections;
    long connectedAt;  // monotonic seconds of the current connection, 0 when none
    ravlynLevelMeter recent;  // the last whole second of captured audio
    int silent;
    long silentSince;  // monotonic seconds
};
static pthread_mutex_t healthLock = PTHREAD_MUTEX_INITIALIZER;
static Health health;
static long startedAt;

static long monotonicSeconds() { return (long)(monotonicMilliseconds() / 1000); }

// ---------------------------------------------------------------------------
// The notify protocol. sd_notify waits once the service manager's datagram
// queue is full, so the datagram is sent here without waiting: a manager that
// does not read loses messages, never holds a thread.

#ifdef RAVLYN_HAVE_SYSTEMD
// Tries and pause of the messages a manager must not miss (READY=1 and
// STOPPING=1): at most a fifth of a second, and the caller holds no lock.
static const int kNotifyTries = 10;
static const long kNotifyRetryNanos = 20 * 1000 * 1000;

struct NotifyTarget {
    struct sockaddr_un address;
    socklen_t length;  // 0: no service manager to tell
};
static NotifyTarget notifyTarget;
static pthread_once_t notifyTargetOnce = PTHREAD_ONCE_INIT;

// NOTIFY_SOCKET is a path, or after "@" a name in the abstract namespace;
// anything else (too long, another address family) means no manager.
static void readNotifyTarget() {
    const char *name = getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@')) return;
    size_t length = strlen(name);
    if (length < 2 || length >= sizeof notifyTarget.address.sun_path) return;
    notifyTarget.address.sun_family = AF_UNIX;
    memcpy(notifyTarget.address.sun_path, name, length);
    if (name[0] == '@') notifyTarget.address.sun_path[0] = '\0';
    notifyTarget.length = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length + (name[0] == '/'));
}

// 1 when the datagram went out, 0 when it was dropped or there is no manager.
static int sendNotification(const char *text) {
    pthread_once(&notifyTargetOnce, readNotifyTarget);
    if (notifyTarget.length == 0) return 0;
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return 0;
    ssize_t sent = sendto(fd, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL,
                          (const struct sockaddr *)&notifyTarget.address, notifyTarget.length);
    close(fd);
    return sent == (ssize_t)strlen(text);
}

static int mustArrive(const char *text) { return strcmp(text, "READY=1") == 0 || strcmp(text, "STOPPING=1") == 0; }
#endif

int serviceNotify(const char *text) {
#ifdef RAVLYN_HAVE_SYSTEMD
    int tries = mustArrive(text) ? kNotifyTries : 1;
    for (int i = 0; i < tries; i++) {
        if (sendNotification(text)) return 1;
        if (notifyTarget.length == 0) return 0;
        struct timespec pause = {0, kNotifyRetryNanos};
        if (i + 1 < tries) nanosleep(&pause, nullptr);
    }
    return 0;
#else
    (void)text;
    return 0;
#endif
}

// Watchdog interval the service manager asked for, 0 when none.
static uint64_t watchdogMicroseconds() {
#ifdef RAVLYN_HAVE_SYSTEMD
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0) return usec;
#endif
    return 0;
}

// ---------------------------------------------------------------------------
// Events from the other threads

// A connection that did not come about or was lost; its status text becomes
// the last error.
static bool isFailure(const ravlynConnectionEvent *event) {
    switch (event->kind) {
    case RAVLYN_EVENT_UNABLE_TO_CONNECT:
    case RAVLYN_EVENT_TLS_FAILED:
    case RAVLYN_EVENT_ENCODER_FAILED:
    case RAVLYN_EVENT_CONNECTION_LOST: return true;
    case RAVLYN_EVENT_REFUSED: return event->verdict == RAVLYN_REFUSED_PASSWORD;
    default: return false;
    }
}

void serviceNoteConnectionEvent(const ravlynConnectionEvent *event) {
    long now = monotonicSeconds();
    pthread_mutex_lock(&healthLock);
    if (event->kind == RAVLYN_EVENT_CONNECTED) {
        health.connections++;
        health.connectedAt = now;
    } else if (event->kind == RAVLYN_EVENT_DISCONNECTING) {
        health.connectedAt = 0;
    }
    if (isFailure(event)) textCopy(health.lastError, event->text);
    pthread_mutex_unlock(&healthLock);
}

void serviceNoteTitle(const char *title) {
    pthread_mutex_lock(&healthLock);
    textCopy(health.title, title);
    pthread_mutex_unlock(&healthLock);
}

// Feed thread state of the level lines and the dead-air detector.
struct FeedLevels {
    ravlynLevelMeter report;  // since the last LEVEL line
    ravlynLevelMeter second;  // since the last whole second
    ravlynSilenceDetector silence;
    int initialised;
};
static FeedLevels feedLevels;

static void reportSilence(int event, const ravlynSilenceDetector *d) {
    char line[128];
    if (event == RAVLYN_SILENCE_BEGAN)
        textFormat(line, sizeof line, "no audio above %d dBFS for %d s", g.silenceThreshold, g.silenceSeconds);
    else
        textFormat(line, sizeof line, "audio above %d dBFS again after %ld s", g.silenceThreshold,
                   (long)d->lastQuietSeconds);
    consoleFormat("SILENCE: %s", line);
    LogMessage(&g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "SILENCE: %s", line);
}

static void takeSilenceStep(const ravlynLevelMeter *block, double seconds) {
    int event = ravlynSilenceStep(&feedLevels.silence, block, seconds);
    if (event == RAVLYN_SILENCE_NONE) return;
    reportSilence(event, &feedLevels.silence);
    pthread_mutex_lock(&healthLock);
    health.silent = event == RAVLYN_SILENCE_BEGAN;
    health.silentSince = monotonicSeconds() - (long)feedLevels.silence.quietSeconds;
    pthread_mutex_unlock(&healthLock);
}

static void takeLevelReport(int rate) {
    if (g.levelReportSeconds <= 0 || feedLevels.report.frames < (long)g.levelReportSeconds * rate) return;
    char line[160];
    ravlynFormatLevels(&feedLevels.report, line, sizeof line);
    consoleFormat("LEVEL: %s", line);
    ravlynMeterClear(&feedLevels.report);
}

static void takeWholeSecond(int rate) {
    if (feedLevels.second.frames < rate) return;
    pthread_mutex_lock(&healthLock);
    health.recent = feedLevels.second;
    pthread_mutex_unlock(&healthLock);
    ravlynMeterClear(&feedLevels.second);
}

void serviceTakeBlock(const float *block, int frames, int channels, int rate) {
    feedBlocks++;
    if (!feedLevels.initialised) {
        ravlynSilenceInit(&feedLevels.silence, g.silenceThreshold, g.silenceSeconds);
        feedLevels.initialised = 1;
    }
    if (rate <= 0) return;
    ravlynLevelMeter levels;
    ravlynMeterClear(&levels);
    ravlynMeterAdd(&levels, block, frames, channels);
    ravlynMeterAdd(&feedLevels.report, block, frames, channels);
    ravlynMeterAdd(&feedLevels.second, block, frames, channels);
    takeSilenceStep(&levels, (double)frames / rate);
    takeLevelReport(rate);
    takeWholeSecond(rate);
}

// ---------------------------------------------------------------------------
// The health thread

static const char *stateName() {
    if (stopping.load()) return "stopping";
    return g.isConnected.load() ? "connected" : "connecting";
}

static void serverText(char *out, size_t cap) {
    textFormat(out, cap, "%s:%s", g.serverHost, g.serverPort);
}

// The STATUS= line: state, where to, the rate, and dead air when there is some.
// A line feed would end the message early, so control bytes become "?".
static void statusLine(const Health &h, long now, char *out, size_t cap) {
    char server[1200], raw[300];
    serverText(raw, sizeof raw);
    textAppend(raw, g.serverMountpoint);
    ravlynConsoleText(server, sizeof server, raw);
    if (stopping.load())
        textCopy(out, cap, "STATUS=Stopping");
    else if (g.isConnected.load())
        textFormat(out, cap, "STATUS=Streaming to %s at %ld kbps", server, streamKbps.load());
    else if (h.lastError[0])
        textFormat(out, cap, "STATUS=Connecting to %s (last: %s)", server, h.lastError);
    else
        textFormat(out, cap, "STATUS=Connecting to %s", server);
    if (h.silent) {
        char silence[96];
        textFormat(silence, sizeof silence, "; SILENCE for %ld s", now - h.silentSince);
        textAppend(out, cap, silence);
    }
}

static void writeStatusFile(const Health &h, long now, const char *state) {
    char server[300];
    serverText(server, sizeof server);
    ravlynStatus s;
    memset(&s, 0, sizeof s);
    s.state = state;
    s.server = server;
    s.mount = g.serverMountpoint;
    s.codec = g.encodeType;
    s.kbps = g.isConnected.load() ? streamKbps.load() : 0;
    s.uptimeSeconds = now - startedAt;
    s.connectedSeconds = h.connectedAt ? now - h.connectedAt : 0;
    s.connections = h.connections;
    s.lastError = h.lastError;
    s.title = h.title;
    s.levels = h.recent;
    s.silenceSeconds = g.silenceSeconds;
    s.silenceThresholdDb = g.silenceThreshold;
    s.silent = h.silent;
    s.silentSeconds = h.silent ? now - h.silentSince : 0;
    s.updated = (long)time(nullptr);
    s.pid = (long)getpid();
    char json[RAVLYN_STATUS_JSON_SIZE];
    int written = ravlynFormatStatusJson(&s, json, sizeof json);
    if (!written) errno = EOVERFLOW;
    written = written && ravlynWriteFileAtomically(g.statusFile, json);
    // Told once per spell of failures: a full disk must not fill the log too,
    // and a file that works again and fails later is told again.
    static std::atomic<int> failing{0};
    if (written) {
        failing = 0;
    } else if (!failing.exchange(1)) {
        LogMessage(&g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot write StatusFile %s (%s)", g.statusFile,
                   strerror(errno));
    }
}

static Health healthCopy() {
    pthread_mutex_lock(&healthLock);
    Health h = health;
    pthread_mutex_unlock(&healthLock);
    return h;
}

void serviceWriteFinalStatus() {
    if (!g.statusFile[0]) return;
    writeStatusFile(healthCopy(), monotonicSeconds(), "stopped");
}

// Progress while connected is the feed thread taking blocks; while not, the
// reconnect thread's passes. A hung thread stops the pings; a server that is
// away does not.
static int madeProgress(uint64_t *lastBlocks, uint64_t *lastPasses) {
    uint64_t blocks = feedBlocks.load(), passes = reconnectPasses.load();
    int progressed = g.isConnected.load() ? blocks != *lastBlocks : passes != *lastPasses;
    *lastBlocks = blocks;
    *lastPasses = passes;
    return progressed;
}

// Health thread: once a second tells the service manager the status and, when
// something moved, that the program is alive; rewrites the status file every
// few seconds. Never touches the audio path.
void *ravlyn_health_thread(void *) {
    uint64_t lastBlocks = 0, lastPasses = 0;
    char lastStatus[512] = "";
    int watchdog = watchdogMicroseconds() > 0;
    for (long tick = 0;; tick++) {
        Health h = healthCopy();
        long now = monotonicSeconds();
        char status[512];
        statusLine(h, now, status, sizeof status);
        // A status the manager did not take is offered again a second later.
        if (strcmp(status, lastStatus) != 0 && serviceNotify(status)) textCopy(lastStatus, status);
        if (madeProgress(&lastBlocks, &lastPasses) && watchdog) serviceNotify("WATCHDOG=1");
        if (g.statusFile[0] && tick % kStatusFileSeconds == 0) writeStatusFile(h, now, stateName());
        sleep(1);
    }
    return nullptr;
}

void serviceStart(_thread_info *info) {
    startedAt = monotonicSeconds();
    serviceNotify("READY=1");
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ravlyn_health_thread, info) == 0) pthread_detach(thread);
}
