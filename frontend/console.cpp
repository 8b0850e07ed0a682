// The console: every line the front end shows (and the library's own, through
// its console hook) is queued here and written by one thread of its own, so a
// standard output nobody reads (a paused terminal, a pipe nobody drains)
// holds that thread alone, never the feed thread or a stop.
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "base/clock.h"
#include "frontend.h"

// A line longer than this is cut (at a whole character); the longest the
// program makes is a status line of 4 KiB with its prefix.
static const size_t kLineBytes = 4352;
static const int kDefaultLines = 256;

struct ConsoleLine {
    int fd;
    char text[kLineBytes + 1];  // with its line end
};

// The queue, under consoleLock. Lines that found it full are counted and told
// of in one line once there is room again, where they would have been.
static pthread_mutex_t consoleLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t consoleQueued = PTHREAD_COND_INITIALIZER;
static pthread_cond_t consoleDrained = PTHREAD_COND_INITIALIZER;
static ConsoleLine *slots;
static int capacity;
static int first, count;  // oldest queued line, lines queued
static int writing;       // the writer holds a line it has not finished
static unsigned long dropped;

// Copied with one byte beyond the longest line, so the cut can see whether
// it falls inside a character.
static void putLine(int fd, const char *text) {
    ConsoleLine *slot = &slots[(first + count) % capacity];
    slot->fd = fd;
    size_t length = strnlen(text, kLineBytes);
    memcpy(slot->text, text, length);
    slot->text[length] = '\0';
    ravlynCutUtf8(slot->text, kLineBytes - 1);
    textAppend(slot->text, sizeof slot->text, "\n");
    count++;
}

static void writeAll(int fd, const char *text, size_t length);

// Never waits but for the lock, which no one holds while writing. Before
// the writer runs (or when it could not start) the line is written at once.
static void queueLine(int fd, const char *text) {
    pthread_mutex_lock(&consoleLock);
    if (!slots) {
        pthread_mutex_unlock(&consoleLock);
        writeAll(fd, text, strlen(text));
        writeAll(fd, "\n", 1);
        return;
    }
    int room = capacity - count;
    if (dropped > 0 && room >= 2) {
        char note[96];
        textFormat(note, sizeof note, "CONSOLE: %lu lines dropped (standard output was not read)", dropped);
        putLine(STDOUT_FILENO, note);
        dropped = 0;
        room--;
    }
    if (dropped == 0 && room >= 1)
        putLine(fd, text);
    else
        dropped++;
    pthread_cond_signal(&consoleQueued);
    pthread_mutex_unlock(&consoleLock);
}

void consoleLine(const char *line) { queueLine(STDOUT_FILENO, line); }

void consoleErrorLine(const char *line) { queueLine(STDERR_FILENO, line); }

// The library's lines, through its console hook.
static void libraryLine(int stream, const char *line) {
    queueLine(stream == RAVLYN_CONSOLE_ERR ? STDERR_FILENO : STDOUT_FILENO, line);
}

// Writes all of text; gives up only on an error other than an interruption
// (a closed pipe: the line is lost, the program goes on).
static void writeAll(int fd, const char *text, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += (size_t)n;
    }
}

// Console writer thread: the only one that writes to standard output and
// standard error once it runs; waits there as long as the reader makes it.
static void *consoleThread(void *) {
    static ConsoleLine line;
    pthread_mutex_lock(&consoleLock);
    for (;;) {
        writing = 0;
        if (count == 0) pthread_cond_broadcast(&consoleDrained);
        while (count == 0) pthread_cond_wait(&consoleQueued, &consoleLock);
        line = slots[first];
        first = (first + 1) % capacity;
        count--;
        writing = 1;
        pthread_mutex_unlock(&consoleLock);
        writeAll(line.fd, line.text, strlen(line.text));
        pthread_mutex_lock(&consoleLock);
    }
    return nullptr;
}

void consoleStart() {
    const char *seam = getenv("RAVLYN_TEST_CONSOLE_LINES");  // a test seam: a smaller queue
    int lines = seam && atoi(seam) >= 2 ? atoi(seam) : kDefaultLines;
    ConsoleLine *queue = (ConsoleLine *)calloc((size_t)lines, sizeof(ConsoleLine));
    if (!queue) return;  // the library's default then writes directly
    monotonicConditionInit(&consoleDrained);  // the drain's deadline is on the one clock
    pthread_mutex_lock(&consoleLock);
    slots = queue;
    capacity = lines;
    pthread_mutex_unlock(&consoleLock);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, consoleThread, nullptr) != 0) {
        pthread_mutex_lock(&consoleLock);
        slots = nullptr;
        pthread_mutex_unlock(&consoleLock);
        free(queue);
        return;
    }
    pthread_detach(thread);
    ravlynSetConsoleWriter(libraryLine);
}

void consoleFormat(const char *format, ...) {
    char line[kLineBytes + 1];
    va_list args;
    va_start(args, format);
    textFormatV(line, sizeof line, format, args);
    va_end(args);
    consoleLine(line);
}

void consoleExit(int status) {
    consoleDrain(2.0);
    exit(status);
}

void consoleDrain(double seconds) {
    struct timespec deadline = monotonicTimespec(monotonicMilliseconds() + (long long)(seconds * 1000));
    pthread_mutex_lock(&consoleLock);
    while (slots && (count > 0 || writing))
        if (pthread_cond_timedwait(&consoleDrained, &consoleLock, &deadline) != 0) break;
    pthread_mutex_unlock(&consoleLock);
}
