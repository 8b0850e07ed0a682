// The capture front end's shared state: one record handed to the JACK
// callbacks, the worker threads and (through g.owner) the library's callbacks.
#ifndef RAVLYN_FRONTEND_H
#define RAVLYN_FRONTEND_H

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include "ravlyn.h"

// Bytes of 32-bit floats per channel in one block handed to the audio path.
#define RAVLYN_BLOCK_FRAMES 2048
#define RAVLYN_BLOCK_BYTES (RAVLYN_BLOCK_FRAMES * (int)sizeof(float))
#define RAVLYN_DEFAULT_RINGBUFFER 491520
#define RAVLYN_TITLE_SIZE 1024
#define RAVLYN_PORT_NAME_SIZE 320  // a full JACK port name, client:port

// What the JACK callback could not store: how often, and the byte counts of
// the latest time (what it tried to write, and what was available or written).
struct ringOverflowCount {
    std::atomic<uint64_t> events{0};
    std::atomic<int32_t> bytes{0};
    std::atomic<int32_t> other{0};
};
// Lock-free and never waits: for the JACK callback. Posts `counted` (the
// reporter's wake-up; sem_post is async-signal-safe and never blocks).
void countOverflow(ringOverflowCount *count, size_t bytes, size_t other, sem_t *counted);

// What the health thread reports but other threads learn (service.cpp).
struct ravlynHealth {
    char title[RAVLYN_TITLE_SIZE];
    char lastError[256];
    long connections;
    long connectedAt;  // monotonic seconds of the current connection, 0 when none
    ravlynLevelMeter recent;  // the last whole second of captured audio
    int silent;
    long silentSince;  // monotonic seconds
};
// The feed thread's level lines and dead-air detector (service.cpp).
struct ravlynFeedLevels {
    ravlynLevelMeter report;  // since the last LEVEL line
    ravlynLevelMeter second;  // since the last whole second
    ravlynSilenceDetector silence;
    int initialised;
};
// Bytes sent over a window of whole clock seconds (threads.cpp).
struct ravlynRateWindow {
    time_t startTime;
    int64_t bytes;
};

#define RAVLYN_MAX_SOURCES 2

// The front end's whole state: one record, made by main, handed to every
// thread it starts and to the JACK callbacks as their argument; the library's
// callbacks find it through g.owner (ravlynFrontEndOf).
//
// The threads of the program, and the locks each takes (library locks after
// the semicolon; every thread that prints also takes consoleLock):
//
// | thread (body)                               | takes                                                         |
// |---------------------------------------------|---------------------------------------------------------------|
// | main (main, firstConnection)                | connectLock, healthLock, sourceLock, rateLock (events, sends);|
// |                                             | encoderMutex, titleText/RequestLock, logLock, handOverLock,   |
// |                                             | the TLS locks, the lookup job lock                            |
// | shutdown (shutdown_thread)                  | connectLock, ravlyn_thread_lock (both kept until _exit),      |
// |                                             | healthLock, sourceLock, reconnectWaitLock; encoderMutex,      |
// |                                             | titleRequestLock, handOverLock, the TLS locks, logLock        |
// | title request (ravlyn_title_request_thread) | ; titleRequestLock (waits on titleRequestWake), handOverLock, |
// |                                             | the TLS locks, the lookup job lock, logLock                   |
// | feed (ravlyn_thread)                        | ravlyn_thread_lock (waits on data_ready), titleLock,          |
// |                                             | healthLock, rateLock, sourceLock; encoderMutex,               |
// |                                             | titleText/RequestLock, handOverLock, the TLS locks, logLock   |
// | title poller (ravlyn_metadata_thread)       | titleLock; logLock                                            |
// | reconnect (ravlyn_reconnect_thread)         | connectLock, titleLock, reconnectWaitLock (waits on           |
// |                                             | reconnectWake: idle until a drop or a stop), and what main    |
// |                                             | takes                                                         |
// | overflow reporter (ravlyn_overflow_thread)  | keepUpWaitLock (wakes the watcher); waits on overflowCounted  |
// |                                             | (a semaphore the JACK callback posts)                         |
// | keep-up watcher (ravlyn_keep_up_thread)     | sourceLock, keepUpWaitLock (waits on keepUpWake); logLock     |
// | port watcher (ravlyn_ports_thread)          | ravlyn_thread_lock while it replaces the rings; waits on      |
// |                                             | portsChanged (a semaphore)                                    |
// | health (ravlyn_health_thread)               | healthLock; logLock                                           |
// | console writer (consoleThread, console.cpp) | consoleLock (waits on consoleQueued)                          |
// | JACK real-time (process)                    | ravlyn_thread_lock by try-lock only; posts overflowCounted    |
// | JACK notification (portRegistration,        | none: sem_post, atomics, kill                                 |
// |   periodChange, jack_shutdown)              |                                                               |
// | host lookup helper (lib/socket/lookup.cpp)  | ; the lookup job lock                                         |
//
// | lock (declared in)                          | guards; held by                                               |
// |---------------------------------------------|---------------------------------------------------------------|
// | ravlyn_thread_lock + data_ready (here)      | the feed loop; feed (but while waiting), JACK (try-lock),     |
// |                                             | shutdown (stops the feed between two blocks), port watcher    |
// |                                             | (replaces the rings between two blocks)                       |
// | titleLock (here)                            | currentTitle, oldcurrentTitle; poller, feed, reconnect        |
// | connectLock (here)                          | one connect at a time; main, reconnect, shutdown              |
// | reconnectWaitLock + reconnectWake (here)    | the reconnect thread's wait; reconnect, shutdown and event    |
// |                                             | callers (wake it)                                             |
// | healthLock (here)                           | health; event callers, feed, health thread, shutdown          |
// | sourceLock (here)                           | sourceFd; event callers, keep-up watcher                      |
// | keepUpWaitLock + keepUpWake (here)          | the watcher's wait; watcher, event callers, overflow reporter |
// | rateLock (here)                             | the rate windows; every thread that sends                     |
// | statusRepeatLock (here)                     | the repeated status lines; every thread that reports a status |
// | consoleLock + consoleQueued, consoleDrained | the console queue (process-wide: one console); every thread   |
// |   (console.cpp)                             | that prints, the console writer, the stop (drain)             |
// | encoderMutex (lib/ravlyn.h)                 | codec state; feed, whoever connects or disconnects            |
// | encodeLock + encodeEnded                    | encodingInProgress; feed, whoever disconnects (waits for the  |
// |   (lib/encode_end.cpp, process-wide)        | encode call under way)                                        |
// | titleTextLock (lib/ravlyn.h)                | the title texts; feed, main, reconnect                        |
// | titleRequestLock + titleRequestWake         | the waiting title request; title request thread, feed,        |
// |   (lib/ravlyn.h)                            | connecting threads, disconnect, stop                          |
// | logLock (lib/log.cpp, process-wide)         | log lines and the file's first open; every thread that logs   |
// | handOverLock (lib/socket/descriptor.cpp)    | closing, keeping, shutting down a descriptor; every socket    |
// |   (process-wide)                            | user                                                          |
// | Session::lock, registryLock                 | one TLS session; the session map; senders, receivers,         |
// |   (lib/socket/SocketTLS.cpp)                | connects and closes                                           |
// | LookupJob::lock + finishedSignal            | one host lookup; its caller and its helper thread             |
// |   (lib/socket/lookup.cpp)                   |                                                               |
struct ravlynFrontEnd {
    ravlynGlobals g;  // the stream

    pthread_t feedThread;
    pthread_t metadataThread;
    pthread_t reconnectThread;
    pthread_t overflowThread;
    pthread_t keepUpThread;
    pthread_t titleRequestThread;  // sends the title requests; joined by the shutdown
    sigset_t stopSignals;          // blocked in every thread; the shutdown thread waits for them

    // The command line; main thread, before the threads start.
    int32_t duration;
    uint32_t ringBufferSize;
    const char *ringBufferText;  // -B as given, checked once the JACK rate is known; null: the default
    int32_t bitdepth;
    char *filePath;
    int getFirstTwo;
    char portMatch[255];

    // Captured audio as JACK delivers it (not the stream's settings in g).
    jack_client_t *client;
    int currentSamplerate;
    int currentChannels;
    std::atomic<uint32_t> captureEnabled;
    std::atomic<uint32_t> portsReady;
    int32_t status;
    uint32_t nports;
    jack_port_t **ports;
    jack_ringbuffer_t **rb;
    // Periods refused because a channel lacked room, and writes that came short.
    ringOverflowCount refusedPeriods;
    ringOverflowCount shortWrites;
    // Posted by the callback whenever it counted one of them: the reporter
    // sleeps on it, so it wakes only when there is something to say.
    sem_t overflowCounted;
    // Wakes the feed thread; the feed thread holds the lock except while it waits.
    pthread_mutex_t ravlyn_thread_lock;
    pthread_cond_t data_ready;
    // The output port each channel was connected to, and whether it went away.
    // Set by setup_ports before the port watcher starts; then the watcher's own.
    char sourceNames[RAVLYN_MAX_SOURCES][RAVLYN_PORT_NAME_SIZE];
    int sourceGone[RAVLYN_MAX_SOURCES];
    // Posted by JACK's notification thread on every port (un)registration and
    // period change.
    sem_t portsChanged;
    // The JACK period in frames, as the buffer-size callback last told it.
    std::atomic<uint32_t> periodFrames;
    // The callback stays off the ring buffers while they are replaced: it marks
    // each cycle, and skips the rings while ringsPaused is set (seq_cst both, so
    // the replacing thread that saw no cycle under way after pausing knows none
    // still holds an old ring).
    std::atomic<int> inCycle;
    std::atomic<int> ringsPaused;

    // SERVER and GENERAL lines said again within the window are counted, not
    // said (ravlyn.cpp, repeat.cpp); under statusRepeatLock.
    pthread_mutex_t statusRepeatLock;
    ravlynRepeatFilter statusRepeats;
    // Console printer switches; written once at start-up, before any thread runs.
    int generalFlag;
    int serverFlag;
    int outputFlag;
    int outputSeconds;  // seconds over which one OUTPUT line's rate is taken (OutputReportSeconds)

    // Title hand-off between the poller, the feed thread and the reconnect thread.
    // Both texts are touched only under titleLock (never by the JACK callback).
    std::atomic<int> changeMetadata;
    char currentTitle[RAVLYN_TITLE_SIZE];
    char oldcurrentTitle[RAVLYN_TITLE_SIZE];
    pthread_mutex_t titleLock;

    // Held around every connectToServer and by the shutdown, so a stop never
    // tears down a connection that another thread is still building.
    pthread_mutex_t connectLock;
    // Set once the shutdown has begun; the reconnect thread then stays idle.
    std::atomic<int> stopping;
    // The reconnect thread waits on reconnectWake (monotonic clock) under
    // reconnectWaitLock; a stop wakes it.
    pthread_mutex_t reconnectWaitLock;
    pthread_cond_t reconnectWake;
    // Set by JACK's shutdown callback: the stop was not asked for, so the exit
    // status says so and a service manager brings the program back.
    std::atomic<int> jackServerGone;
    std::atomic<int> settingsState;  // the log settings read yet, and a SIGHUP meanwhile (ravlyn.cpp)

    // Progress counters of the watchdog: blocks the feed thread took and
    // passes of the reconnect thread; the stream rate of the last window.
    std::atomic<uint64_t> feedBlocks;
    std::atomic<uint64_t> reconnectPasses;
    std::atomic<long> streamKbps;
    pthread_mutex_t healthLock;  // the feed thread holds it only to copy a few fields
    ravlynHealth health;
    long startedAt;
    ravlynFeedLevels feedLevels;  // the feed thread's own
    std::atomic<int> statusFileFailing;  // a rewrite failed and was logged; the next success clears it

    // The source descriptor the keep-up watcher looks at; -1 when not connected.
    pthread_mutex_t sourceLock;
    int sourceFd;
    // The keep-up watcher waits on keepUpWake (monotonic clock) under
    // keepUpWaitLock; a connection's start or end, or refused periods, bump
    // keepUpNudges and wake it.
    pthread_mutex_t keepUpWaitLock;
    pthread_cond_t keepUpWake;
    uint64_t keepUpNudges;

    // The OUTPUT line's window, and the one for STATUS= and the status file.
    pthread_mutex_t rateLock;
    ravlynRateWindow consoleRate;
    ravlynRateWindow statusRate;
};

// The front end record of a library callback's record.
inline ravlynFrontEnd *ravlynFrontEndOf(void *record) {
    return static_cast<ravlynFrontEnd *>(static_cast<ravlynGlobals *>(record)->owner);
}

// ravlyn.cpp. Starts the record: initializeGlobals on g (its owner set to
// fe), every lock initialised, the console switches on. Main thread, first.
void initializeFrontEnd(ravlynFrontEnd *fe);

// console.cpp: the one console writer. Lines are queued and written by its
// own thread; a full queue drops lines, counted and told of in one line.
// Starts the writer and takes the library's console lines into it; main
// thread, first thing (until then lines are written at once).
void consoleStart();
// Queues one line (without its line end) for standard output or standard
// error; never waits on the console. Any thread but the JACK callback.
void consoleLine(const char *line);
void consoleErrorLine(const char *line);
// consoleLine of a formatted text.
void consoleFormat(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Waits until every queued line is written, or `seconds` passed: before the
// process ends.
void consoleDrain(double seconds);
// Ends the process with status once the queued lines are written (at most
// 2 s): for the exits before streaming begins.
void consoleExit(int status) __attribute__((noreturn));

// capture.cpp
void setup_ports(uint32_t count, char **names, ravlynFrontEnd *fe);
int process(jack_nframes_t nframes, void *arg);
// Asks JACK for port (un)registration and period-size news; before jack_activate.
void watchPortRegistrations(ravlynFrontEnd *fe);
// Raises fe->ringBufferSize, with a line saying so, when a ring buffer of
// that size cannot hold two JACK periods of `frames`; main thread, before
// setup_ports. (After a period change the port watcher raises the rings.)
void fitRingBufferToPeriod(ravlynFrontEnd *fe, uint32_t frames);
// Starts the thread that reconnects a source port that went away and came
// back (by name, or by the -p pattern); after setup_ports.
void startPortWatcher(ravlynFrontEnd *fe);
// Each capture port and what feeds it, into out (max entries); the count.
// Any thread but JACK's; after setup_ports.
int describeCapturePorts(ravlynFrontEnd *fe, ravlynPortState *out, int max);
void *ravlyn_ports_thread(void *arg);

// rings.cpp
// Copies into and out of a ring buffer, as jack_ringbuffer_write/read do.
// The queue's hand-over happens inside libjack, where ThreadSanitizer cannot
// see it; these tell it (in that build only) that the bytes one side copied
// before moving its pointer are what the other side copies after seeing the
// move. Lock-free and allocation-free, so fit for the real-time callback.
size_t ringWrite(jack_ringbuffer_t *ring, const char *data, size_t bytes);
size_t ringRead(jack_ringbuffer_t *ring, char *data, size_t bytes);
// Frames the next block takes: a JACK period (at least 1024 frames), at most
// RAVLYN_BLOCK_FRAMES. Lock-free.
int blockFrames(const ravlynFrontEnd *fe);
// 1 when capture is on and every channel's ring holds a whole block for the
// feed thread. Lock-free: the JACK callback asks it too.
int blockReady(const ravlynFrontEnd *fe);

// threads.cpp
void *ravlyn_thread(void *arg);
// The stop, with ravlyn_thread_lock held (the feed thread at rest): the whole
// blocks the ring buffers hold now go the feed thread's way, so the archive
// ends with the audio captured up to the stop.
void drainCapturedAudio(ravlynFrontEnd *fe);
void *ravlyn_metadata_thread(void *arg);
// Takes the title file's first line as the current title before the first
// connection, so the stream starts with it (an Ogg stream then needs no new
// logical stream for it). Main thread, before the first connection.
void presetTitleFromFile(ravlynFrontEnd *fe);
void *ravlyn_reconnect_thread(void *arg);
// Sets up the reconnect thread's wait; main thread, before the thread starts.
void initReconnectWake(ravlynFrontEnd *fe);
// Ends the reconnect thread's wait at once (a stop); any thread.
void wakeReconnectThread(ravlynFrontEnd *fe);
void *ravlyn_title_request_thread(void *arg);
void writeBytesCallback(void *record, void *payload);

// service.cpp.
// One notify-protocol message ("READY=1", "STOPPING=1", ...), sent without
// waiting: 1 when it went out, 0 when the manager's queue was full (the
// message is dropped), without a service manager or when built without
// libsystemd. READY=1 and STOPPING=1 are tried for at most 0.2 s. Any thread,
// holding no lock.
int serviceNotify(const char *text);
// READY=1, then the health thread (STATUS=, WATCHDOG=1, the status file).
// Main thread, once the JACK ports are connected.
void serviceStart(ravlynFrontEnd *fe);
// A connection event (any thread): counts connections, keeps the last error.
void serviceNoteConnectionEvent(ravlynFrontEnd *fe, const ravlynConnectionEvent *event);
// The title handed to the library (feed thread).
void serviceNoteTitle(ravlynFrontEnd *fe, const char *title);
// Levels, dead-air detection and LEVEL lines of one captured block; feed thread.
void serviceTakeBlock(ravlynFrontEnd *fe, const float *block, int frames, int channels, int rate);
// The status file's last version, state "stopped"; shutdown thread.
void serviceWriteFinalStatus(ravlynFrontEnd *fe);

// overflow.cpp
// Prints the "ringbuffer full" lines for what the callback counted; never ends.
void *ravlyn_overflow_thread(void *arg);
// Sets up the reporter's and the watcher's waits; main thread, before the
// threads start and before jack_activate.
void initOverflowWaits(ravlynFrontEnd *fe);
// Gives up a server that does not keep up (see overflow.cpp); never ends.
void *ravlyn_keep_up_thread(void *arg);
// The source connection as its events tell it: RAVLYN_EVENT_CONNECTED (on the
// thread that connected) makes its descriptor the one watched,
// RAVLYN_EVENT_DISCONNECTING (before the descriptor is closed) ends the
// watch. Any thread.
void watchSourceEvent(ravlynFrontEnd *fe, int kind);
// A connection event the reconnect thread acts on (a drop, the end of a
// connection) wakes it from its idle wait. Any thread.
void reconnectSourceEvent(ravlynFrontEnd *fe, int kind);

// ravlyn.cpp
void serverStatusCallback(void *record, void *payload);
void connectionEventCallback(void *record, const ravlynConnectionEvent *event);
void generalStatusCallback(void *record, void *payload);
void setLogFlags(ravlynFrontEnd *fe);

#endif
