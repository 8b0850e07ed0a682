// The capture front end's shared state: the context record handed to the JACK
// callbacks and the worker threads, and the process-wide globals of ravlyn.cpp,
// capture.cpp and threads.cpp.
#ifndef RAVLYN_FRONTEND_H
#define RAVLYN_FRONTEND_H

#include <pthread.h>
#include <stdint.h>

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

struct _thread_info {
    pthread_t feedThread;
    pthread_t metadataThread;
    pthread_t reconnectThread;
    pthread_t overflowThread;
    pthread_t keepUpThread;
    int32_t duration;
    uint32_t ringBufferSize;
    jack_client_t *client;
    uint32_t channels;
    int32_t bitdepth;
    char *filePath;
    std::atomic<uint32_t> captureEnabled;
    std::atomic<uint32_t> portsReady;
    int32_t status;
};

extern ravlynGlobals g;

// Captured audio as JACK delivers it (not the stream's settings in g).
extern int currentSamplerate;
extern int currentChannels;

extern int getFirstTwo;
extern char portMatch[255];

// Console printer switches; written once at start-up, before any thread runs.
extern int generalFlag;
extern int serverFlag;
extern int outputFlag;
// Seconds over which one OUTPUT line's rate is taken (OutputReportSeconds).
extern int outputSeconds;

extern uint32_t nports;
extern jack_port_t **ports;
extern jack_ringbuffer_t **rb;

// Copies into and out of a ring buffer, as jack_ringbuffer_write/read do.
// The queue's hand-over happens inside libjack, where ThreadSanitizer cannot
// see it; these tell it (in that build only) that the bytes one side copied
// before moving its pointer are what the other side copies after seeing the
// move. Lock-free and allocation-free, so fit for the real-time callback.
size_t ringWrite(jack_ringbuffer_t *ring, const char *data, size_t bytes);
size_t ringRead(jack_ringbuffer_t *ring, char *data, size_t bytes);

// What the JACK callback could not store: how often, and the byte counts of
// the latest time (what it tried to write, and what was available or written).
struct ringOverflowCount {
    std::atomic<uint64_t> events{0};
    std::atomic<int32_t> bytes{0};
    std::atomic<int32_t> other{0};
};
// Periods refused because a channel lacked room, and writes that came short.
extern ringOverflowCount refusedPeriods;
extern ringOverflowCount shortWrites;
// Lock-free and never waits: for the JACK callback.
void countOverflow(ringOverflowCount *count, size_t bytes, size_t other);

// Wakes the feed thread; the feed thread holds the lock except while it waits.
extern pthread_mutex_t ravlyn_thread_lock;
extern pthread_cond_t data_ready;

// Title hand-off between the poller, the feed thread and the reconnect thread.
// Both texts are touched only under titleLock (never by the JACK callback).
extern std::atomic<int> changeMetadata;
extern char currentTitle[RAVLYN_TITLE_SIZE];
extern char oldcurrentTitle[RAVLYN_TITLE_SIZE];
extern pthread_mutex_t titleLock;

// Held around every connectToServer and by the shutdown, so a stop never
// tears down a connection that another thread is still building.
extern pthread_mutex_t connectLock;
// Set once the shutdown has begun; the reconnect thread then stays idle.
extern std::atomic<int> stopping;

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
void setup_ports(uint32_t count, char **names, _thread_info *info);
int process(jack_nframes_t nframes, void *arg);
// Asks JACK for port (un)registration and period-size news; before jack_activate.
void watchPortRegistrations(_thread_info *info);
// Raises info->ringBufferSize, with a line saying so, when a ring buffer of
// that size cannot hold two JACK periods of `frames`; main thread, before
// setup_ports. (After a period change the port watcher raises the rings.)
void fitRingBufferToPeriod(_thread_info *info, uint32_t frames);
// Starts the thread that reconnects a source port that went away and came
// back (by name, or by the -p pattern); after setup_ports.
void startPortWatcher(_thread_info *info);
void *ravlyn_ports_thread(void *arg);

// threads.cpp
void *ravlyn_thread(void *arg);
void *ravlyn_metadata_thread(void *arg);
// Takes the title file's first line as the current title before the first
// connection, so the stream starts with it (an Ogg stream then needs no new
// logical stream for it). Main thread, before the first connection.
void presetTitleFromFile();
void *ravlyn_reconnect_thread(void *arg);
// Sets up the reconnect thread's wait; main thread, before the thread starts.
void initReconnectWake();
// Ends the reconnect thread's wait at once (a stop); any thread.
void wakeReconnectThread();
void *ravlyn_title_request_thread(void *arg);
void writeBytesCallback(void *record, void *payload);

// service.cpp. Progress counters of the watchdog: blocks the feed thread
// took and passes of the reconnect thread; the stream rate of the last window.
extern std::atomic<uint64_t> feedBlocks;
extern std::atomic<uint64_t> reconnectPasses;
extern std::atomic<long> streamKbps;
// One notify-protocol message ("READY=1", "STOPPING=1", ...), sent without
// waiting: 1 when it went out, 0 when the manager's queue was full (the
// message is dropped), without a service manager or when built without
// libsystemd. READY=1 and STOPPING=1 are tried for at most 0.2 s. Any thread,
// holding no lock.
int serviceNotify(const char *text);
// READY=1, then the health thread (STATUS=, WATCHDOG=1, the status file).
// Main thread, once the JACK ports are connected.
void serviceStart(_thread_info *info);
// A connection event (any thread): counts connections, keeps the last error.
void serviceNoteConnectionEvent(const ravlynConnectionEvent *event);
// The title handed to the library (feed thread).
void serviceNoteTitle(const char *title);
// Levels, dead-air detection and LEVEL lines of one captured block; feed thread.
void serviceTakeBlock(const float *block, int frames, int channels, int rate);
// The status file's last version, state "stopped"; shutdown thread.
void serviceWriteFinalStatus();

// overflow.cpp
// Prints the "ringbuffer full" lines for what the callback counted; never ends.
void *ravlyn_overflow_thread(void *arg);
// Gives up a server that does not keep up (see overflow.cpp); never ends.
void *ravlyn_keep_up_thread(void *arg);
// The source connection as its events tell it: RAVLYN_EVENT_CONNECTED (on the
// thread that connected) makes its descriptor the one watched,
// RAVLYN_EVENT_DISCONNECTING (before the descriptor is closed) ends the
// watch. Any thread.
void watchSourceEvent(int kind);

// ravlyn.cpp
void serverStatusCallback(void *record, void *payload);
void connectionEventCallback(void *record, const ravlynConnectionEvent *event);
void generalStatusCallback(void *record, void *payload);
void setLogFlags();

#endif
