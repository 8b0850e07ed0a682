// Archive files: one per connection, holding either the encoded stream as
// sent or the captured audio as a 16-bit stereo WAV file.
#include <errno.h>
#include <limits.h>
#include <stdio_ext.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "archive_internal.h"
#include "base/clock.h"
#include "codec/codec.h"
#include "ravlyn.h"

#define WAV_HEADER_SIZE 44
#define WAV_CHANNELS 2
#define WAV_BYTES_PER_FRAME 4
#define WAV_DEFAULT_RATE 44100
// Header sizes are brought up to date this often, so a killed process still
// leaves a readable file.
#define WAV_REFRESH_MILLISECONDS 5000

// ArchiveSplitMinutes counts in minutes of this many seconds.
#define SPLIT_MINUTE_SECONDS 60

static std::atomic<int64_t> wavDataLimit{RAVLYN_WAV_DATA_LIMIT};
static std::atomic<long> splitMinuteSeconds{SPLIT_MINUTE_SECONDS};
static std::atomic<long> wavRefreshInterval{WAV_REFRESH_MILLISECONDS};

void setWavDataLimitForTests(int64_t limit) { wavDataLimit = limit > 0 ? limit : RAVLYN_WAV_DATA_LIMIT; }

long setArchiveSplitMinuteForTests(long seconds) {
    splitMinuteSeconds = seconds > 0 ? seconds : SPLIT_MINUTE_SECONDS;
    return splitMinuteSeconds;
}

void setWavRefreshIntervalForTests(long milliseconds) {
    wavRefreshInterval = milliseconds >= 0 ? milliseconds : WAV_REFRESH_MILLISECONDS;
}

// ---------------------------------------------------------------------------
// File name

// Quotes become apostrophes; path separators, colons, wildcard and
// redirection characters and line feeds go, and other control bytes become
// "_", so the name is one plain file name a shell lists cleanly.
static void cleanArchiveText(const char *src, char *dst, size_t cap) {
    size_t n = 0;
    for (; *src && n + 1 < cap; src++) {
        char c = *src;
        if (c == '"') c = '\'';
        if (strchr("/:*?<>|\n", c)) continue;
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '_';
        dst[n++] = c;
    }
    dst[n] = '\0';
}

void archiveExtension(const ravlynGlobals *g, char *ext, size_t cap) {
    ext[0] = '\0';
    if (g->saveAsWAV) {
        textCopy(ext, cap, ".wav");
        return;
    }
    const ravlynCodec *codec = ravlynSelectedCodec(g);
    if (codec) textCopy(ext, cap, codec->archiveExtension);
}

// One literal piece of the template with its strftime fields filled in and
// cleaned like the rest of the name; 0 when it does not fit.
static int appendTimePiece(const char *piece, size_t length, const struct tm *when, char *out, size_t cap) {
    if (length == 0) return 1;
    char format[256], filled[512], clean[512];
    if (length >= sizeof format) return 0;
    memcpy(format, piece, length);
    format[length] = '\0';
    if (strftime(filled, sizeof filled, format, when) == 0) return 0;  // too long, or nothing at all
    cleanArchiveText(filled, clean, sizeof clean);
    return textAppend(out, cap, clean);
}

// ArchiveNameTemplate expanded: strftime fields, {name} the description.
// The description is put in as it is, never read as a format.
static int expandNameTemplate(ravlynGlobals *g, const struct tm *when, char *out, size_t cap) {
    static const char kNameField[] = "{name}";
    out[0] = '\0';
    char description[sizeof g->serverDescription];
    cleanArchiveText(g->serverDescription, description, sizeof description);
    const char *rest = g->archiveNameTemplate;
    for (;;) {
        const char *field = strstr(rest, kNameField);
        size_t length = field ? (size_t)(field - rest) : strlen(rest);
        if (!appendTimePiece(rest, length, when, out, cap)) return 0;
        if (!field) return out[0] != '\0';
        if (!textAppend(out, cap, description)) return 0;
        rest = field + sizeof kNameField - 1;
    }
}

// A name from the template, cut at its end (never inside a character) so
// the copy number and the extension always fit.
static int buildTemplateName(ravlynGlobals *g, const struct tm *when, int copy, char *name, size_t cap) {
    char stem[1024];
    if (!expandNameTemplate(g, when, stem, sizeof stem)) return 0;
    char ext[32], tail[64];
    archiveExtension(g, ext, sizeof ext);
    if (copy >= 2)
        textFormat(tail, sizeof tail, "_%d%s", copy, ext);
    else
        textCopy(tail, ext);
    size_t tailLength = strlen(tail);
    if (tailLength + 2 > cap) return 0;
    ravlynCutUtf8(stem, cap - 1 - tailLength);
    return textFormat(name, cap, "%s%s", stem, tail);
}

int buildArchiveName(ravlynGlobals *g, const struct tm *when, int copy, char *name, size_t cap) {
    if (cap == 0) return 0;
    name[0] = '\0';
    if (g->archiveNameTemplate[0]) return buildTemplateName(g, when, copy, name, cap);

    char stamp[64];
    if (!asctime_r(when, stamp)) stamp[0] = '\0';
    char cleanStamp[64];
    cleanArchiveText(stamp, cleanStamp, sizeof cleanStamp);

    char ext[32];
    archiveExtension(g, ext, sizeof ext);
    char tail[160];
    if (copy >= 2)
        textFormat(tail, sizeof tail, "_%s_%d%s", cleanStamp, copy, ext);
    else
        textFormat(tail, sizeof tail, "_%s%s", cleanStamp, ext);
    size_t tailLength = strlen(tail);
    if (tailLength + 1 > cap) return 0;

    char description[sizeof g->serverDescription];
    cleanArchiveText(g->serverDescription, description, sizeof description);
    ravlynCutUtf8(description, cap - 1 - tailLength);
    return textFormat(name, cap, "%s%s", description, tail);
}

// ---------------------------------------------------------------------------
// WAV header

static void putLE16(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
}

static void putLE32(unsigned char *p, uint32_t v) {
    putLE16(p, v & 0xFFFF);
    putLE16(p + 2, v >> 16);
}

static void fillWavHeader(const ravlynGlobals *g, unsigned char *h) {
    uint32_t rate = g->wavSampleRate > 0 ? (uint32_t)g->wavSampleRate : WAV_DEFAULT_RATE;
    int64_t written = g->written < 0 ? 0 : g->written;
    uint32_t data = written > (int64_t)RAVLYN_WAV_DATA_LIMIT ? (uint32_t)RAVLYN_WAV_DATA_LIMIT : (uint32_t)written;
    memcpy(h, "RIFF", 4);
    putLE32(h + 4, data + 36);
    memcpy(h + 8, "WAVE", 4);
    memcpy(h + 12, "fmt ", 4);
    putLE32(h + 16, 16);
    putLE16(h + 20, 1);
    putLE16(h + 22, WAV_CHANNELS);
    putLE32(h + 24, rate);
    putLE32(h + 28, rate * WAV_BYTES_PER_FRAME);
    putLE16(h + 32, WAV_BYTES_PER_FRAME);
    putLE16(h + 34, 16);
    memcpy(h + 36, "data", 4);
    putLE32(h + 40, data);
}

// ---------------------------------------------------------------------------
// Failed writes

// The stdio error flag of the archive marks it as ended: set by the failed
// write itself, it stays set until the file is closed.
static bool archiveEnded(const ravlynGlobals *g) { return ferror(g->saveFile) != 0; }

static void reportArchiveWriteFailure(ravlynGlobals *g, int error) {
    LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot write the archive file (%s); it ends here, streaming goes on",
               strerror(error));
}

// What reached the file stays a readable WAV file: data whole frames only,
// the header written straight to the descriptor with the sizes of what is
// there, and the unwritten rest dropped from the stdio buffer.
static void endWavArchive(ravlynGlobals *g, int error) {
    reportArchiveWriteFailure(g, error);
    FILE *file = g->saveFile;
    __fpurge(file);
    int fd = fileno(file);
    struct stat st;
    int64_t data = 0;
    if (fstat(fd, &st) == 0 && st.st_size > WAV_HEADER_SIZE) data = (int64_t)st.st_size - WAV_HEADER_SIZE;
    data -= data % WAV_BYTES_PER_FRAME;
    g->written = data;
    if (ftruncate(fd, (off_t)(WAV_HEADER_SIZE + data)) != 0) {
        // The size stays as it was; the header still covers whole frames only.
    }
    unsigned char header[WAV_HEADER_SIZE];
    fillWavHeader(g, header);
    if (pwrite(fd, header, sizeof header, 0) != (ssize_t)sizeof header) {
        // Nothing more can be done for this file; the stream goes on.
    }
}

void writeStreamArchive(ravlynGlobals *g, const char *data, size_t length) {
    if (!g->saveFile || !data || length == 0 || archiveEnded(g)) return;
    if (fwrite(data, 1, length, g->saveFile) == length && !archiveEnded(g)) return;
    reportArchiveWriteFailure(g, errno);
    __fpurge(g->saveFile);  // the file ends with what reached it at the failure
}

// Rewrites the header over the old one and goes back to the end of the data.
// Data that cannot be flushed first ends the archive.
static void rewriteWavHeader(ravlynGlobals *g) {
    if (archiveEnded(g)) return;
    if (fflush(g->saveFile) != 0) {
        endWavArchive(g, errno);
        return;
    }
    unsigned char header[WAV_HEADER_SIZE];
    fillWavHeader(g, header);
    fseek(g->saveFile, 0, SEEK_SET);
    fwrite(header, 1, sizeof header, g->saveFile);
    fseek(g->saveFile, 0, SEEK_END);
    fflush(g->saveFile);
    g->wavHeaderRefreshTime = monotonicMilliseconds();
}

// ---------------------------------------------------------------------------
// Open and close

// The log alone goes unread on an unattended machine: the console hears of
// it too, once per connection, with the path and the reason.
static void showArchiveFailure(ravlynGlobals *g, const char *name, int error) {
    if (g->archiveFailureShown.exchange(1)) return;
    char line[2400];
    textFormat(line, sizeof line, "Cannot open archive file %s/%s (%s): SaveDirectory must be an existing, writable directory",
               g->saveDirectory, name, strerror(error));
    reportStatus(g, g->generalStatusCallback, line);
}

static void showArchivePath(ravlynGlobals *g, const char *path) {
    pthread_mutex_lock(&g->archiveShownLock);
    textCopy(g->archiveShownPath, path);
    pthread_mutex_unlock(&g->archiveShownLock);
}

int ravlynOpenArchivePath(ravlynGlobals *g, char *path, size_t cap) {
    pthread_mutex_lock(&g->archiveShownLock);
    textCopy(path, cap, g->archiveShownPath);
    pthread_mutex_unlock(&g->archiveShownLock);
    return path[0] != '\0';
}

static FILE *createArchiveFile(ravlynGlobals *g, const struct tm *when) {
    size_t directoryLength = strlen(g->saveDirectory);
    char path[1024];
    // The name is one path component (NAME_MAX) and the whole path fits its buffer.
    size_t nameCap = NAME_MAX + 1;
    if (directoryLength + 1 + nameCap > sizeof path)
        nameCap = directoryLength + 2 < sizeof path ? sizeof path - directoryLength - 1 : 0;

    char firstName[1024];
    buildArchiveName(g, when, 1, firstName, sizeof firstName);
    int error = ENAMETOOLONG;  // what stops the loop before any open
    for (int copy = 1; copy <= RAVLYN_MAX_ARCHIVE_COPIES; copy++) {
        char name[NAME_MAX + 1];
        if (!buildArchiveName(g, when, copy, name, nameCap)) break;
        if (!textFormat(path, sizeof path, "%s%s%s", g->saveDirectory, "/", name)) break;
        // "x": an archive of an earlier connection is never emptied.
        FILE *file = fopen(path, "wbx");
        if (file) {
            textCopy(g->saveFilePath, path);
            showArchivePath(g, path);
            return file;
        }
        error = errno;
        if (error != EEXIST) break;
    }
    LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot open %s", firstName);
    showArchiveFailure(g, firstName, error);
    return nullptr;
}

time_t ravlynNextArchiveSplit(time_t now, int minutes) {
    struct tm local;
    localtime_r(&now, &local);
    long period = (long)minutes * splitMinuteSeconds.load();
    long sinceMidnight = (long)local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
    return now - sinceMidnight % period + period;
}

static int openArchiveAt(ravlynGlobals *g, time_t now) {
    struct tm local;
    localtime_r(&now, &local);
    g->archiveSplitAt = g->archiveSplitMinutes > 0 ? (long)ravlynNextArchiveSplit(now, g->archiveSplitMinutes) : 0;
    g->saveFile = createArchiveFile(g, &local);
    if (!g->saveFile) return 0;
    if (g->saveAsWAV) {
        g->written = 0;
        rewriteWavHeader(g);
        g->wavHeaderRefreshTime = 0;  // the first data brings the header up to date
    }
    return 1;
}

int openArchiveFile(ravlynGlobals *g) {
    if (g->saveFile) return 1;
    return openArchiveAt(g, time(nullptr));
}

// 1 when the open file holds audio: PCM for WAV (a header alone is none),
// any byte for an encoded archive. Buffered bytes are flushed first, so a
// disk that is full counts what reached it.
static bool archiveHoldsData(ravlynGlobals *g) {
    if (g->saveAsWAV) return g->written > 0;
    fflush(g->saveFile);
    struct stat st;
    return fstat(fileno(g->saveFile), &st) != 0 || st.st_size > 0;
}

// Completes a WAV header and closes the file; a file that never got data
// (a stop before the first audio, a full disk at a clock cut) is removed.
// The capture rate is kept for a following file of the same connection.
static void finishArchiveFile(ravlynGlobals *g) {
    bool empty = !archiveHoldsData(g);
    if (g->saveAsWAV) {
        if (!empty) rewriteWavHeader(g);
        g->written = 0;
    }
    fclose(g->saveFile);
    g->saveFile = nullptr;
    g->wavHeaderRefreshTime = 0;
    showArchivePath(g, "");
    if (empty) unlink(g->saveFilePath);
}

int archiveSplitDue(ravlynGlobals *g) {
    return g->saveFile && g->archiveSplitAt > 0 && (long)time(nullptr) >= g->archiveSplitAt;
}

void splitArchiveFile(ravlynGlobals *g) {
    if (!g->saveFile) return;
    finishArchiveFile(g);
    openArchiveAt(g, time(nullptr));
}

void closeArchiveFile(ravlynGlobals *g) {
    if (!g->saveFile) return;
    finishArchiveFile(g);
    g->wavSampleRate = 0;
}

void setSaveDirectory(ravlynGlobals *g, const char *directory) {
    memset(g->saveDirectory, 0, sizeof g->saveDirectory);
    textCopy(g->saveDirectory, directory);
}

// ---------------------------------------------------------------------------
// PCM

static bool wavRefreshDue(const ravlynGlobals *g) {
    if (g->wavHeaderRefreshTime == 0) return true;
    return monotonicMilliseconds() - g->wavHeaderRefreshTime >= wavRefreshInterval;
}

void writeWavArchive(ravlynGlobals *g, const void *bytes, size_t length, int sampleRate) {
    if (!g->saveFile || !g->saveAsWAV || !bytes || length == 0 || archiveEnded(g)) return;
    if (g->wavSampleRate <= 0 && sampleRate > 0) {
        g->wavSampleRate = sampleRate;
        g->wavHeaderRefreshTime = 0;
    }

    const char *next = (const char *)bytes;
    size_t left = length;
    while (left > 0 && g->saveFile) {
        int64_t room = wavDataLimit - g->written;
        if (room < WAV_BYTES_PER_FRAME) {
            // The next frame would pass the format's size limit: complete this
            // file and go on in a new one named with the time of the roll-over.
            finishArchiveFile(g);
            openArchiveAt(g, time(nullptr));
            continue;
        }
        size_t chunk = left;
        if ((int64_t)chunk > room) chunk = (size_t)(room - room % WAV_BYTES_PER_FRAME);
        size_t done = fwrite(next, 1, chunk, g->saveFile);
        g->written += (int64_t)done;
        if (done < chunk || archiveEnded(g)) {
            // Disk full or file size limit: fwrite counted bytes it only
            // buffered, so the sizes come from the file itself.
            endWavArchive(g, errno);
            return;
        }
        next += chunk;
        left -= chunk;
    }
    if (g->saveFile && wavRefreshDue(g)) rewriteWavHeader(g);
}
