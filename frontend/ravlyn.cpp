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
#include <new>

#include "base/clock.h"
#include "frontend.h"

// Static storage starts value-initialised, as initializeGlobals asks; main
// starts it with that before anything else touches it.
ravlynGlobals g;

int currentSamplerate = 0;
int currentChannels = 0;
int getFirstTwo = 0;
char portMatch[255];
int generalFlag = 1;
int serverFlag = 1;
int outputFlag = 1;
int outputSeconds = 3;

pthread_mutex_t ravlyn_thread_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t data_ready = PTHREAD_COND_INITIALIZER;
pthread_mutex_t connectLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> stopping{0};

// A ring buffer holds at least two blocks, so the feed thread can take one
// while JACK fills the next, and at most this much audio: more is memory no
// network stall needs.
static const int kRingBufferMaxSeconds = 60;
// The -B text as given, checked once the JACK rate is known; null: the default.
static const char *ringBufferText = nullptr;

// Sends the title requests, off the feed thread; joined by the shutdown.
static pthread_t titleRequestThread;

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
static pthread_mutex_t statusRepeatLock = PTHREAD_MUTEX_INITIALIZER;
static ravlynRepeatFilter statusRepeats;

static void sayStatusLine(void *, const char *line) { consoleLine(line); }

static void printStatus(const char *prefix, const void *payload) {
    char shown[4096], line[4200];
    ravlynConsoleText(shown, sizeof shown, (const char *)payload);
    textFormat(line, sizeof line, "%s: %s", prefix, shown);
    pthread_mutex_lock(&statusRepeatLock);
    ravlynRepeatOffer(&statusRepeats, line, monotonicMilliseconds(), sayStatusLine, nullptr);
    pthread_mutex_unlock(&statusRepeatLock);
}

void serverStatusCallback(void *, void *payload) {
    if (serverFlag) printStatus("SERVER", payload);
}

// A test seam: RAVLYN_TEST_REPEAT_MILLIS shortens the minute, so a test can
// see every attempt's lines. Main thread, before any status line.
static void setStatusRepeatWindow() {
    const char *seam = getenv("RAVLYN_TEST_REPEAT_MILLIS");
    if (seam && atol(seam) > 0) statusRepeats.windowMillis = atol(seam);
}

// Going on or off the air is news: every line of the connection that
// follows is said, however recently the last one like it was.
static void statusLinesAfresh() {
    pthread_mutex_lock(&statusRepeatLock);
    ravlynRepeatReset(&statusRepeats, monotonicMilliseconds(), sayStatusLine, nullptr);
    pthread_mutex_unlock(&statusRepeatLock);
}

// Before the event's text reaches serverStatusCallback, on the thread that
// changed the connection.
void connectionEventCallback(void *, const ravlynConnectionEvent *event) {
    watchSourceEvent(event->kind);
    serviceNoteConnectionEvent(event);
    if (event->kind == RAVLYN_EVENT_CONNECTED || event->kind == RAVLYN_EVENT_DISCONNECTING) statusLinesAfresh();
}

void generalStatusCallback(void *, void *payload) {
    if (generalFlag) printStatus("GENERAL", payload);
}

// The OutputControl switches only ever turn on: all three start at 1.
// OutputReportSeconds sets the OUTPUT line's interval; 0 or less silences it.
void setLogFlags() {
    if (strstr(g.outputControl, "GENERAL")) generalFlag = 1;
    if (strstr(g.outputControl, "SERVER")) serverFlag = 1;
    if (strstr(g.outputControl, "OUTPUT")) outputFlag = 1;
    outputSeconds = g.outputReportSeconds;
    if (outputSeconds <= 0) outputFlag = 0;
}

// Seams the end-to-end tests reach through the environment, so they need not
// wait out the program's real intervals; unset, the program's values hold.
static void takeTestSeams() {
    const char *splitMinute = getenv("RAVLYN_TEST_SPLIT_MINUTE_SECONDS");
    if (splitMinute) setArchiveSplitMinuteForTests(atol(splitMinute));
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
static void readConfigOrExit(const char *path) {
    FILE *probe = nullptr;
    if (strlen(path) >= sizeof g.configFileName || ravlynOpenRegularFile(path, &probe) != 1) {
        consoleFormat("Cannot open config file (%s)", path);
        consoleExit(1);
    }
    fclose(probe);
    setConfigFileName(&g, path);
    readConfigFile(&g, 1);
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
static int parseOptions(int argc, char **argv, _thread_info *info, char *clientName, size_t nameSize) {
    int errors = 0;
    int configRead = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "p:n:c:d:f:b:B:h", kLongOptions, nullptr)) != -1) {
        switch (opt) {
        case 'p':
            if (!textCopy(portMatch, optarg)) errors++;
            getFirstTwo = 1;
            break;
        case 'n':
            if (!textCopy(clientName, nameSize, optarg)) errors++;
            break;
        case 'c':
            readConfigOrExit(optarg);
            configRead = 1;
            break;
        case 'd':
            info->duration = atoi(optarg);
            break;
        case 'f':
            info->filePath = optarg;
            break;
        case 'b':
            info->bitdepth = atoi(optarg);
            break;
        case 'B':
            info->ringBufferSize = (uint32_t)atol(optarg);
            ringBufferText = optarg;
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
static void checkRingBufferOrExit(_thread_info *info, int captureRate) {
    if (!ringBufferText) return;
    long lowest = 2L * RAVLYN_BLOCK_BYTES;
    long highest = (long)kRingBufferMaxSeconds * captureRate * (long)sizeof(float);
    long bytes = 0;
    int number = ravlynParseWhole(ringBufferText, &bytes);
    if (number && bytes >= lowest && bytes <= highest) return;
    char shown[64];
    ravlynConsoleText(shown, sizeof shown, ringBufferText);
    char line[256];
    textFormat(line, sizeof line,
               "-B %s is %s: write a number of bytes from %ld to %ld (two blocks to %d s of audio at %d Hz)", shown,
               number ? "out of range" : "not a number", lowest, highest, kRingBufferMaxSeconds, captureRate);
    LogMessage(&g, LOG_ERROR, "ravlyn", __LINE__, "%s", line);
    consoleErrorLine(line);
    jack_client_close(info->client);
    consoleExit(1);
}

// Set by JACK's shutdown callback: the stop was not asked for, so the exit
// status says so and a service manager brings the program back.
static std::atomic<int> jackServerGone{0};

// JACK's shutdown callback runs like a signal handler: it only raises a flag
// and SIGTERM, and the shutdown thread does the work.
static void jack_shutdown(void *) {
    jackServerGone = 1;
    kill(getpid(), SIGTERM);
}

// Present only in sanitizer builds. The process ends through _exit, which
// skips the leak check LeakSanitizer would run at exit, so the shutdown asks
// for one itself; normal builds see a null address and do nothing.
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));

// 0 for a stop that was asked for and completed the archive; 1 when the JACK
// server went away.
static int shutdownExitStatus() {
    if (jackServerGone.load()) return 1;
    return g.saveFile ? 1 : 0;
}

static void reopenLog() {
    if (reopenLogFile(&g)) LogMessage(&g, LOG_INFO, "ravlyn", __LINE__, "Log file reopened (SIGHUP)");
}

// The log settings are read on the main thread; a SIGHUP that comes before
// they are complete is kept and acted on by the main thread once they are.
enum { kReadingSettings, kSettingsRead, kHangupWhileReading };
static std::atomic<int> settingsState{kReadingSettings};

static void hangup() {
    int expected = kReadingSettings;
    if (settingsState.compare_exchange_strong(expected, kHangupWhileReading)) return;
    if (expected == kSettingsRead) reopenLog();
}

static void settingsComplete() {
    if (settingsState.exchange(kSettingsRead) == kHangupWhileReading) reopenLog();
}

// SIGHUP is log rotation: the log file is reopened under its name and
// streaming goes on. Returns once SIGINT or SIGTERM arrived.
static void waitForStopSignal(sigset_t *signals) {
    for (;;) {
        int sig = 0;
        if (sigwait(signals, &sig) != 0) continue;
        if (sig != SIGHUP) return;
        hangup();
    }
}

// Signal thread: waits for SIGINT, SIGTERM or SIGHUP (blocked in every other
// thread), so the work runs on an ordinary thread, never in a handler. A stop
// makes every wait in the library end at once, so the title-request thread,
// a connect under way and the feed thread all come to rest promptly; only
// then, with nothing else using it, does the library complete and close the
// archive before the process ends.
static void *shutdown_thread(void *arg) {
    sigset_t *signals = (sigset_t *)arg;
    waitForStopSignal(signals);
    consoleErrorLine("JACK shutdown");
    serviceNotify("STOPPING=1");
    stopping = 1;
    wakeReconnectThread();
    ravlynRequestStop(&g);
    pthread_join(titleRequestThread, nullptr);
    pthread_mutex_lock(&connectLock);
    pthread_mutex_lock(&ravlyn_thread_lock);
    g.forceStop = 1;  // a send failing now schedules no reconnect
    if (g.isConnected.load() || g.saveFile || g.programmeRunning.load()) disconnectFromServer(&g);
    int exitStatus = shutdownExitStatus();
    serviceWriteFinalStatus();
    // The console gets a moment to show the last lines, never more.
    consoleDrain(kStopConsoleSeconds);
    if (__lsan_do_recoverable_leak_check) __lsan_do_recoverable_leak_check();
    _exit(exitStatus);
    return nullptr;
}

// Blocks the signals first, so no other thread ever receives them, then
// starts the title-request thread and the shutdown thread.
static void startShutdownThread(sigset_t *signals) {
    sigemptyset(signals);
    sigaddset(signals, SIGINT);
    sigaddset(signals, SIGTERM);
    sigaddset(signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, signals, nullptr);
    ravlynQueueTitleRequests(&g);
    if (pthread_create(&titleRequestThread, nullptr, ravlyn_title_request_thread, nullptr) != 0) {
        consoleErrorLine("cannot start the title request thread");
        consoleExit(1);
    }
    pthread_t thread;
    if (pthread_create(&thread, nullptr, shutdown_thread, signals) != 0) {
        consoleErrorLine("cannot start the shutdown thread");
        consoleExit(1);
    }
    pthread_detach(thread);
}

// The first connection. A failure before the encoder start (no server yet,
// password refused) is retried like a drop; an encoder that cannot start
// never will, so that ends the program.
static void firstConnection(_thread_info *info) {
    presetTitleFromFile();
    pthread_mutex_lock(&connectLock);
    g.disconnectTime = (int32_t)time(nullptr);
    g.disconnectMillis = monotonicMilliseconds();
    g.reconnectPending = 1;  // connectToServer clears it once the encoder start was tried
    int connected = connectToServer(&g);
    if (!connected && g.reconnectPending.load()) {
        g.disconnectTime = (int32_t)time(nullptr);
        g.disconnectMillis = monotonicMilliseconds();
    }
    int encoderFailed = !connected && !g.reconnectPending.load();
    pthread_mutex_unlock(&connectLock);
    if (encoderFailed) {
        jack_client_close(info->client);
        consoleExit(1);
    }
}

int main(int argc, char **argv) {
    initializeGlobals(&g);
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
    static sigset_t shutdownSignals;
    startShutdownThread(&shutdownSignals);
    // Every console line goes through the writer from here on.
    consoleStart();
    setStatusRepeatWindow();

    opterr = 0;
    _thread_info info{};
    info.ringBufferSize = RAVLYN_DEFAULT_RINGBUFFER;

    setServerStatusCallback(&g, serverStatusCallback);
    setConnectionEventCallback(&g, connectionEventCallback);
    setGeneralStatusCallback(&g, generalStatusCallback);
    setWriteBytesCallback(&g, writeBytesCallback);
    // The UI set carries ExternalFile and OutputControl, which this program reads.
    addBasicEncoderSettings(&g);
    addUISettings(&g);

    static char clientName[1024];
    textCopy(clientName, "ravlyn");
    int errors = parseOptions(argc, argv, &info, clientName, sizeof clientName);
    int portArgs = argc - optind;
    if (errors || (portArgs == 0 && !getFirstTwo) || (!getFirstTwo && portArgs > 2)) usageAndExit();
    settingsComplete();
    if (ravlynCheckSettings(&g, printOnStderr) > 0) consoleExit(1);

    // libjack writes its own lines straight to standard error: the start-up
    // warnings go out first, so they stay above them (at most 1 s when
    // nobody reads the console).
    consoleDrain(1.0);
    jack_status_t status;
    info.client = jack_client_open(clientName, JackNoStartServer, &status);
    if (!info.client) {
        consoleErrorLine("jack server not running?");
        consoleExit(1);
    }

    info.channels = getFirstTwo ? 2 : (uint32_t)portArgs;
    info.portsReady = 0;
    setLogFlags();

    currentSamplerate = (int)jack_get_sample_rate(info.client);
    checkRingBufferOrExit(&info, currentSamplerate);
    fitRingBufferToPeriod(&info, jack_get_buffer_size(info.client));
    info.captureEnabled = 0;
    currentChannels = (int)info.channels;
    pthread_create(&info.feedThread, nullptr, ravlyn_thread, &info);
    pthread_create(&info.metadataThread, nullptr, ravlyn_metadata_thread, &info);
    initReconnectWake();
    pthread_create(&info.reconnectThread, nullptr, ravlyn_reconnect_thread, &info);
    pthread_create(&info.overflowThread, nullptr, ravlyn_overflow_thread, &info);
    pthread_create(&info.keepUpThread, nullptr, ravlyn_keep_up_thread, &info);
    // Only the feed thread is waited for; the poller may end early.
    pthread_detach(info.metadataThread);
    pthread_detach(info.reconnectThread);
    pthread_detach(info.overflowThread);
    pthread_detach(info.keepUpThread);

    jack_set_process_callback(info.client, process, &info);
    jack_on_shutdown(info.client, jack_shutdown, &info);
    watchPortRegistrations(&info);
    if (jack_activate(info.client) != 0) consoleErrorLine("cannot activate client");

    setup_ports(info.channels, argv + optind, &info);
    ravlynDescribeSettings(&g, printOnStdout);
    startPortWatcher(&info);
    serviceStart(&info);

    // ArchiveContinuous: the archive records from the first captured block,
    // before and whatever the first connection does.
    if (!ravlynStartProgramme(&g)) {
        fflush(stdout);
        jack_client_close(info.client);
        exit(1);
    }
    info.captureEnabled = 1;
    firstConnection(&info);
    pthread_join(info.feedThread, nullptr);
    return 0;
}
