// The status file: a small JSON document for monitoring, and the atomic
// rewrite that lets a reader never see half of one.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/clock.h"
#include "ravlyn.h"

// Length of the well-formed UTF-8 sequence at text, 0 when it is not one.
static size_t utf8SequenceLength(const unsigned char *text) {
    unsigned char c = text[0];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    for (size_t k = 1; k < n; k++)
        if ((text[k] & 0xC0) != 0x80) return 0;
    return n;
}

// A JSON string: quotes and backslashes escaped, control bytes as \u00XX,
// and a byte that is not part of well-formed UTF-8 as "?", so every reader
// can parse the file whatever a title holds. Only the first
// RAVLYN_STATUS_TEXT_BYTES of the text are taken (whole characters), so the
// document always fits RAVLYN_STATUS_JSON_SIZE.
static int appendJsonString(char *out, size_t cap, const char *text) {
    int fit = textAppend(out, cap, "\"");
    const unsigned char *start = (const unsigned char *)(text ? text : "");
    const unsigned char *p = start;
    while (*p) {
        char piece[8];
        size_t n = utf8SequenceLength(p);
        if ((size_t)(p - start) + (n ? n : 1) > RAVLYN_STATUS_TEXT_BYTES) break;
        if (n == 0) {
            textCopy(piece, "?");
            n = 1;
        } else if (*p == '"' || *p == '\\') {
            textFormat(piece, sizeof piece, "\\%c", *p);
        } else if (*p < 0x20 || *p == 0x7F) {
            textFormat(piece, sizeof piece, "\\u%04x", *p);
        } else {
            memcpy(piece, p, n);
            piece[n] = '\0';
        }
        fit &= textAppend(out, cap, piece);
        p += n;
    }
    return fit & textAppend(out, cap, "\"");
}

static int appendField(char *out, size_t cap, const char *name, const char *text) {
    char head[64];
    textFormat(head, sizeof head, "  \"%s\": ", name);
    return textAppend(out, cap, head) & appendJsonString(out, cap, text) & textAppend(out, cap, ",\n");
}

static int appendNumber(char *out, size_t cap, const char *name, long value) {
    char line[96];
    textFormat(line, sizeof line, "  \"%s\": %ld,\n", name, value);
    return textAppend(out, cap, line);
}

static int appendLevels(char *out, size_t cap, const ravlynLevelMeter *m) {
    int fit = textAppend(out, cap, "  \"levels\": [");
    for (int c = 0; c < m->channels; c++) {
        char item[96];
        textFormat(item, sizeof item, "%s{\"channel\": %d, \"peak_dbfs\": %.1f, \"rms_dbfs\": %.1f}", c ? ", " : "",
                   c + 1, ravlynMeterPeakDb(m, c), ravlynMeterRmsDb(m, c));
        fit &= textAppend(out, cap, item);
    }
    return fit & textAppend(out, cap, "],\n");
}

static int appendSilence(char *out, size_t cap, const ravlynStatus *s) {
    char text[192];
    textFormat(text, sizeof text,
               "  \"silence\": {\"detecting\": %s, \"silent\": %s, \"seconds\": %ld, \"threshold_dbfs\": %d},\n",
               s->silenceSeconds > 0 ? "true" : "false", s->silent ? "true" : "false", s->silentSeconds,
               s->silenceThresholdDb);
    return textAppend(out, cap, text);
}

// Each capture port: "connected" to what feeds it, or "waiting" for a source.
static int appendPorts(char *out, size_t cap, const ravlynStatus *s) {
    int fit = textAppend(out, cap, "  \"ports\": [");
    int count = s->ports ? s->portCount : 0;
    if (count > RAVLYN_STATUS_PORTS) count = RAVLYN_STATUS_PORTS;
    for (int i = 0; i < count; i++) {
        const ravlynPortState *p = &s->ports[i];
        fit &= textAppend(out, cap, i ? ", {\"port\": " : "{\"port\": ");
        fit &= appendJsonString(out, cap, p->port);
        fit &= textAppend(out, cap, p->connectedTo[0] ? ", \"state\": \"connected\", \"connected_to\": "
                                                       : ", \"state\": \"waiting\", \"connected_to\": ");
        fit &= appendJsonString(out, cap, p->connectedTo);
        fit &= textAppend(out, cap, "}");
    }
    return fit & textAppend(out, cap, "],\n");
}

static void utcStamp(long when, char *out, size_t cap) {
    time_t t = (time_t)when;
    struct tm utc;
    if (!gmtime_r(&t, &utc) || strftime(out, cap, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) textCopy(out, cap, "");
}

int ravlynFormatStatusJson(const ravlynStatus *s, char *out, size_t cap) {
    if (cap == 0) return 0;
    out[0] = '\0';
    char updated[32];
    utcStamp(s->updated, updated, sizeof updated);
    int fit = textAppend(out, cap, "{\n");
    fit &= appendField(out, cap, "state", s->state);
    fit &= appendField(out, cap, "server", s->server);
    fit &= appendField(out, cap, "mount", s->mount);
    fit &= appendField(out, cap, "codec", s->codec);
    fit &= appendNumber(out, cap, "kbps", s->kbps);
    fit &= appendNumber(out, cap, "uptime_seconds", s->uptimeSeconds);
    fit &= appendNumber(out, cap, "connected_seconds", s->connectedSeconds);
    fit &= appendNumber(out, cap, "connections", s->connections);
    fit &= appendField(out, cap, "last_error", s->lastError);
    fit &= appendField(out, cap, "title", s->title);
    fit &= appendLevels(out, cap, &s->levels);
    fit &= appendSilence(out, cap, s);
    fit &= appendField(out, cap, "archive_file", s->archiveFile);
    fit &= appendNumber(out, cap, "archive_bytes", s->archiveBytes);
    fit &= appendPorts(out, cap, s);
    fit &= appendField(out, cap, "updated", updated);
    fit &= appendNumber(out, cap, "pid", s->pid);
    // The last member carries no comma.
    size_t length = strlen(out);
    if (fit && length >= 2) {
        out[length - 2] = '\n';
        out[length - 1] = '\0';
    }
    fit &= textAppend(out, cap, "}\n");
    if (!fit) out[0] = '\0';
    return fit;
}

// Random bits for a temporary's name; the clock and a counter where the
// kernel has none to give at once.
static uint64_t nameBits() {
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) == (ssize_t)sizeof bits) return bits;
    static std::atomic<uint64_t> counter{0};
    return ((uint64_t)monotonicMilliseconds() << 20) ^ ((uint64_t)getpid() << 40) ^ counter++;
}

// The status file may live in a directory others can write to: the
// temporary is a new file under a name nobody can foresee, made exclusively
// (O_EXCL, which also refuses a symbolic link), so nothing planted beside the
// file (a link to another file, a file of another user) is ever written
// through or renamed over the status file, nor can it stop the updates.
static int openTemporary(const char *path, char *temporary, size_t cap) {
    for (int attempt = 0; attempt < 8; attempt++) {
        if (!textFormat(temporary, cap, "%s.tmp.%016llx", path, (unsigned long long)nameBits())) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Written beside the file and renamed over it: a reader sees the old
// document or the new one, never a mix.
int ravlynWriteFileAtomically(const char *path, const char *text) {
    char temporary[1100];
    if (!path || !path[0]) return 0;
    int fd = openTemporary(path, temporary, sizeof temporary);
    if (fd < 0) return 0;
    size_t length = strlen(text), done = 0;
    while (done < length) {
        ssize_t n = write(fd, text + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += (size_t)n;
    }
    int ok = close(fd) == 0 && done == length;
    if (ok && rename(temporary, path) == 0) return 1;
    int saved = errno;
    unlink(temporary);
    errno = saved;
    return 0;
}
