// ravlyn: captures one or two JACK ports and streams them through libravlyn.
// Start-up, the command line, the console printers and the shutdown.
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "archive_internal.h"
#include "codec/aac.h"
#include <new>

#include "base/clock.h"
#include "frontend.h"

// A ring buffer holds at least two blocks, so the feed thread can take one
// while JACK fills the next, and at most this much audio: more is memory no
// network stall needs.
static const int kRingBufferMaxSeconds = 60;
// What the stop waits for the console to show its last lines.
static const double kStopConsoleSeconds = 0.5;

static const char *const kUsage[] = {
    "usage: ravlyn -c configfile [ -n jack_client_name ] [ -p portmatch ] [ jackport1 [ jackport2 ... ]]",
    "Where:",
    "-c : config file that specified encoding settings",
    "-n : name used to register with jackd",
    "-p : if specified, ravlyn will connect to the first two output ports matching this name.",
    "jackportX : explicitly specify a jack port name",
};

// Status texts carry outside text (host, mount, the server's answer): its
// control bytes are shown as "?" so none can rewrite the console.
// A status line that comes again within a minute (an attempt after attempt
// to a server that is away or refuses) is counted, not said; see repeat.cpp.

static void sayStatusLine(void *, const char *line) { consoleLine(line); }

static void printStatus(ravlynFrontEnd *fe, const char *prefix, const void *payload) {
    char shown[4096], line[4200];
    ravlynConsoleText(shown, sizeof shown, (const char *)payload);
    textFormat(line, sizeof line, "%s: %s", prefix, shown);
    pthread_mutex_lock(&fe->statusRepeatLock);
    ravlynRepeatOffer(&fe->statusRepeats, line, monotonicMilliseconds(), sayStatusLine, nullptr);
    pthread_mutex_unlock(&fe->statusRepeatLock);
}

void serverStatusCallback(void *record, void *payload) {
    ravlynFrontEnd *fe = ravlynFrontEndOf(record);
    if (fe->serverFlag) printStatus(fe, "SERVER", payload);
}

// A test seam: RAVLYN_TEST_REPEAT_MILLIS shortens the minute, so a test can
// see every attempt's lines. Main thread, before any status line.
static void setStatusRepeatWindow(ravlynFrontEnd *fe) {
    const char *seam = getenv("RAVLYN_TEST_REPEAT_MILLIS");
    if (seam && atol(seam) > 0) fe->statusRepeats.windowMillis = atol(seam);
}

// Going on or off the air is news: every line of the connection that
// follows is said, however recently the last one like it was.
static void statusLinesAfresh(ravlynFrontEnd *fe) {
    pthread_mutex_lock(&fe->statusRepeatLock);
    ravlynRepeatReset(&fe->statusRepeats, monotonicMilliseconds(), sayStatusLine, nullptr);
    pthread_mutex_unlock(&fe->statusRepeatLock);
}

// Before the event's text reaches serverStatusCallback, on the thread that
// changed the connection.
void connectionEventCallback(void *record, const ravlynConnectionEvent *event) {
    ravlynFrontEnd *fe = ravlynFrontEndOf(record);
    watchSourceEvent(fe, event->kind);
    reconnectSourceEvent(fe, event->kind);
    serviceNoteConnectionEvent(fe, event);
    if (event->kind == RAVLYN_EVENT_CONNECTED || event->kind == RAVLYN_EVENT_DISCONNECTING) statusLinesAfresh(fe);
}

void generalStatusCallback(void *record, void *payload) {
    ravlynFrontEnd *fe = ravlynFrontEndOf(record);
    if (fe->generalFlag) printStatus(fe, "GENERAL", payload);
}

// The OutputControl switches only ever turn on: all three start at 1.
// OutputReportSeconds sets the OUTPUT line's interval; 0 or less silences it.
void setLogFlags(ravlynFrontEnd *fe) {
    if (strstr(fe->g.outputControl, "GENERAL")) fe->generalFlag = 1;
    if (strstr(fe->g.outputControl, "SERVER")) fe->serverFlag = 1;
    if (strstr(fe->g.outputControl, "OUTPUT")) fe->outputFlag = 1;
    fe->outputSeconds = fe->g.outputReportSeconds;
    if (fe->outputSeconds <= 0) fe->outputFlag = 0;
}

// Seams the end-to-end tests reach through the environment, so they need not
// wait out the program's real intervals; unset, the program's values hold.
static void takeTestSeams() {
    const char *splitMinute = getenv("RAVLYN_TEST_SPLIT_MINUTE_SECONDS");
    if (splitMinute) setArchiveSplitMinuteForTests(atol(splitMinute));
    const char *aacLibrary = getenv("RAVLYN_TEST_AAC_LIBRARY");
    if (aacLibrary) setAacLibraryForTests(aacLibrary);
}

static void usageAndExit() {
    for (const char *line : kUsage) consoleErrorLine(line);
    consoleExit(1);
}

// Only a regular file can be read as settings: a directory, a FIFO (whose
// open would wait for a writer, and whose writer may never stop) or a device
// such as /dev/zero is refused like a missing or unreadable file; so is a
// path too long for the record to keep, which would be read cut short, from
// another file or from none.
static void readConfigOrExit(ravlynFrontEnd *fe, const char *path) {
    FILE *probe = nullptr;
    if (strlen(path) >= sizeof fe->g.configFileName || ravlynOpenRegularFile(path, &probe) != 1) {
        consoleFormat("Cannot open config file (%s)", path);
        consoleExit(1);
    }
    fclose(probe);
    setConfigFileName(&fe->g, path);
    readConfigFile(&fe->g, 1);
}

static const struct option kLongOptions[] = {
    {"portmatch", required_argument, nullptr, 'p'}, {"name", required_argument, nullptr, 'n'},
    {"config", required_argument, nullptr, 'c'},    {"duration", required_argument, nullptr, 'd'},
    {"file", required_argument, nullptr, 'f'},      {"bitdepth", required_argument, nullptr, 'b'},
    {"bufsize", required_argument, nullptr, 'B'},   {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},         {nullptr, 0, nullptr, 0},
};

// Parses the options in order (each -c is read when reached, --version ends
// the program when reached) and returns the number of errors counted; a
// command line without -c counts as one, as nothing could be streamed.
static int parseOptions(ravlynFrontEnd *fe, int argc, char **argv, char *clientName, size_t nameSize) {
    int errors = 0;
    int configRead = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "p:n:c:d:f:b:B:h", kLongOptions, nullptr)) != -1) {
        switch (opt) {
        case 'p':
            if (!textCopy(fe->portMatch, optarg)) errors++;
            fe->getFirstTwo = 1;
            break;
        case 'n':
            if (!textCopy(clientName, nameSize, optarg)) errors++;
            break;
        case 'c':
            readConfigOrExit(fe, optarg);
            configRead = 1;
            break;
        case 'd':
            fe->duration = atoi(optarg);
            break;
        case 'f':
            fe->filePath = optarg;
            break;
        case 'b':
            fe->bitdepth = atoi(optarg);
            break;
        case 'B':
            fe->ringBufferSize = (uint32_t)atol(optarg);
            fe->ringBufferText = optarg;
            break;
        case 'h':
            errors++;
            break;
        case 'V':
            consoleFormat("ravlyn %s", RAVLYN_VERSION);
            consoleExit(0);
        default:
            consoleErrorLine("error");
            errors++;
            break;
        }
    }
    return configRead ? errors : errors + 1;
}

static void printOnStderr(void *, void *payload) { consoleErrorLine((const char *)payload); }

static void printOnStdout(void *, void *payload) { consoleLine((const char *)payload); }

// Main thread, before activation; ends the program when -B is out of range.
static void checkRingBufferOrExit(ravlynFrontEnd *fe, int captureRate) {
    if (!fe->ringBufferText) return;
    long lowest = 2L * RAVLYN_BLOCK_BYTES;
    long highest = (long)kRingBufferMaxSeconds * captureRate * (long)sizeof(float);
    long bytes = 0;
    int number = ravlynParseWhole(fe->ringBufferText, &bytes);
    if (number && bytes >= lowest && bytes <= highest) return;
    char shown[64];
    ravlynConsoleText(shown, sizeof shown, fe->ringBufferText);
    char line[256];
    textFormat(line, sizeof line,
               "-B %s is %s: write a number of bytes from %ld to %ld (two blocks to %d s of audio at %d Hz)", shown,
               number ? "out of range" : "not a number", lowest, highest, kRingBufferMaxSeconds, captureRate);
    LogMessage(&fe->g, LOG_ERROR, "ravlyn", __LINE__, "%s", line);
    consoleErrorLine(line);
    jack_client_close(fe->client);
    consoleExit(1);
}

// JACK's shutdown callback runs like a signal handler: it only raises a flag
// and SIGTERM, and the shutdown thread does the work.
static void jack_shutdown(void *arg) {
    static_cast<ravlynFrontEnd *>(arg)->jackServerGone = 1;
    kill(getpid(), SIGTERM);
}

// Present only in sanitizer builds. The process ends through _exit, which
// skips the leak check LeakSanitizer would run at exit, so the shutdown asks
// for one itself; normal builds see a null address and do nothing.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

// 0 for a stop that was asked for and completed the archive; 1 when the JACK
// server went away.
static int shutdownExitStatus(ravlynFrontEnd *fe) {
    if (fe->jackServerGone.load()) return 1;
    return fe->g.saveFile ? 1 : 0;
}

static void reopenLog(ravlynFrontEnd *fe) {
    if (reopenLogFile(&fe->g)) LogMessage(&fe->g, LOG_INFO, "ravlyn", __LINE__, "Log file reopened (SIGHUP)");
}

// The log settings are read on the main thread; a SIGHUP that comes before
// they are complete is kept and acted on by the main thread once they are.
// fe->settingsState starts at kReadingSettings (0).
enum { kReadingSettings, kSettingsRead, kHangupWhileReading };

static void hangup(ravlynFrontEnd *fe) {
    int expected = kReadingSettings;
    if (fe->settingsState.compare_exchange_strong(expected, kHangupWhileReading)) return;
    if (expected == kSettingsRead) reopenLog(fe);
}

static void settingsComplete(ravlynFrontEnd *fe) {
    if (fe->settingsState.exchange(kSettingsRead) == kHangupWhileReading) reopenLog(fe);
}

// SIGHUP is log rotation: the log file is reopened under its name and
// streaming goes on. Returns once SIGINT or SIGTERM arrived.
static void waitForStopSignal(ravlynFrontEnd *fe) {
    for (;;) {
        int sig = 0;
        if (sigwait(&fe->stopSignals, &sig) != 0) continue;
        if (sig != SIGHUP) return;
        hangup(fe);
    }
}

// Signal thread: waits for SIGINT, SIGTERM or SIGHUP (blocked in every other
// thread), so the work runs on an ordinary thread, never in a handler. A stop
// makes every wait in the library end at once, so the title-request thread,
// a connect under way and the feed thread all come to rest promptly; only
// then, with nothing else using it, does the library complete and close the
// archive before the process ends.
static void *shutdown_thread(void *arg) {
    ravlynFrontEnd *fe = static_cast<ravlynFrontEnd *>(arg);
    waitForStopSignal(fe);
    consoleErrorLine("JACK shutdown");
    // Stopping first, so the health thread says nothing else once the
    // manager heard STOPPING=1.
    fe->stopping = 1;
    serviceNotify("STOPPING=1");
    wakeReconnectThread(fe);
    ravlynRequestStop(&fe->g);
    pthread_join(fe->titleRequestThread, nullptr);
    pthread_mutex_lock(&fe->connectLock);
    pthread_mutex_lock(&fe->ravlyn_thread_lock);
    fe->g.forceStop = 1;  // a send failing now schedules no reconnect
    // What the feed thread had not taken yet goes to the archive only: the
    // server's socket is shut already.
    fe->g.offAir = 1;
    drainCapturedAudio(fe);
    if (fe->g.isConnected.load() || fe->g.saveFile || fe->g.programmeRunning.load()) disconnectFromServer(&fe->g);
    int exitStatus = shutdownExitStatus(fe);
    serviceWriteFinalStatus(fe);
    // The console gets a moment to show the last lines, never more.
    consoleDrain(kStopConsoleSeconds);
    if (__lsan_do_recoverable_leak_check) __lsan_do_recoverable_leak_check();
    _exit(exitStatus);
    return nullptr;
}

// Blocks the signals first, so no other thread ever receives them, then
// starts the title-request thread and the shutdown thread.
static void startShutdownThread(ravlynFrontEnd *fe) {
    sigset_t *signals = &fe->stopSignals;
    sigemptyset(signals);
    sigaddset(signals, SIGINT);
    sigaddset(signals, SIGTERM);
    sigaddset(signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, signals, nullptr);
    ravlynQueueTitleRequests(&fe->g);
    if (pthread_create(&fe->titleRequestThread, nullptr, ravlyn_title_request_thread, fe) != 0) {
        consoleErrorLine("cannot start the title request thread");
        consoleExit(1);
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, shutdown_thread, fe) != 0) {
        consoleErrorLine("cannot start the shutdown thread");
        consoleExit(1);
    }
    pthread_detach(thread);
}

// The first connection. A failure before the encoder start (no server yet,
// password refused) is retried like a drop; an encoder that cannot start
// never will, so that ends the program.
static void firstConnection(ravlynFrontEnd *fe) {
    presetTitleFromFile(fe);
    pthread_mutex_lock(&fe->connectLock);
    fe->g.disconnectTime = (int32_t)time(nullptr);
    fe->g.disconnectMillis = monotonicMilliseconds();
    fe->g.reconnectPending = 1;  // connectToServer clears it once the encoder start was tried
    int connected = connectToServer(&fe->g);
    if (!connected && fe->g.reconnectPending.load()) {
        fe->g.disconnectTime = (int32_t)time(nullptr);
        fe->g.disconnectMillis = monotonicMilliseconds();
    }
    int encoderFailed = !connected && !fe->g.reconnectPending.load();
    pthread_mutex_unlock(&fe->connectLock);
    if (encoderFailed) {
        jack_client_close(fe->client);
        consoleExit(1);
    }
}

void initializeFrontEnd(ravlynFrontEnd *fe) {
    initializeGlobals(&fe->g);
    fe->g.owner = fe;
    pthread_mutex_init(&fe->ravlyn_thread_lock, nullptr);
    pthread_cond_init(&fe->data_ready, nullptr);
    pthread_mutex_init(&fe->titleLock, nullptr);
    pthread_mutex_init(&fe->connectLock, nullptr);
    pthread_mutex_init(&fe->healthLock, nullptr);
    pthread_mutex_init(&fe->sourceLock, nullptr);
    pthread_mutex_init(&fe->keepUpWaitLock, nullptr);
    pthread_mutex_init(&fe->rateLock, nullptr);
    pthread_mutex_init(&fe->reconnectWaitLock, nullptr);
    pthread_mutex_init(&fe->statusRepeatLock, nullptr);
    fe->ringBufferSize = RAVLYN_DEFAULT_RINGBUFFER;
    fe->generalFlag = 1;
    fe->serverFlag = 1;
    fe->outputFlag = 1;
    fe->outputSeconds = 3;
    fe->sourceFd = -1;
}

int main(int argc, char **argv) {
    // Static storage, value-initialised as initializeGlobals asks; every
    // thread and callback gets a pointer to it.
    static ravlynFrontEnd frontEnd;
    ravlynFrontEnd *fe = &frontEnd;
    initializeFrontEnd(fe);
    takeTestSeams();
    // A line written directly (before the console writer runs, or by the
    // library were it not running) reaches a pipe at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A closed console pipe must not kill the process with an archive open.
    signal(SIGPIPE, SIG_IGN);
    // Nor a file size limit: the write fails instead, the archive ends there
    // and the stream goes on.
    signal(SIGXFSZ, SIG_IGN);
    // Blocked before any thread starts (JACK's included), so only the
    // shutdown thread ever receives them.
    startShutdownThread(fe);
    // Every console line goes through the writer from here on.
    consoleStart();
    setStatusRepeatWindow(fe);

    opterr = 0;

    setServerStatusCallback(&fe->g, serverStatusCallback);
    setConnectionEventCallback(&fe->g, connectionEventCallback);
    setGeneralStatusCallback(&fe->g, generalStatusCallback);
    setWriteBytesCallback(&fe->g, writeBytesCallback);
    // The UI set carries ExternalFile and OutputControl, which this program reads.
    addBasicEncoderSettings(&fe->g);
    addUISettings(&fe->g);

    static char clientName[1024];
    textCopy(clientName, "ravlyn");
    int errors = parseOptions(fe, argc, argv, clientName, sizeof clientName);
    int portArgs = argc - optind;
    if (errors || (portArgs == 0 && !fe->getFirstTwo) || (!fe->getFirstTwo && portArgs > 2)) usageAndExit();
    settingsComplete(fe);
    if (ravlynCheckSettings(&fe->g, printOnStderr) > 0) consoleExit(1);

    // libjack writes its own lines straight to standard error: the start-up
    // warnings go out first, so they stay above them (at most 1 s when
    // nobody reads the console).
    consoleDrain(1.0);
    jack_status_t status;
    fe->client = jack_client_open(clientName, JackNoStartServer, &status);
    if (!fe->client) {
        consoleErrorLine("jack server not running?");
        consoleExit(1);
    }

    fe->currentChannels = fe->getFirstTwo ? 2 : portArgs;
    fe->portsReady = 0;
    setLogFlags(fe);

    fe->currentSamplerate = (int)jack_get_sample_rate(fe->client);
    checkRingBufferOrExit(fe, fe->currentSamplerate);
    fitRingBufferToPeriod(fe, jack_get_buffer_size(fe->client));
    fe->captureEnabled = 0;
    pthread_create(&fe->feedThread, nullptr, ravlyn_thread, fe);
    pthread_create(&fe->metadataThread, nullptr, ravlyn_metadata_thread, fe);
    initReconnectWake(fe);
    pthread_create(&fe->reconnectThread, nullptr, ravlyn_reconnect_thread, fe);
    initOverflowWaits(fe);
    pthread_create(&fe->overflowThread, nullptr, ravlyn_overflow_thread, fe);
    pthread_create(&fe->keepUpThread, nullptr, ravlyn_keep_up_thread, fe);
    // Only the feed thread is waited for; the poller may end early.
    pthread_detach(fe->metadataThread);
    pthread_detach(fe->reconnectThread);
    pthread_detach(fe->overflowThread);
    pthread_detach(fe->keepUpThread);

    jack_set_process_callback(fe->client, process, fe);
    jack_on_shutdown(fe->client, jack_shutdown, fe);
    watchPortRegistrations(fe);
    if (jack_activate(fe->client) != 0) consoleErrorLine("cannot activate client");

    setup_ports((uint32_t)fe->currentChannels, argv + optind, fe);
    ravlynDescribeSettings(&fe->g, printOnStdout);
    startPortWatcher(fe);
    serviceStart(fe);

    // ArchiveContinuous: the archive records from the first captured block,
    // before and whatever the first connection does.
    if (!ravlynStartProgramme(&fe->g)) {
        fflush(stdout);
        jack_client_close(fe->client);
        exit(1);
    }
    fe->captureEnabled = 1;
    firstConnection(fe);
    pthread_join(fe->feedThread, nullptr);
    return 0;
}
