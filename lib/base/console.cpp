// The console hook: one function pointer, read on every line.
#include "base/console.h"

#include <stdio.h>

#include <atomic>

static std::atomic<void (*)(int, const char *)> consoleWriter{nullptr};

void ravlynSetConsoleWriter(void (*writer)(int stream, const char *line)) { consoleWriter = writer; }

void ravlynConsoleLine(int stream, const char *line) {
    // One load serves both the test and the call, so another thread clearing the writer in between
    // cannot cause a null call.
    void (*writer)(int, const char *) = consoleWriter.load();
    if (writer) {
        writer(stream, line ? line : "");
        return;
    }
    FILE *out = stream == RAVLYN_CONSOLE_ERR ? stderr : stdout;
    fprintf(out, "%s\n", line ? line : "");
    // A piped stdout is block buffered and would hold the line back.
    fflush(out);
}
