// The configuration file: key=value lines with "#" comment lines, read into
// the store and written back from it; and opening the files the settings
// name, regular files only.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ravlyn.h"

// Longest piece of a line taken at one read; the rest comes as the next line.
static const int kLinePiece = 1022;

static void numberedFileName(ravlynGlobals *g, char *name, size_t size) {
    const char *base = g->configFileName[0] ? g->configFileName : "ravlyn";
    textFormat(name, size, "%s_%d.cfg", base, g->encoderNumber);
}

// The line number goes with the entry, so the start-up checks can point at
// unknown and repeated keys.
static void takeLine(ravlynGlobals *g, char *line, int lineNumber) {
    line[strcspn(line, "\r")] = '\0';
    line[strcspn(line, "\n")] = '\0';
    if (line[0] == '#') return;
    char *equals = strchr(line, '=');
    if (!equals) return;
    *equals = '\0';
    int index = appendConfigValue(g, line, equals + 1, "");
    if (index >= 0) configFileValues[index].line = lineNumber;
}

// O_NONBLOCK only keeps the open from waiting for a FIFO's writer; a regular
// file reads the same either way, and the flag is cleared again for stdio.
int ravlynOpenRegularFile(const char *path, FILE **file) {
    *file = nullptr;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    *file = fdopen(fd, "r");
    if (!*file) {
        close(fd);
        return 0;
    }
    return 1;
}

enum { kTitleFileNotRead, kTitleFileReadable, kTitleFileUnreadable };

int ravlynTitleFileStep(ravlynTitleFileWatch *w, const char *path, int opened, int error, char *line, size_t cap) {
    int was = w->state;
    w->state = opened == 1 ? kTitleFileReadable : kTitleFileUnreadable;
    if (w->state == was || (was == kTitleFileNotRead && opened == 1)) return 0;
    char text[1024];
    const char *reason = opened < 0 ? "not a regular file" : strerror(error);
    if (opened == 1)
        textFormat(text, sizeof text, "TITLE: %s can be read; titles follow it", path);
    else if (was == kTitleFileNotRead)
        textFormat(text, sizeof text, "TITLE: %s cannot be read (%s); titles start once it can", path, reason);
    else
        textFormat(text, sizeof text, "TITLE: %s is gone (%s); the last title stays on air until it is back", path,
                   reason);
    ravlynConsoleText(line, cap, text);
    return 1;
}

int readConfigFile(ravlynGlobals *g, int exactName) {
    clearConfigValues();

    char name[1024];
    if (exactName)
        textCopy(name, g->configFileName);
    else
        numberedFileName(g, name, sizeof name);

    // A FIFO or a device would block the open or never end (/dev/zero), and a
    // write-back would replace it: such a path leaves the defaults and is
    // left as it is.
    FILE *file = nullptr;
    int opened = ravlynOpenRegularFile(name, &file);
    if (opened < 0) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Config file %s is not a regular file; not read", name);
        config_read(g);
        return 1;
    }
    if (file) {
        char line[1024];
        // A piece continuing a long line keeps that line's number.
        int lineNumber = 0, lineEnded = 1;
        // A failed read ends the file like its end does, so a path that opens
        // but cannot be read (a directory) never loops.
        for (;;) {
            memset(line, 0, sizeof line);
            if (!fgets(line, kLinePiece + 1, file)) break;
            if (lineEnded) lineNumber++;
            lineEnded = memchr(line, '\n', sizeof line) != nullptr;  // also past a NUL byte
            takeLine(g, line, lineNumber);
        }
        fclose(file);
    }

    config_read(g);
    if (!exactName) writeConfigFile(g);
    return 1;
}

static int writeEntries(ravlynGlobals *g, FILE *file) {
    for (int i = 0; i < numConfigValues; i++) {
        const configFileValue &entry = configFileValues[i];
        if (!isConfigVariableRegistered(g, entry.key)) continue;
        if (entry.description[0] && fprintf(file, "# %s\n", entry.description) < 0) return 0;
        if (fprintf(file, "%s=%s\n", entry.key, entry.value) < 0) return 0;
    }
    return 1;
}

// Writes into a private temporary file beside the target and renames it over
// the old file only once every byte is on disk, so a crash or a full disk
// leaves the old configuration whole. The file holds the source password,
// hence owner-only access (mkstemp creates it 0600).
int writeConfigFile(ravlynGlobals *g) {
    config_write(g);

    char name[1024];
    numberedFileName(g, name, sizeof name);
    char temporary[1100];
    int fd = -1;
    if (textFormat(temporary, sizeof temporary, "%s.XXXXXX", name)) fd = mkstemp(temporary);
    FILE *file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!file) {
        if (fd >= 0) {
            close(fd);
            unlink(temporary);
        }
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot open config file %s\n", name);
        return 0;
    }

    int written = writeEntries(g, file);
    written = fflush(file) == 0 && written;
    written = fsync(fileno(file)) == 0 && written;
    written = fclose(file) == 0 && written;
    if (written) written = rename(temporary, name) == 0;
    if (!written) {
        unlink(temporary);
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot write config file %s\n", name);
        return 0;
    }
    return 1;
}

int deleteConfigFile(ravlynGlobals *g) {
    char name[1024];
    numberedFileName(g, name, sizeof name);
    remove(name);
    return 1;
}
