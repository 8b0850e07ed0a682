// Periods the JACK callback could not store: counted there without a lock or
// a call that can wait, and reported by the reporter thread through the
// console writer; and the watcher that gives up a server that does not keep
// up.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <netinet/in.h>
#include <linux/tcp.h>  // tcp_info with tcpi_bytes_acked
#include <sys/socket.h>
#include <time.h>

#include "base/clock.h"
#include "frontend.h"

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the JACK callback counts without locks");

// More lines than this learnt at one look (the console itself was held up)
// come as one line with the count.
static const uint64_t kLinesAtOnce = 100;
// After a report the reporter rests this long, so a spell of refused periods
// comes in batches, at most ten a second, as the counts pile up meanwhile.
static const long kLookNanos = 100 * 1000 * 1000;

void countOverflow(ringOverflowCount *count, size_t bytes, size_t other, sem_t *counted) {
    count->bytes.store((int32_t)bytes, std::memory_order_relaxed);
    count->other.store((int32_t)other, std::memory_order_relaxed);
    count->events.fetch_add(1, std::memory_order_release);
    sem_post(counted);  // a full semaphore (EOVERFLOW) still leaves it posted
}

// Bumps the watcher's nudge count and wakes it; any thread but the callback.
static void nudgeKeepUpWatcher(ravlynFrontEnd *fe) {
    pthread_mutex_lock(&fe->keepUpWaitLock);
    fe->keepUpNudges++;
    pthread_cond_broadcast(&fe->keepUpWake);
    pthread_mutex_unlock(&fe->keepUpWaitLock);
}

void initOverflowWaits(ravlynFrontEnd *fe) {
    sem_init(&fe->overflowCounted, 0, 0);
    monotonicConditionInit(&fe->keepUpWake);
}

// Waits until the callback counted something, taking every post made so far.
static void waitForOverflow(ravlynFrontEnd *fe) {
    while (sem_wait(&fe->overflowCounted) != 0 && errno == EINTR) {
    }
    while (sem_trywait(&fe->overflowCounted) == 0) {
    }
}

// Prints what the count gained since *reported, in the callback's own words.
static void reportOverflows(ringOverflowCount *count, uint64_t *reported, const char *format) {
    uint64_t events = count->events.load(std::memory_order_acquire);
    uint64_t fresh = events - *reported;
    if (fresh == 0) return;
    *reported = events;
    char line[128];
    textFormat(line, sizeof line, format, (int)count->bytes.load(std::memory_order_relaxed),
               (int)count->other.load(std::memory_order_relaxed));
    if (fresh > kLinesAtOnce) {
        consoleFormat("%s (%llu times)", line, (unsigned long long)fresh);
        return;
    }
    for (uint64_t i = 0; i < fresh; i++) consoleLine(line);
}

// Overflow reporter thread: sleeps until the callback counted something, then
// reports it and tells the keep-up watcher (refused periods are what it
// watches for); at most ten looks a second.
void *ravlyn_overflow_thread(void *arg) {
    ravlynFrontEnd *fe = (ravlynFrontEnd *)arg;
    uint64_t refusedReported = 0, shortReported = 0;
    struct timespec pause = {0, kLookNanos};
    for (;;) {
        waitForOverflow(fe);
        uint64_t refusedBefore = refusedReported;
        reportOverflows(&fe->refusedPeriods, &refusedReported, "ringbuffer full, tried to write %d, but available %d");
        reportOverflows(&fe->shortWrites, &shortReported, "ringbuffer full *, tried to write %d, but wrote %d");
        if (refusedReported != refusedBefore) nudgeKeepUpWatcher(fe);
        nanosleep(&pause, nullptr);
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// A server that does not keep up. While the server reads more slowly than the
// stream, the feed thread waits in its sends, the ring buffers fill and the
// callback drops period after period. Once that has gone on for kBehindSeconds
// with the source socket's send buffer full all along (so the server, not the
// encoder or a console nobody reads, is what holds the stream), the socket is
// shut down: the feed thread's send fails and the connection is given up the
// usual way, its archive completed and a reconnect scheduled.

static const double kBehindSeconds = 2.0;
// Looks that found the server behind may be this far apart and still count
// as one spell (a send that was just woken leaves the buffer room briefly).
static const double kBehindGapSeconds = 0.5;
// The rate reported is taken over this much of the past.
static const int kRateSeconds = 5;

void watchSourceEvent(ravlynFrontEnd *fe, int kind) {
    if (kind != RAVLYN_EVENT_CONNECTED && kind != RAVLYN_EVENT_DISCONNECTING) return;
    pthread_mutex_lock(&fe->sourceLock);
    fe->sourceFd = kind == RAVLYN_EVENT_CONNECTED ? fe->g.serverSocketFd : -1;
    pthread_mutex_unlock(&fe->sourceLock);
    nudgeKeepUpWatcher(fe);
}

// 1 when the source socket's send buffer is full (the server is not taking
// what is sent), 0 when it has room or there is no connection.
static int sourceSendBufferFull(ravlynFrontEnd *fe) {
    pthread_mutex_lock(&fe->sourceLock);
    int full = 0;
    if (fe->sourceFd > 0) {
        struct pollfd p = {fe->sourceFd, POLLOUT, 0};
        full = poll(&p, 1, 0) == 0;
    }
    pthread_mutex_unlock(&fe->sourceLock);
    return full;
}

// Bytes of this connection the server has acknowledged, i.e. taken; -1
// when there is no connection.
static int64_t sourceBytesTaken(ravlynFrontEnd *fe) {
    pthread_mutex_lock(&fe->sourceLock);
    int64_t taken = -1;
    struct tcp_info info;
    socklen_t size = sizeof info;
    if (fe->sourceFd > 0 && getsockopt(fe->sourceFd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0)
        taken = (int64_t)info.tcpi_bytes_acked;
    pthread_mutex_unlock(&fe->sourceLock);
    return taken;
}

static void shutDownSource(ravlynFrontEnd *fe) {
    pthread_mutex_lock(&fe->sourceLock);
    if (fe->sourceFd > 0) shutdown(fe->sourceFd, SHUT_RDWR);
    pthread_mutex_unlock(&fe->sourceLock);
}

// While periods are refused (or were at the last look) the watcher looks ten
// times a second; while the server keeps up, once a second, for the rate.
static const long long kCloseLookMillis = 100;
static const long long kCalmLookMillis = 1000;
static const int kRateSlots = kRateSeconds * 10 + 1;

struct keepUpWatch {
    uint64_t refusedSeen;
    uint64_t nudgesSeen;
    int dropping;        // the last look found periods refused
    double behindSince;  // 0 while the server keeps up
    double behindLast;
    int64_t taken[kRateSlots];   // sourceBytesTaken at each look, oldest overwritten
    double takenAt[kRateSlots];  // and when it was taken
    int looks;                   // of this connection
};

static double monotonicSeconds() { return monotonicMilliseconds() / 1000.0; }

// kB/s over the last kRateSeconds (less until that many seconds were watched).
static double recentRate(keepUpWatch *w) {
    int last = (w->looks - 1) % kRateSlots;
    int oldest = w->looks < kRateSlots ? 0 : w->looks - kRateSlots + 1;
    for (int look = oldest; look < w->looks - 1; look++) {
        int slot = look % kRateSlots;
        double seconds = w->takenAt[last] - w->takenAt[slot];
        if (seconds > kRateSeconds + 0.05) continue;
        if (seconds <= 0) break;
        return (double)(w->taken[last] - w->taken[slot]) / seconds / 1000.0;
    }
    return 0;
}

static void giveUpServer(ravlynFrontEnd *fe, keepUpWatch *w, double behind) {
    char text[200];
    textFormat(text, sizeof text,
               "Server could not keep up: it took %.1f kB/s, and audio was dropped for %.0f s; reconnecting",
               recentRate(w), behind);
    LogMessage(&fe->g, LOG_ERROR, "ravlyn", __LINE__, "%s", text);
    reportStatus(&fe->g, fe->g.serverStatusCallback, text);
    shutDownSource(fe);
}

static void lookAtServer(ravlynFrontEnd *fe, keepUpWatch *w, double now) {
    int64_t taken = sourceBytesTaken(fe);
    if (taken < 0) {
        w->looks = 0;
        w->behindSince = 0;
        return;
    }
    w->taken[w->looks % kRateSlots] = taken;
    w->takenAt[w->looks++ % kRateSlots] = now;
    uint64_t refused = fe->refusedPeriods.events.load(std::memory_order_acquire);
    int dropping = refused != w->refusedSeen;
    w->refusedSeen = refused;
    w->dropping = dropping;
    if (dropping && sourceSendBufferFull(fe)) {
        if (w->behindSince == 0) w->behindSince = now;
        w->behindLast = now;
    } else if (w->behindSince != 0 && now - w->behindLast > kBehindGapSeconds) {
        w->behindSince = 0;
    }
    if (w->behindSince == 0 || w->behindLast != now || now - w->behindSince < kBehindSeconds) return;
    giveUpServer(fe, w, now - w->behindSince);
    w->behindSince = 0;
}

// Until the next look: off the air, until a connection starts; on the air, a
// tenth of a second while periods are refused or a spell is being timed, else
// a second; cut short by a connection event or refused periods.
static void waitForNextLook(ravlynFrontEnd *fe, keepUpWatch *w) {
    int close = w->dropping || w->behindSince != 0;
    pthread_mutex_lock(&fe->keepUpWaitLock);
    if (w->looks == 0) {
        while (fe->keepUpNudges == w->nudgesSeen) pthread_cond_wait(&fe->keepUpWake, &fe->keepUpWaitLock);
    } else if (fe->keepUpNudges == w->nudgesSeen) {
        struct timespec until = monotonicTimespec(monotonicMilliseconds() + (close ? kCloseLookMillis : kCalmLookMillis));
        pthread_cond_timedwait(&fe->keepUpWake, &fe->keepUpWaitLock, &until);
    }
    w->nudgesSeen = fe->keepUpNudges;
    pthread_mutex_unlock(&fe->keepUpWaitLock);
}

// Keep-up watcher thread: looks while a source is watched. It prints only
// once it has decided, so a console nobody reads cannot keep it from deciding.
void *ravlyn_keep_up_thread(void *arg) {
    ravlynFrontEnd *fe = (ravlynFrontEnd *)arg;
    keepUpWatch watch{};
    for (;;) {
        waitForNextLook(fe, &watch);
        lookAtServer(fe, &watch, monotonicSeconds());
    }
    return nullptr;
}
