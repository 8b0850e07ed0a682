// Running unattended: the service manager's notify protocol (when built with
// libsystemd), the status file, and the dead-air and level lines.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#ifdef RAVLYN_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

#include "base/clock.h"
#include "frontend.h"

// How often the status file is rewritten.
static const int kStatusFileSeconds = 5;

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
    case RAVLYN_EVENT_CONNECTION_LOST:
    case RAVLYN_EVENT_REFUSED: return true;
    default: return false;
    }
}

void serviceNoteConnectionEvent(ravlynFrontEnd *fe, const ravlynConnectionEvent *event) {
    long now = monotonicSeconds();
    pthread_mutex_lock(&fe->healthLock);
    if (event->kind == RAVLYN_EVENT_CONNECTED) {
        fe->health.connections++;
        fe->health.connectedAt = now;
    } else if (event->kind == RAVLYN_EVENT_DISCONNECTING) {
        fe->health.connectedAt = 0;
    }
    if (isFailure(event)) textCopy(fe->health.lastError, event->text);
    pthread_mutex_unlock(&fe->healthLock);
}

void serviceNoteTitle(ravlynFrontEnd *fe, const char *title) {
    pthread_mutex_lock(&fe->healthLock);
    textCopy(fe->health.title, title);
    pthread_mutex_unlock(&fe->healthLock);
}

static void reportSilence(ravlynFrontEnd *fe, int event, const ravlynSilenceDetector *d) {
    char line[128];
    if (event == RAVLYN_SILENCE_BEGAN)
        textFormat(line, sizeof line, "no audio above %d dBFS for %d s", fe->g.silenceThreshold, fe->g.silenceSeconds);
    else
        textFormat(line, sizeof line, "audio above %d dBFS again after %ld s", fe->g.silenceThreshold,
                   (long)d->lastQuietSeconds);
    consoleFormat("SILENCE: %s", line);
    LogMessage(&fe->g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "SILENCE: %s", line);
}

static void takeSilenceStep(ravlynFrontEnd *fe, const ravlynLevelMeter *block, double seconds) {
    int event = ravlynSilenceStep(&fe->feedLevels.silence, block, seconds);
    if (event == RAVLYN_SILENCE_NONE) return;
    reportSilence(fe, event, &fe->feedLevels.silence);
    pthread_mutex_lock(&fe->healthLock);
    fe->health.silent = event == RAVLYN_SILENCE_BEGAN;
    fe->health.silentSince = monotonicSeconds() - (long)fe->feedLevels.silence.quietSeconds;
    pthread_mutex_unlock(&fe->healthLock);
}

static void takeLevelReport(ravlynFrontEnd *fe, int rate) {
    if (fe->g.levelReportSeconds <= 0 || fe->feedLevels.report.frames < (long)fe->g.levelReportSeconds * rate) return;
    char line[160];
    ravlynFormatLevels(&fe->feedLevels.report, line, sizeof line);
    consoleFormat("LEVEL: %s", line);
    ravlynMeterClear(&fe->feedLevels.report);
}

static void takeWholeSecond(ravlynFrontEnd *fe, int rate) {
    if (fe->feedLevels.second.frames < rate) return;
    pthread_mutex_lock(&fe->healthLock);
    fe->health.recent = fe->feedLevels.second;
    pthread_mutex_unlock(&fe->healthLock);
    ravlynMeterClear(&fe->feedLevels.second);
}

void serviceTakeBlock(ravlynFrontEnd *fe, const float *block, int frames, int channels, int rate) {
    fe->feedBlocks++;
    if (!fe->feedLevels.initialised) {
        ravlynSilenceInit(&fe->feedLevels.silence, fe->g.silenceThreshold, fe->g.silenceSeconds);
        fe->feedLevels.initialised = 1;
    }
    if (rate <= 0) return;
    ravlynLevelMeter levels;
    ravlynMeterClear(&levels);
    ravlynMeterAdd(&levels, block, frames, channels);
    ravlynMeterAdd(&fe->feedLevels.report, block, frames, channels);
    ravlynMeterAdd(&fe->feedLevels.second, block, frames, channels);
    takeSilenceStep(fe, &levels, (double)frames / rate);
    takeLevelReport(fe, rate);
    takeWholeSecond(fe, rate);
}

// ---------------------------------------------------------------------------
// The health thread

static const char *stateName(ravlynFrontEnd *fe) {
    if (fe->stopping.load()) return "stopping";
    return fe->g.isConnected.load() ? "connected" : "connecting";
}

static void serverText(ravlynFrontEnd *fe, char *out, size_t cap) {
    textFormat(out, cap, "%s:%s", fe->g.serverHost, fe->g.serverPort);
}

// The STATUS= line: state, where to, the rate, and dead air when there is some.
// A line feed would end the message early, so control bytes become "?".
static void statusLine(ravlynFrontEnd *fe, const ravlynHealth &h, long now, char *out, size_t cap) {
    char server[1200], raw[300];
    serverText(fe, raw, sizeof raw);
    textAppend(raw, fe->g.serverMountpoint);
    ravlynConsoleText(server, sizeof server, raw);
    if (fe->stopping.load())
        textCopy(out, cap, "STATUS=Stopping");
    else if (fe->g.isConnected.load())
        textFormat(out, cap, "STATUS=Streaming to %s at %ld kbps", server, fe->streamKbps.load());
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

static void writeStatusFile(ravlynFrontEnd *fe, const ravlynHealth &h, long now, const char *state) {
    char server[300];
    serverText(fe, server, sizeof server);
    ravlynStatus s;
    memset(&s, 0, sizeof s);
    s.state = state;
    s.server = server;
    s.mount = fe->g.serverMountpoint;
    s.codec = fe->g.encodeType;
    s.kbps = fe->g.isConnected.load() ? fe->streamKbps.load() : 0;
    s.uptimeSeconds = now - fe->startedAt;
    s.connectedSeconds = h.connectedAt ? now - h.connectedAt : 0;
    s.connections = h.connections;
    s.lastError = h.lastError;
    s.title = h.title;
    s.levels = h.recent;
    s.silenceSeconds = fe->g.silenceSeconds;
    s.silenceThresholdDb = fe->g.silenceThreshold;
    s.silent = h.silent;
    s.silentSeconds = h.silent ? now - h.silentSince : 0;
    s.updated = (long)time(nullptr);
    s.pid = (long)getpid();
    char archive[1024];
    struct stat file;
    s.archiveFile = archive;
    if (ravlynOpenArchivePath(&fe->g, archive, sizeof archive) && stat(archive, &file) == 0)
        s.archiveBytes = (long)file.st_size;
    ravlynPortState portStates[RAVLYN_STATUS_PORTS];
    s.ports = portStates;
    s.portCount = describeCapturePorts(fe, portStates, RAVLYN_STATUS_PORTS);
    char json[RAVLYN_STATUS_JSON_SIZE];
    int written = ravlynFormatStatusJson(&s, json, sizeof json);
    if (!written) errno = EOVERFLOW;
    written = written && ravlynWriteFileAtomically(fe->g.statusFile, json);
    // Told once per spell of failures: a full disk must not fill the log too,
    // and a file that works again and fails later is told again.
    if (written) {
        // Working again is news: a later failure is told again, not counted
        // as a repeat of the last spell's line.
        if (fe->statusFileFailing.exchange(0)) ravlynLogLinesAfresh(&fe->g);
    } else if (!fe->statusFileFailing.exchange(1)) {
        LogMessage(&fe->g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot write StatusFile %s (%s)", fe->g.statusFile,
                   strerror(errno));
    }
}

static ravlynHealth healthCopy(ravlynFrontEnd *fe) {
    pthread_mutex_lock(&fe->healthLock);
    ravlynHealth h = fe->health;
    pthread_mutex_unlock(&fe->healthLock);
    return h;
}

void serviceWriteFinalStatus(ravlynFrontEnd *fe) {
    if (!fe->g.statusFile[0]) return;
    writeStatusFile(fe, healthCopy(fe), monotonicSeconds(), "stopped");
}

// Progress while connected is the feed thread taking blocks; while not, the
// reconnect thread's passes. A hung thread stops the pings; a server that is
// away does not.
static int madeProgress(ravlynFrontEnd *fe, uint64_t *lastBlocks, uint64_t *lastPasses) {
    uint64_t blocks = fe->feedBlocks.load(), passes = fe->reconnectPasses.load();
    int progressed = fe->g.isConnected.load() ? blocks != *lastBlocks : passes != *lastPasses;
    *lastBlocks = blocks;
    *lastPasses = passes;
    return progressed;
}

// Health thread: once a second tells the service manager the status and, when
// something moved, that the program is alive; rewrites the status file every
// few seconds. Never touches the audio path.
void *ravlyn_health_thread(void *arg) {
    ravlynFrontEnd *fe = (ravlynFrontEnd *)arg;
    uint64_t lastBlocks = 0, lastPasses = 0;
    char lastStatus[512] = "";
    int watchdog = watchdogMicroseconds() > 0;
    for (long tick = 0;; tick++) {
        ravlynHealth h = healthCopy(fe);
        long now = monotonicSeconds();
        char status[512];
        statusLine(fe, h, now, status, sizeof status);
        // A status the manager did not take is offered again a second later.
        if (strcmp(status, lastStatus) != 0 && serviceNotify(status)) textCopy(lastStatus, status);
        // A stop is no sign of life: the reconnect thread's passes run on
        // while the stop takes the connection down.
        if (madeProgress(fe, &lastBlocks, &lastPasses) && watchdog && !fe->stopping.load())
            serviceNotify("WATCHDOG=1");
        if (fe->g.statusFile[0] && tick % kStatusFileSeconds == 0) writeStatusFile(fe, h, now, stateName(fe));
        sleep(1);
    }
    return nullptr;
}

void serviceStart(ravlynFrontEnd *fe) {
    fe->startedAt = monotonicSeconds();
    serviceNotify("READY=1");
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ravlyn_health_thread, fe) == 0) pthread_detach(thread);
}
