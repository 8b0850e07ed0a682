// Log file of a record: one line per message, flushed at once.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "base/clock.h"
#include "ravlyn.h"

// Process-wide: the LogFile default every record reads its settings with.
static char defaultLogFileName[1024] = "ravlyn.log";

// Process-wide: keeps lines whole across threads and records (they may share
// a file) and makes each first open happen once.
static std::mutex logLock;

void setDefaultLogFileName(const char *name) { textCopy(defaultLogFileName, name); }

const char *getDefaultLogFileName() { return defaultLogFileName; }

void tamwick_error_handler_function(const char *, va_list) {}

static const char *levelName(int level) {
    switch (level) {
    case LOG_ERROR: return "Error";
    case LOG_INFO: return "Info";
    case LOG_DEBUG: return "Debug";
    default: return "Unknown";
    }
}

// The last path refused for what it is, so the reason is printed once
// rather than before every line that falls back to standard output.
// Process-wide, under logLock.
static char refusedName[1024];

static void reportRefusal(const char *name, const char *reason) {
    if (strcmp(refusedName, name) == 0) return;
    textCopy(refusedName, name);
    char text[1200];
    textFormat(text, sizeof text, "Log file %s %s: remove it or choose another LogFile", name, reason);
    ravlynConsoleLine(RAVLYN_CONSOLE_OUT, text);
}

// The log may live in a directory other users can write to: a symbolic link
// planted there is never followed (O_NOFOLLOW, a dangling one included), and
// only a regular file is written to, so a FIFO cannot hold the logging
// thread. A new file is made 0640 (less where the umask says so).
static FILE *openLogFile(const char *name) {
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0640);
    if (fd < 0) {
        if (errno == ELOOP) reportRefusal(name, "is a symbolic link, which is never followed");
        if (errno == ENXIO) reportRefusal(name, "is not a regular file");  // a FIFO without a reader
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reportRefusal(name, "is not a regular file");
        close(fd);
        return nullptr;
    }
    fcntl(fd, F_SETFL, O_APPEND);  // writes wait for the disk again, as fopen's did
    FILE *file = fdopen(fd, "a");
    if (!file) close(fd);
    return file;
}

static void logFileName(const ravlynGlobals *g, char *name, size_t size) { textFormat(name, size, "%s.log", g->logFile); }

static void logStamp(char *stamp, size_t cap) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, cap, "%m/%d/%y %H:%M:%S", &local);
}

// A line that comes again within a minute is counted, not written (see
// repeat.cpp): the record's logRepeats, under logLock.
struct LogLine {
    FILE *out;
    const char *stamp;
};

static void writeLogLine(void *context, const char *text) {
    const LogLine *l = static_cast<const LogLine *>(context);
    fprintf(l->out, "%s %s\n", l->stamp, text);
}

static void dropLogLine(void *, const char *) {}

int reopenLogFile(ravlynGlobals *g) {
    std::lock_guard<std::mutex> hold(logLock);
    if (!g->logFileHandle) return 1;  // the next line opens it
    // The old file gets the counts it is owed; the new one starts afresh.
    char stamp[64];
    logStamp(stamp, sizeof stamp);
    LogLine written = {g->logFileHandle, stamp};
    ravlynRepeatReset(&g->logRepeats, monotonicMilliseconds(), writeLogLine, &written);
    fclose(g->logFileHandle);
    char name[1024];
    logFileName(g, name, sizeof name);
    g->logFileHandle = openLogFile(name);
    return g->logFileHandle ? 1 : 0;
}

static const char *baseName(const char *file) {
    if (!file) return "";
    const char *slash = strrchr(file, '/');
    return slash ? slash + 1 : file;
}

void LogMessage(ravlynGlobals *g, int level, const char *file, int line, const char *format, ...) {
    if (!g || !format) return;
    if (level > g->logLevel) return;

    char source[1024];
    textCopy(source, baseName(file));
    char stamp[64];
    logStamp(stamp, sizeof stamp);
    size_t formatLength = strlen(format);
    bool addNewline = formatLength == 0 || format[formatLength - 1] != '\n';

    std::lock_guard<std::mutex> hold(logLock);
    FILE *out = g->logFileHandle;
    if (!out) {
        char name[1024];
        logFileName(g, name, sizeof name);
        out = openLogFile(name);
        if (!out) {
            // The message goes to the console instead, as one line (or as
            // the lines its own line ends make).
            char text[4096], message[3000];
            va_list args;
            va_start(args, format);
            textFormatV(message, sizeof message, format, args);
            va_end(args);
            size_t length = strlen(message);
            if (!addNewline && length > 0) message[length - 1] = '\0';
            textFormat(text, sizeof text, "Cannot open logfile: %s(%s:%d): %s", name, source, line, message);
            ravlynConsoleLine(RAVLYN_CONSOLE_OUT, text);
            return;
        }
        g->logFileHandle = out;
    }
    // The line without its time is what a repeat is told by.
    char message[4096], text[4200];
    va_list args;
    va_start(args, format);
    textFormatV(message, sizeof message, format, args);
    va_end(args);
    size_t length = strlen(message);
    if (!addNewline && length > 0) message[length - 1] = '\0';
    textFormat(text, sizeof text, "%s(%s:%d): %s", levelName(level), source, line, message);
    LogLine written = {out, stamp};
    ravlynRepeatOffer(&g->logRepeats, text, monotonicMilliseconds(), writeLogLine, &written);
    fflush(out);
}

void ravlynLogLinesAfresh(ravlynGlobals *g) {
    std::lock_guard<std::mutex> hold(logLock);
    if (!g) return;
    if (!g->logFileHandle) {
        ravlynRepeatReset(&g->logRepeats, monotonicMilliseconds(), dropLogLine, nullptr);
        return;
    }
    char stamp[64];
    logStamp(stamp, sizeof stamp);
    LogLine written = {g->logFileHandle, stamp};
    ravlynRepeatReset(&g->logRepeats, monotonicMilliseconds(), writeLogLine, &written);
    fflush(g->logFileHandle);
}
