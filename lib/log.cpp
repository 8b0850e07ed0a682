// Log file of a record: one line per message, flushed at once.
#include <string.h>
#include <time.h>

#include <mutex>

#include "ravlyn.h"

static char defaultLogFileName[1024] = "ravlyn.log";

// Keeps lines whole across threads and makes the first open happen once.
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
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%m/%d/%y %H:%M:%S", &local);
    size_t formatLength = strlen(format);
    bool addNewline = formatLength == 0 || format[formatLength - 1] != '\n';

    std::lock_guard<std::mutex> hold(logLock);
    FILE *out = g->logFileHandle;
    if (!out) {
        char name[1024];
        textFormat(name, sizeof name, "%s.log", g->logFile);
        out = fopen(name, "a");
        if (!out) {
            printf("Cannot open logfile: %s(%s:%d): ", name, source, line);
            va_list args;
            va_start(args, format);
            vprintf(format, args);
            va_end(args);
            if (addNewline) putchar('\n');
            fflush(stdout);
            return;
        }
        g->logFileHandle = out;
    }
    fprintf(out, "%s %s(%s:%d): ", stamp, levelName(level), source, line);
    va_list args;
    va_start(args, format);
    vfprintf(out, format, args);
    va_end(args);
    if (addNewline) fputc('\n', out);
    fflush(out);
}
