// JACK capture: the input ports, one ring buffer per channel, and the
// real-time callback that fills them.
#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "base/clock.h"
#include "frontend.h"

// ---------------------------------------------------------------------------
// Ring buffers that hold two JACK periods. jack_ringbuffer_create makes a
// power of two of at least the bytes asked for, one byte of which is never
// used; a ring that cannot take two periods refuses period after period.

static uint32_t ringSizeFor(uint32_t bytes) {
    uint32_t size = 1;
    while (size < bytes && size < (1u << 31)) size <<= 1;
    return size;
}

static int holdsTwoPeriods(uint32_t ringBytes, uint32_t frames) {
    return ringSizeFor(ringBytes) - 1 >= 2ull * frames * sizeof(float);
}

// The smallest ring that takes two periods of frames (with its unused byte).
static uint32_t twoPeriodRingSize(uint32_t frames) { return ringSizeFor((uint32_t)(2 * frames * sizeof(float)) + 1); }

static void reportRaise(ravlynFrontEnd *fe, uint32_t from, uint32_t frames, uint32_t to) {
    char line[160];
    textFormat(line, sizeof line,
               "JACK: the ring buffer (-B %u) holds less than two periods of %u frames: raised to %u bytes",
               (unsigned)from, (unsigned)frames, (unsigned)to);
    consoleLine(line);
    LogMessage(&fe->g, LOG_INFO, "ravlyn", __LINE__, "%s", line);
}

void fitRingBufferToPeriod(ravlynFrontEnd *fe, uint32_t frames) {
    if (frames == 0 || holdsTwoPeriods(fe->ringBufferSize, frames)) return;
    uint32_t raised = twoPeriodRingSize(frames);
    reportRaise(fe, fe->ringBufferSize, frames, raised);
    fe->ringBufferSize = raised;
}

static void moveRing(jack_ringbuffer_t *from, jack_ringbuffer_t *to) {
    char chunk[4096];
    size_t n;
    while ((n = ringRead(from, chunk, sizeof chunk)) > 0) ringWrite(to, chunk, n);
}

// Port watcher thread, after a period change: new rings of the raised size
// take over what the old ones held. The feed thread is kept off them by its
// lock, the callback by ringsPaused; no period is stored meanwhile.
static void growRingsForPeriod(ravlynFrontEnd *fe) {
    uint32_t frames = fe->periodFrames.load();
    if (frames == 0 || !fe->portsReady.load() || holdsTwoPeriods(fe->ringBufferSize, frames)) return;
    uint32_t from = fe->ringBufferSize, raised = twoPeriodRingSize(frames);
    jack_ringbuffer_t *fresh[RAVLYN_MAX_SOURCES] = {nullptr, nullptr};
    for (uint32_t i = 0; i < fe->nports && i < RAVLYN_MAX_SOURCES; i++) {
        fresh[i] = jack_ringbuffer_create(raised);
        if (!fresh[i]) {
            for (uint32_t k = 0; k < i; k++) jack_ringbuffer_free(fresh[k]);
            consoleFormat("cannot create a ring buffer of %u bytes", (unsigned)raised);
            return;
        }
        memset(fresh[i]->buf, 0, fresh[i]->size);
    }
    pthread_mutex_lock(&fe->ravlyn_thread_lock);
    fe->ringsPaused = 1;
    struct timespec pause = {0, 1000 * 1000};
    while (fe->inCycle.load()) nanosleep(&pause, nullptr);
    jack_ringbuffer_t *old[RAVLYN_MAX_SOURCES] = {nullptr, nullptr};
    for (uint32_t i = 0; i < fe->nports && i < RAVLYN_MAX_SOURCES; i++) {
        moveRing(fe->rb[i], fresh[i]);
        old[i] = fe->rb[i];
        fe->rb[i] = fresh[i];
    }
    fe->ringBufferSize = raised;
    fe->ringsPaused = 0;
    pthread_mutex_unlock(&fe->ravlyn_thread_lock);
    for (jack_ringbuffer_t *ring : old)
        if (ring) jack_ringbuffer_free(ring);
    reportRaise(fe, from, frames, raised);
}

static void closeAndExit(ravlynFrontEnd *fe) {
    jack_client_close(fe->client);
    consoleExit(1);
}

static void connectOrExit(ravlynFrontEnd *fe, const char *source, uint32_t channel) {
    const char *destination = jack_port_name(fe->ports[channel]);
    if (jack_connect(fe->client, source, destination) != 0) {
        char line[2 * RAVLYN_PORT_NAME_SIZE + 64];
        textFormat(line, sizeof line, "cannot connect input port %s to %s", destination, source);
        consoleErrorLine(line);
        closeAndExit(fe);
    }
    if (channel < RAVLYN_MAX_SOURCES) textCopy(fe->sourceNames[channel], source);
}

// Connects the first two output ports whose full names contain portMatch.
static void connectMatchingPorts(ravlynFrontEnd *fe) {
    const char **names = jack_get_ports(fe->client, nullptr, nullptr, 0);
    uint32_t matched = 0;
    for (size_t i = 0; names && names[i] && matched < 2; i++) {
        if (!strstr(names[i], fe->portMatch)) continue;
        jack_port_t *port = jack_port_by_name(fe->client, names[i]);
        if (!port || !(jack_port_flags(port) & JackPortIsOutput)) continue;
        consoleFormat("registering with %s", names[i]);
        connectOrExit(fe, names[i], matched);
        matched++;
    }
    if (names) jack_free(names);
    if (matched < 2) {
        consoleFormat("Could not find at least two output ports matching (%s)", fe->portMatch);
        closeAndExit(fe);
    }
}

// Main thread, after activation. Every failure closes the client and exits 1.
void setup_ports(uint32_t count, char **names, ravlynFrontEnd *fe) {
    fe->nports = count;
    fe->ports = (jack_port_t **)calloc(count, sizeof(jack_port_t *));
    fe->rb = (jack_ringbuffer_t **)calloc(count, sizeof(jack_ringbuffer_t *));
    if (!fe->ports || !fe->rb) closeAndExit(fe);

    for (uint32_t i = 0; i < count; i++) {
        fe->rb[i] = jack_ringbuffer_create(fe->ringBufferSize);
        if (!fe->rb[i]) {
            char line[96];
            textFormat(line, sizeof line, "cannot create a ring buffer of %u bytes", (unsigned)fe->ringBufferSize);
            consoleErrorLine(line);
            closeAndExit(fe);
        }
        // Fault the pages in now, not in the real-time thread.
        memset(fe->rb[i]->buf, 0, fe->rb[i]->size);
    }

    for (uint32_t i = 0; i < count; i++) {
        char name[32];
        textFormat(name, sizeof name, "in_%d", (int)(i + 1));
        fe->ports[i] = jack_port_register(fe->client, name, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        if (!fe->ports[i]) {
            char line[96];
            textFormat(line, sizeof line, "cannot register input port \"%s\"!", name);
            consoleErrorLine(line);
            closeAndExit(fe);
        }
    }

    if (fe->getFirstTwo) {
        connectMatchingPorts(fe);
    } else {
        for (uint32_t i = 0; i < count; i++) connectOrExit(fe, names[i], i);
    }
    fe->portsReady = 1;
}

// ---------------------------------------------------------------------------
// Sources that come back: a studio restarts its mixer or player, its ports
// vanish and reappear under the same names; the channel is connected again.

// JACK's notification thread: only wakes the watcher (sem_post never waits).
static void portRegistration(jack_port_id_t, int, void *arg) {
    sem_post(&static_cast<ravlynFrontEnd *>(arg)->portsChanged);
}

// JACK's thread that tells of a new period size: only notes it and wakes the
// watcher, which raises the ring buffers when they cannot hold two.
static int periodChange(jack_nframes_t frames, void *arg) {
    ravlynFrontEnd *fe = static_cast<ravlynFrontEnd *>(arg);
    fe->periodFrames = frames;
    sem_post(&fe->portsChanged);
    return 0;
}

void watchPortRegistrations(ravlynFrontEnd *fe) {
    sem_init(&fe->portsChanged, 0, 0);
    jack_set_port_registration_callback(fe->client, portRegistration, fe);
    jack_set_buffer_size_callback(fe->client, periodChange, fe);
}

static bool isOutputPort(jack_client_t *client, const char *name) {
    jack_port_t *port = jack_port_by_name(client, name);
    return port && (jack_port_flags(port) & JackPortIsOutput);
}

static bool usedByOtherChannel(ravlynFrontEnd *fe, uint32_t channel, const char *name) {
    for (uint32_t i = 0; i < fe->nports && i < RAVLYN_MAX_SOURCES; i++)
        if (i != channel && !fe->sourceGone[i] && strcmp(fe->sourceNames[i], name) == 0) return true;
    return false;
}

// The port to connect a channel whose source went away: the same name when
// it is back; with -p, else the first matching output port no other channel
// uses. Empty when there is none yet.
static void returningSource(ravlynFrontEnd *fe, jack_client_t *client, uint32_t channel, char *out, size_t cap) {
    out[0] = '\0';
    if (isOutputPort(client, fe->sourceNames[channel])) {
        textCopy(out, cap, fe->sourceNames[channel]);
        return;
    }
    if (!fe->getFirstTwo) return;
    const char **names = jack_get_ports(client, nullptr, nullptr, JackPortIsOutput);
    for (size_t i = 0; names && names[i]; i++) {
        if (!strstr(names[i], fe->portMatch) || usedByOtherChannel(fe, channel, names[i])) continue;
        textCopy(out, cap, names[i]);
        break;
    }
    if (names) jack_free(names);
}

// Port names are other programs' text: shown with control bytes as "?".
static void printPortLine(const char *source, const char *middle, const char *own, const char *end) {
    char shownSource[RAVLYN_PORT_NAME_SIZE], shownOwn[RAVLYN_PORT_NAME_SIZE];
    ravlynConsoleText(shownSource, sizeof shownSource, source);
    ravlynConsoleText(shownOwn, sizeof shownOwn, own);
    consoleFormat("JACK: %s%s%s%s", shownSource, middle, shownOwn, end);
}

static void checkSource(ravlynFrontEnd *fe, jack_client_t *client, uint32_t channel) {
    const char *own = jack_port_name(fe->ports[channel]);
    if (!fe->sourceGone[channel]) {
        if (isOutputPort(client, fe->sourceNames[channel])) return;
        fe->sourceGone[channel] = 1;
        printPortLine(fe->sourceNames[channel], " went away; ", own, " waits for it to return");
        return;
    }
    char source[RAVLYN_PORT_NAME_SIZE];
    returningSource(fe, client, channel, source, sizeof source);
    if (!source[0]) return;
    int r = jack_connect(client, source, own);
    if (r != 0 && r != EEXIST) return;  // tried again on the next change
    textCopy(fe->sourceNames[channel], source);
    fe->sourceGone[channel] = 0;
    printPortLine(source, " is back, connected to ", own, "");
}

// Seconds between the watcher's looks when JACK reports nothing; a test seam
// (RAVLYN_TEST_PORT_LOOK_SECONDS) sets it longer, to show that the port news
// alone is acted on.
static int portLookSeconds = 1;
// JACK tells of a port going away while the port is still listed, so the
// watcher looks once more this long after any news.
static const long long kSettleMillis = 100;

// Port watcher thread: at once after each port change (and at each look),
// notes a source that went away and connects one that came back. It calls the
// JACK server, which a notification callback must not do itself.
void *ravlyn_ports_thread(void *arg) {
    ravlynFrontEnd *fe = (ravlynFrontEnd *)arg;
    int settleLook = 0;
    for (;;) {
        long long deadline = monotonicMilliseconds() + (settleLook ? kSettleMillis : portLookSeconds * 1000LL);
        // One wait, then the news that piled up meanwhile: waiting on while
        // posts keep coming would hold the work until the deadline.
        int news = monotonicSemaphoreWait(&fe->portsChanged, deadline) == 0;
        if (news)
            while (sem_trywait(&fe->portsChanged) == 0) {
            }
        settleLook = news;
        if (fe->stopping.load()) continue;
        growRingsForPeriod(fe);
        for (uint32_t i = 0; i < fe->nports && i < RAVLYN_MAX_SOURCES; i++) checkSource(fe, fe->client, i);
    }
    return nullptr;
}

int describeCapturePorts(ravlynFrontEnd *fe, ravlynPortState *out, int max) {
    int count = 0;
    for (uint32_t i = 0; fe->ports && i < fe->nports && count < max; i++, count++) {
        ravlynPortState *p = &out[count];
        memset(p, 0, sizeof *p);
        const char *own = fe->ports[i] ? jack_port_name(fe->ports[i]) : nullptr;
        textCopy(p->port, own ? own : "");
        const char **from = fe->ports[i] ? jack_port_get_connections(fe->ports[i]) : nullptr;
        for (int k = 0; from && from[k]; k++) {
            if (k) textAppend(p->connectedTo, ", ");
            textAppend(p->connectedTo, from[k]);
        }
        if (from) jack_free(from);
    }
    return count;
}

void startPortWatcher(ravlynFrontEnd *fe) {
    const char *seam = getenv("RAVLYN_TEST_PORT_LOOK_SECONDS");
    if (seam && atoi(seam) > 0) portLookSeconds = atoi(seam);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, ravlyn_ports_thread, fe) == 0) pthread_detach(thread);
}

// JACK's real-time thread: never waits, allocates, locks (try-lock only) or
// prints; what it cannot store it counts, and the reporter thread prints.
static void storePeriod(ravlynFrontEnd *fe, jack_nframes_t nframes) {
    const size_t bytes = (size_t)nframes * sizeof(float);
    const int channels = fe->currentChannels;
    // A period goes into every channel or into none, so the channels never slip apart.
    int fits = 1;
    for (int i = 0; i < channels && fits; i++) {
        size_t space = jack_ringbuffer_write_space(fe->rb[i]);
        if (space < bytes) {
            countOverflow(&fe->refusedPeriods, bytes, space, &fe->overflowCounted);
            fits = 0;
        }
    }
    for (int i = 0; i < channels && fits; i++) {
        const char *in = (const char *)jack_port_get_buffer(fe->ports[i], nframes);
        size_t written = ringWrite(fe->rb[i], in, bytes);
        if (written < bytes) {
            countOverflow(&fe->shortWrites, bytes, written, &fe->overflowCounted);
            break;
        }
    }
}

// Captures whether or not a server is connected: the levels, the dead-air
// alarm and the programme archive follow the audio off the air too.
int process(jack_nframes_t nframes, void *arg) {
    ravlynFrontEnd *fe = (ravlynFrontEnd *)arg;
    if (!fe->portsReady.load() || !fe->captureEnabled.load()) return 0;

    // The feed thread is woken only for a whole block: a period shorter than
    // one would wake it for nothing (22 times a second at 1024 frames). It
    // looks again after every block it encodes, so none is missed. The rings
    // are looked at within the cycle, where the port watcher leaves them be.
    fe->inCycle = 1;
    int wake = 0;
    if (!fe->ringsPaused.load()) {
        storePeriod(fe, nframes);
        wake = blockReady(fe);
    }
    fe->inCycle = 0;

    if (wake && pthread_mutex_trylock(&fe->ravlyn_thread_lock) == 0) {
        pthread_cond_signal(&fe->data_ready);
        pthread_mutex_unlock(&fe->ravlyn_thread_lock);
    }
    return 0;
}
