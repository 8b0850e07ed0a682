// The source connection: connect, the three source handshakes, disconnect and
// the reconnect bookkeeping after a drop.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "audio_internal.h"
#include "base/clock.h"
#include "codec/codec.h"
#include "connection_internal.h"
#include "ravlyn.h"
#include "socket/descriptor.h"
#include "socket/lookup.h"
#include "titles_internal.h"

#define HANDSHAKE_SIZE 1024
#define BITRATE_TEXT_SIZE 25
#define REPLY_SIZE 1024
#define MAX_FREE_FIELDS 6
// Icecast 2.4 answers a source login at once; a server silent for this long
// is not going to take the source.
#define ANSWER_WAIT_MILLISECONDS 5000
#define ANSWER_TEXT_SIZE 128
#define MOUNT_PATH_SIZE 320

// One connect attempt as a whole: host lookup, connect, handshake and reply.
#define CONNECT_ATTEMPT_MILLISECONDS 15000
// The longest a disconnect waits for an encode call under way.
static const long kEncodeEndWaitMillis = 1000;

static long configuredPort(const char *portText) { return strtol(portText ? portText : "", nullptr, 10); }

// ---------------------------------------------------------------------------
// Values of one connect attempt

struct ConnectValues {
    char bitrateDigits[BITRATE_TEXT_SIZE];
    char bitrateText[BITRATE_TEXT_SIZE];
    const char *contentType;
    char credentials[HANDSHAKE_SIZE];
    char audioInfo[HANDSHAKE_SIZE];
    char mountPath[MOUNT_PATH_SIZE];  // percent-encoded, with its leading "/"
    long long deadline;               // of the attempt as a whole (monotonicMilliseconds)
};

// A record that selects no codec goes out as MP3, as always.
static const char *contentTypeOf(const ravlynGlobals *g) {
    const ravlynCodec *codec = ravlynSelectedCodec(g);
    return codec ? codec->contentType : "audio/mpeg";
}

// Icecast2 hands ice-bitrate on to stream directories, which read a number:
// in Vorbis quality mode it is the nominal bitrate the encoder sets up.
static void deriveBitrateTexts(ravlynGlobals *g, ConnectValues *v) {
    textFormat(v->bitrateDigits, sizeof v->bitrateDigits, "%d", g->currentBitrate);
    const ravlynCodec *codec = ravlynSelectedCodec(g);
    int nominal = codec && codec->serverKbps ? codec->serverKbps(g) : 0;
    if (nominal > 0)
        textFormat(v->bitrateText, sizeof v->bitrateText, "%d", nominal);
    else
        textCopy(v->bitrateText, v->bitrateDigits);
}

// ---------------------------------------------------------------------------
// Free-text settings in a handshake. Their values are cleaned of control
// bytes (a CR or LF would end the header line early) and, when the text
// would not fit its buffer, the longest ones are cut so every line stays whole.

struct FreeField {
    const char *setting;  // configuration key, for the log line
    const char *stored;   // the record's value
    char value[HANDSHAKE_SIZE];
};

typedef int (*HandshakeFormatter)(const ravlynGlobals *g, const ConnectValues *v, const FreeField *f, char *out,
                                  size_t cap);

static void cleanHeaderValue(const char *src, char *dst, size_t cap) {
    textCopy(dst, cap, src);
    for (char *p = dst; *p; p++)
        if ((unsigned char)*p < 0x20 || *p == 0x7F) *p = ' ';
}

static void limitFields(FreeField *fields, int count, size_t limit) {
    for (int i = 0; i < count; i++) {
        cleanHeaderValue(fields[i].stored, fields[i].value, sizeof fields[i].value);
        ravlynCutUtf8(fields[i].value, limit);
    }
}

static void logCutFields(ravlynGlobals *g, const FreeField *fields, int count, size_t limit) {
    for (int i = 0; i < count; i++)
        if (strlen(fields[i].stored) > limit)
            LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "%s too long for the server handshake; cut to %zu bytes",
                       fields[i].setting, limit);
}

// Formats the handshake into out; 0 when even empty free fields do not fit.
static int buildHandshake(ravlynGlobals *g, const ConnectValues *v, FreeField *fields, int count,
                          HandshakeFormatter format, char *out, size_t cap) {
    limitFields(fields, count, HANDSHAKE_SIZE);
    if (format(g, v, fields, out, cap)) return 1;

    // Largest common cut that fits: binary search over the field length.
    size_t low = 0, high = HANDSHAKE_SIZE;
    limitFields(fields, count, 0);
    if (!format(g, v, fields, out, cap)) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Server handshake does not fit %zu bytes", cap);
        return 0;
    }
    while (high - low > 1) {
        size_t mid = (low + high) / 2;
        limitFields(fields, count, mid);
        if (format(g, v, fields, out, cap))
            low = mid;
        else
            high = mid;
    }
    limitFields(fields, count, low);
    format(g, v, fields, out, cap);
    logCutFields(g, fields, count, low);
    return 1;
}

static void sendText(ravlynGlobals *g, const char *text) {
    sendToServer(g, g->serverSocketFd, text, (int)strlen(text), 1);
}

int ravlynPasswordReplyAccepted(const char *reply, long length, int *repliedOK2) {
    *repliedOK2 = 0;
    if (!reply || length < 2 || reply[0] != 'O' || reply[1] != 'K') return 0;
    *repliedOK2 = length >= 3 && reply[2] == '2';
    return 1;
}

// One receive; a server that does not answer fails through the socket's
// receive time-out.
static int passwordAccepted(ravlynGlobals *g) {
    char reply[REPLY_SIZE];
    ssize_t got = ravlynReceiveOnce(g->serverSocketFd, reply, sizeof reply);
    int repliedOK2 = 0;
    if (ravlynPasswordReplyAccepted(reply, (long)got, &repliedOK2)) {
        g->serverRepliedOK2 = repliedOK2;
        reportConnectionEvent(g, RAVLYN_EVENT_PASSWORD_OK, RAVLYN_REFUSED_NONE, "Password OK");
        return 1;
    }
    reportConnectionEvent(g, RAVLYN_EVENT_REFUSED, RAVLYN_REFUSED_PASSWORD, "Password Failed");
    ravlynCloseDescriptor(&g->serverSocketFd);
    return 0;
}

// ---------------------------------------------------------------------------
// The mount point in the source line (ravlynMountpointPath, text.cpp)

// Icecast takes "SOURCE live.mp3" without a word in its log and never
// answers, so the "/" is added, and said so.
static void noteAddedSlash(ravlynGlobals *g) {
    if (g->serverMountpoint[0] == '/') return;
    char shown[sizeof g->serverMountpoint];
    ravlynConsoleText(shown, sizeof shown, g->serverMountpoint);
    LogMessage(g, LOG_INFO, RAVLYN_UNIT, __LINE__,
               "ServerMountpoint %s has no leading /; using /%s (write it with the / in the configuration)", shown,
               shown);
}

// ---------------------------------------------------------------------------
// The server's answer to a source login

// A test seam, process-wide: every record waits this long.
static std::atomic<long> answerWaitMilliseconds{ANSWER_WAIT_MILLISECONDS};

long setServerAnswerWaitForTests(long milliseconds) {
    answerWaitMilliseconds = milliseconds > 0 ? milliseconds : ANSWER_WAIT_MILLISECONDS;
    return answerWaitMilliseconds;
}

static std::atomic<long> connectAttemptMilliseconds{CONNECT_ATTEMPT_MILLISECONDS};

long setConnectAttemptLimitForTests(long milliseconds) {
    connectAttemptMilliseconds = milliseconds > 0 ? milliseconds : CONNECT_ATTEMPT_MILLISECONDS;
    return connectAttemptMilliseconds;
}

// Printable ASCII of a server's text, cut to the capacity: the answer ends
// up on the console and in the log.
static void printableAnswerText(const char *text, size_t length, char *out, size_t cap) {
    size_t n = 0;
    for (size_t i = 0; i < length && n + 1 < cap; i++) {
        unsigned char c = (unsigned char)text[i];
        out[n++] = c >= 0x20 && c < 0x7F ? (char)c : '?';
    }
    out[n] = '\0';
}

// Length of the line starting at text (without its CR LF or LF); *whole is
// set when its line end arrived.
static size_t lineLength(const char *text, size_t length, int *whole) {
    const char *end = (const char *)memchr(text, '\n', length);
    *whole = end != nullptr;
    size_t n = end ? (size_t)(end - text) : length;
    if (n > 0 && text[n - 1] == '\r') n--;
    return n;
}

static const char *findText(const char *text, size_t length, const char *part) {
    size_t partLength = strlen(part);
    for (size_t at = 0; at + partLength <= length; at++)
        if (memcmp(text + at, part, partLength) == 0) return text + at;
    return nullptr;
}

// Describes a refusal: the code and the first line of a plain-text body
// (Icecast's "Mountpoint in use"), else the code and its reason phrase.
static void describeRefusal(const char *answer, size_t length, const char *code, const char *reason,
                            size_t reasonLength, char *what, size_t cap) {
    char message[ANSWER_TEXT_SIZE];
    printableAnswerText(reason, reasonLength, message, sizeof message);
    const char *body = findText(answer, length, "\r\n\r\n");
    size_t skip = 4;
    if (!body) {
        body = findText(answer, length, "\n\n");
        skip = 2;
    }
    if (body) {
        body += skip;
        int whole;
        size_t bodyLength = (size_t)(answer + length - body);
        size_t first = lineLength(body, bodyLength, &whole);
        if (first > 0 && body[0] != '<') printableAnswerText(body, first, message, sizeof message);
    }
    textFormat(what, cap, "%.3s%s%s", code, message[0] ? " " : "", message);
}

int ravlynJudgeServerAnswer(const char *answer, long length, int complete, int okAccepted, char *what, size_t cap) {
    if (cap > 0) what[0] = '\0';
    if (!answer || length <= 0) return complete ? RAVLYN_ANSWER_NONE : RAVLYN_ANSWER_PENDING;
    size_t n = (size_t)length;
    if (okAccepted && n >= 2 && answer[0] == 'O' && answer[1] == 'K') return RAVLYN_ANSWER_ACCEPTED;
    int whole;
    size_t first = lineLength(answer, n, &whole);
    if (!whole && !complete) return RAVLYN_ANSWER_PENDING;

    // "HTTP/<version> <three digits>[ <reason>]"
    const char *space = (const char *)memchr(answer, ' ', first);
    bool http = first >= 12 && memcmp(answer, "HTTP/", 5) == 0 && space;
    const char *code = space ? space + 1 : nullptr;
    size_t afterCode = code ? (size_t)(code - answer) + 3 : 0;
    http = http && afterCode <= first && code[0] >= '1' && code[0] <= '5' && code[1] >= '0' && code[1] <= '9' &&
           code[2] >= '0' && code[2] <= '9' && (afterCode == first || answer[afterCode] == ' ');
    if (!http) {
        printableAnswerText(answer, first, what, cap);
        return RAVLYN_ANSWER_OTHER;
    }
    if (code[0] == '2') return RAVLYN_ANSWER_ACCEPTED;
    size_t reasonStart = afterCode < first ? afterCode + 1 : first;
    describeRefusal(answer, n, code, answer + reasonStart, first - reasonStart, what, cap);
    return memcmp(code, "401", 3) == 0 ? RAVLYN_ANSWER_PASSWORD : RAVLYN_ANSWER_REFUSED;
}

// A refusal is read to its end (Icecast closes right after it, so the body
// that names the reason is there); a first line that accepts ends the wait.
static bool answerSettled(int verdict, const char *answer, size_t length) {
    if (verdict == RAVLYN_ANSWER_ACCEPTED) return true;
    if (verdict != RAVLYN_ANSWER_PASSWORD && verdict != RAVLYN_ANSWER_REFUSED) return false;
    const char *body = findText(answer, length, "\r\n\r\n");
    return body && memchr(body + 4, '\n', (size_t)(answer + length - body - 4)) != nullptr;
}

struct ServerAnswer {
    int verdict;
    bool closed;  // the server closed (or the receive failed) before the wait was over
    char what[ANSWER_TEXT_SIZE];
};

// Reads the answer until it is settled, the server closes, the buffer is full
// or the wait (cut at the attempt's deadline) is over; a disconnect or a stop
// on another thread that shuts the socket down ends the wait at once.
static void readServerAnswer(ravlynGlobals *g, int okAccepted, long long attemptDeadline, ServerAnswer *a) {
    char answer[REPLY_SIZE];
    size_t length = 0;
    long long deadline = monotonicMilliseconds() + answerWaitMilliseconds.load();
    long long attemptLeft = attemptDeadline - monotonicMilliseconds();
    if (monotonicMilliseconds() + attemptLeft < deadline) deadline = monotonicMilliseconds() + attemptLeft;
    a->closed = false;
    a->verdict = RAVLYN_ANSWER_PENDING;
    while (length < sizeof answer) {
        long long left = deadline - monotonicMilliseconds();
        if (left <= 0 || ravlynWaitForData(g->serverSocketFd, (long)left) != 1) break;
        ssize_t got = ravlynReceiveOnce(g->serverSocketFd, answer + length, sizeof answer - length);
        if (got <= 0) {
            a->closed = true;
            break;
        }
        length += (size_t)got;
        a->verdict = ravlynJudgeServerAnswer(answer, (long)length, 0, okAccepted, a->what, sizeof a->what);
        if (answerSettled(a->verdict, answer, length)) return;
    }
    a->verdict = ravlynJudgeServerAnswer(answer, (long)length, 1, okAccepted, a->what, sizeof a->what);
}

static const char *serverTypeName(const ravlynGlobals *g) { return g->icecast2Flag ? "Icecast2" : "Icecast"; }

// Reports a refused source (a ravlynRefusalVerdict) on the console and in the
// log and closes it.
static int refuseSource(ravlynGlobals *g, int verdict, const char *status, const char *logLine) {
    LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "%s", logLine);
    reportConnectionEvent(g, RAVLYN_EVENT_REFUSED, verdict, status);
    ravlynCloseDescriptor(&g->serverSocketFd);
    return 0;
}

static int refusePassword(ravlynGlobals *g, const char *answer) {
    char line[HANDSHAKE_SIZE];
    textFormat(line, sizeof line, "Password Failed: the server answered %s; check ServerPassword", answer);
    return refuseSource(g, RAVLYN_REFUSED_PASSWORD, "Password Failed", line);
}

// Icecast answers a source for a mount that already has one with
// "403 Mountpoint in use"; its other 403s name other reasons.
static int refusalVerdict(const char *answer) {
    if (strncmp(answer, "403", 3) == 0 && strstr(answer, "in use")) return RAVLYN_REFUSED_MOUNT_IN_USE;
    return RAVLYN_REFUSED_OTHER;
}

static int refuseWithAnswer(ravlynGlobals *g, const char *answer) {
    char status[HANDSHAKE_SIZE], line[HANDSHAKE_SIZE];
    textFormat(status, sizeof status, "Server refused the source: %s", answer);
    char mount[sizeof g->serverMountpoint];
    ravlynConsoleText(mount, sizeof mount, g->serverMountpoint);
    textFormat(line, sizeof line, "%s (ServerMountpoint %s)", status, mount);
    return refuseSource(g, refusalVerdict(answer), status, line);
}

static int refuseSilence(ravlynGlobals *g, bool closed) {
    char status[HANDSHAKE_SIZE];
    long port = configuredPort(g->serverPort);
    if (closed)
        textFormat(status, sizeof status,
                   "Server closed the connection without answering the source login: check ServerType (%s) and "
                   "Port (%ld)",
                   serverTypeName(g), port);
    else
        textFormat(status, sizeof status, "No answer to the source login within %g s: check ServerType (%s) and Port (%ld)",
                   answerWaitMilliseconds.load() / 1000.0, serverTypeName(g), port);
    return refuseSource(g, closed ? RAVLYN_REFUSED_CLOSED : RAVLYN_REFUSED_NO_ANSWER, status, status);
}

// Icecast2 answers every source login with an HTTP status: 2xx takes the
// source, anything else (or nothing) refuses it. Icecast 1.x servers may
// answer "OK"; one that stays silent is taken as before: MP3 goes on, Ogg
// Vorbis counts as a refused password.
static int sourceAccepted(ravlynGlobals *g, const ConnectValues *v) {
    bool icecast1 = !g->icecast2Flag;
    ServerAnswer a;
    readServerAnswer(g, icecast1, v->deadline, &a);
    switch (a.verdict) {
    case RAVLYN_ANSWER_ACCEPTED:
        if (icecast1) reportConnectionEvent(g, RAVLYN_EVENT_PASSWORD_OK, RAVLYN_REFUSED_NONE, "Password OK");
        return 1;
    case RAVLYN_ANSWER_PASSWORD: return refusePassword(g, a.what);
    case RAVLYN_ANSWER_REFUSED: return refuseWithAnswer(g, a.what);
    case RAVLYN_ANSWER_OTHER: {
        if (!icecast1) return refuseWithAnswer(g, a.what);
        char quoted[ANSWER_TEXT_SIZE + 2];
        textFormat(quoted, sizeof quoted, "\"%s\"", a.what);
        return refusePassword(g, quoted);
    }
    default: break;
    }
    if (icecast1 && !a.closed) {
        const ravlynCodec *codec = ravlynSelectedCodec(g);
        if (!codec || !codec->icecast1SilenceRefuses) return 1;
        return refusePassword(g, "nothing");
    }
    return refuseSilence(g, a.closed);
}

// ---------------------------------------------------------------------------
// Icecast 1.x: the description names the stream; the answer is read as for
// Icecast2, and a silent server is taken as before.

enum { IC1_DESCRIPTION, IC1_URL, IC1_GENRE, IC1_FIELDS };

static int formatIcecast(const ravlynGlobals *g, const ConnectValues *v, const FreeField *f, char *out, size_t cap) {
    return textFormat(out, cap,
                      "SOURCE %s %s\r\ncontent-type: %s\r\nx-audiocast-name: %s\r\nx-audiocast-url: %s\r\n"
                      "x-audiocast-genre: %s\r\nx-audiocast-bitrate: %s\r\nx-audiocast-public: %d\r\n"
                      "x-audiocast-description: %s\r\n\r\n",
                      g->serverPassword, v->mountPath, v->contentType, f[IC1_DESCRIPTION].value,
                      f[IC1_URL].value, f[IC1_GENRE].value, v->bitrateDigits, g->serverPublic,
                      f[IC1_DESCRIPTION].value);
}

static int icecastHandshake(ravlynGlobals *g, const ConnectValues *v) {
    FreeField fields[IC1_FIELDS] = {{"ServerDescription", g->serverDescription, {0}},
                                    {"ServerStreamURL", g->serverStreamURL, {0}},
                                    {"ServerGenre", g->serverGenre, {0}}};
    char text[HANDSHAKE_SIZE];
    if (!buildHandshake(g, v, fields, IC1_FIELDS, formatIcecast, text, sizeof text)) {
        ravlynCloseDescriptor(&g->serverSocketFd);
        return 0;
    }
    sendText(g, text);
    return sourceAccepted(g, v);
}

// ---------------------------------------------------------------------------
// Icecast2: HTTP-like lines ending in a bare LF, Basic credentials of the
// "source" user; the HTTP status it answers decides the connect.

enum { IC2_NAME, IC2_URL, IC2_GENRE, IC2_DESCRIPTION, IC2_FIELDS };

static int formatIcecast2(const ravlynGlobals *g, const ConnectValues *v, const FreeField *f, char *out,
                          size_t cap) {
    return textFormat(out, cap,
                      "SOURCE %s ICE/1.0\ncontent-type: %s\nAuthorization: Basic %s\nice-name: %s\nice-url: %s\n"
                      "ice-genre: %s\nice-bitrate: %s\nice-private: %d\nice-public: %d\nice-description: %s\n"
                      "ice-audio-info: %s\n\n",
                      v->mountPath, v->contentType, v->credentials, f[IC2_NAME].value, f[IC2_URL].value,
                      f[IC2_GENRE].value, v->bitrateText, g->serverPublic ? 0 : 1, g->serverPublic,
                      f[IC2_DESCRIPTION].value, v->audioInfo);
}

static int icecast2Handshake(ravlynGlobals *g, ConnectValues *v) {
    textFormat(v->audioInfo, sizeof v->audioInfo, "ice-samplerate=%d;ice-bitrate=%s;ice-channels=%d",
               ravlynStreamRate(g), v->bitrateText, g->currentChannels);
    char login[HANDSHAKE_SIZE];
    textFormat(login, sizeof login, "source:%s", g->serverPassword);
    char *encoded = util_base64_encode(login);
    if (!encoded) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Out of memory for the source credentials");
        ravlynCloseDescriptor(&g->serverSocketFd);
        return 0;
    }
    textCopy(v->credentials, encoded);
    free(encoded);

    FreeField fields[IC2_FIELDS] = {{"ServerName", g->serverName, {0}},
                                    {"ServerStreamURL", g->serverStreamURL, {0}},
                                    {"ServerGenre", g->serverGenre, {0}},
                                    {"ServerDescription", g->serverDescription, {0}}};
    char text[HANDSHAKE_SIZE];
    if (!buildHandshake(g, v, fields, IC2_FIELDS, formatIcecast2, text, sizeof text)) {
        ravlynCloseDescriptor(&g->serverSocketFd);
        return 0;
    }
    sendText(g, text);
    return sourceAccepted(g, v);
}

// ---------------------------------------------------------------------------
// Shoutcast family (also KasterBlaster and unknown server types): the bare
// password line first, then the icy- lines once the server said OK.

enum { SC_NAME, SC_GENRE, SC_URL, SC_IRC, SC_ICQ, SC_AIM, SC_FIELDS };

static int formatShoutcast(const ravlynGlobals *g, const ConnectValues *v, const FreeField *f, char *out,
                           size_t cap) {
    return textFormat(out, cap,
                      "content-type:%s\r\nicy-name:%s\r\nicy-genre:%s\r\nicy-url:%s\r\nicy-pub:%d\r\nicy-irc:%s\r\n"
                      "icy-icq:%s\r\nicy-aim:%s\r\nicy-br:%s\r\n\r\n",
                      v->contentType, f[SC_NAME].value, f[SC_GENRE].value, f[SC_URL].value, g->serverPublic,
                      f[SC_IRC].value, f[SC_ICQ].value, f[SC_AIM].value, v->bitrateDigits);
}

static void fillUnsetContact(char (&field)[20]) {
    if (!field[0]) textCopy(field, "N/A");
}

static int shoutcastHandshake(ravlynGlobals *g, const ConnectValues *v) {
    sendText(g, g->serverPassword);
    sendText(g, "\r\n");
    if (!passwordAccepted(g)) return 0;

    fillUnsetContact(g->serverICQ);
    fillUnsetContact(g->serverAIM);
    fillUnsetContact(g->serverIRC);
    FreeField fields[SC_FIELDS] = {{"ServerName", g->serverName, {0}},     {"ServerGenre", g->serverGenre, {0}},
                                   {"ServerStreamURL", g->serverStreamURL, {0}}, {"ServerIRC", g->serverIRC, {0}},
                                   {"ServerICQ", g->serverICQ, {0}},       {"ServerAIM", g->serverAIM, {0}}};
    char text[HANDSHAKE_SIZE];
    if (!buildHandshake(g, v, fields, SC_FIELDS, formatShoutcast, text, sizeof text)) {
        ravlynCloseDescriptor(&g->serverSocketFd);
        return 0;
    }
    sendText(g, text);
    return 1;
}

// ---------------------------------------------------------------------------
// Connect and disconnect

static void pushCurrentTitle(ravlynGlobals *g) {
    if (ravlynAdoptLockedTitle(g)) updateSongTitle(g, 0);
    updateSongTitle(g, 0);
}

// The programme's encoders and archive run already: the feed thread attaches
// this connection before its next block (takeServerAttach).
static int attachToProgramme(ravlynGlobals *g) {
    g->reconnectPending = 0;
    g->isConnected = 1;
    reportStatus(g, g->serverStatusCallback, "Success");
    reportConnectionEvent(g, RAVLYN_EVENT_CONNECTED, RAVLYN_REFUSED_NONE, "Connected");
    pushCurrentTitle(g);
    return 1;
}

int connectToServer(ravlynGlobals *g) {
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "Connecting encoder %d", g->encoderNumber);
    ConnectValues values;
    memset(&values, 0, sizeof values);
    deriveBitrateTexts(g, &values);
    g->serverRepliedOK2 = 0;

    long port = configuredPort(g->serverPort);
    char status[HANDSHAKE_SIZE];
    textFormat(status, sizeof status, "Connnecting to %s:%d", g->serverHost, (int)port);
    reportConnectionEvent(g, RAVLYN_EVENT_CONNECTING, RAVLYN_REFUSED_NONE, status);

    uint16_t sourcePort = ravlynPortNumber(g->serverPort);
    if (!g->icecastFlag && !g->icecast2Flag) sourcePort = (uint16_t)(sourcePort + 1);  // Shoutcast: base port + 1

    if (!g->isConnected) ravlynCloseDescriptor(&g->serverSocketFd);  // left over from a failed attempt
    long long deadline = monotonicMilliseconds() + connectAttemptMilliseconds.load();
    values.deadline = deadline;
    char tlsFailure[HANDSHAKE_SIZE];
    ravlynOpenServerConnection(g, &g->serverSocket, sourcePort, deadline, &g->serverSocketFd, tlsFailure,
                               sizeof tlsFailure);
    if (!ravlynDescriptorOpen(g->serverSocketFd) || socketLimitWaitsUntil(g->serverSocketFd, deadline) != 0) {
        ravlynCloseDescriptor(&g->serverSocketFd);
        // The socket did connect when the TLS check failed: that is what to say.
        if (tlsFailure[0]) {
            textFormat(status, sizeof status, "TLS check failed: %s", tlsFailure);
            reportConnectionEvent(g, RAVLYN_EVENT_TLS_FAILED, RAVLYN_REFUSED_NONE, status);
        } else {
            reportConnectionEvent(g, RAVLYN_EVENT_UNABLE_TO_CONNECT, RAVLYN_REFUSED_NONE,
                                  "Unable to connect to socket");
        }
        return 0;
    }
    g->sourceSendFailed = 0;
    reportConnectionEvent(g, RAVLYN_EVENT_SOCKET_CONNECTED, RAVLYN_REFUSED_NONE, "Socket connected");

    values.contentType = contentTypeOf(g);
    g->archiveFailureShown = 0;
    if (g->icecastFlag || g->icecast2Flag) {
        noteAddedSlash(g);
        ravlynMountpointPath(g, values.mountPath, sizeof values.mountPath);
    }
    int accepted;
    if (g->icecastFlag)
        accepted = icecastHandshake(g, &values);
    else if (g->icecast2Flag)
        accepted = icecast2Handshake(g, &values);
    else
        accepted = shoutcastHandshake(g, &values);
    if (!accepted) return 0;
    // The stream's own sends get the whole time-out again.
    if (g->stopRequested || socketLimitWaits(g->serverSocketFd, kSocketWaitMillis) != 0) {
        ravlynCloseDescriptor(&g->serverSocketFd);
        return 0;
    }

    if (g->programmeRunning) return attachToProgramme(g);

    // Before the encoder start, which sends the Ogg headers and needs the
    // file for them; a WAV archive needs it for the first block.
    if (g->saveDirectoryFlag) openArchiveFile(g);
    int started = initializeencoder(g);
    g->reconnectPending = 0;
    if (!started) {
        closeArchiveFile(g);  // nothing of this connection to keep: an empty file goes
        disconnectFromServer(g);
        reportConnectionEvent(g, RAVLYN_EVENT_ENCODER_FAILED, RAVLYN_REFUSED_NONE, "Encoder init failed");
        return 0;
    }

    g->isConnected = 1;
    reportStatus(g, g->serverStatusCallback, "Success");
    reportConnectionEvent(g, RAVLYN_EVENT_CONNECTED, RAVLYN_REFUSED_NONE, "Connected");
    pushCurrentTitle(g);
    return 1;
}

// Off the air, the programme goes on: the encoders keep encoding and the
// archive keeps every page and frame whole (the send path wrote each one in
// full whatever the server took).
static int detachFromProgramme(ravlynGlobals *g) {
    g->offAir = 1;  // first, so the feed thread sends nothing more
    g->isConnected = 0;
    reportConnectionEvent(g, RAVLYN_EVENT_DISCONNECTING, RAVLYN_REFUSED_NONE, "Disconnecting");
    // A send under way on the feed thread ends before its descriptor goes.
    ravlynWaitForEncodeEnd(g, kEncodeEndWaitMillis);
    ravlynCloseDescriptor(&g->serverSocketFd);
    ravlynAbortTitleRequest(g);
    reportConnectionEvent(g, RAVLYN_EVENT_DISCONNECTED, RAVLYN_REFUSED_NONE, "Disconnected");
    return 1;
}

int disconnectFromServer(ravlynGlobals *g) {
    if (g->programmeRunning && !g->stopRequested) return detachFromProgramme(g);
    g->isConnected = 0;  // first, so the audio path stops encoding new input
    reportConnectionEvent(g, RAVLYN_EVENT_DISCONNECTING, RAVLYN_REFUSED_NONE, "Disconnecting");
    // An encode call under way on the feed thread finishes before its state
    // is released; a stuck one is not waited for long.
    ravlynWaitForEncodeEnd(g, kEncodeEndWaitMillis);

    ravlynCloseDescriptor(&g->serverSocketFd);
    ravlynAbortTitleRequest(g);

    // The archive gets the end of the live logical stream before the state goes.
    finishOggStream(g);
    g->programmeRunning = 0;
    releaseEncoders(g);
    reportConnectionEvent(g, RAVLYN_EVENT_DISCONNECTED, RAVLYN_REFUSED_NONE, "Disconnected");
    closeArchiveFile(g);
    return 1;
}

int triggerDisconnect(ravlynGlobals *g) {
    // Its unsent data would hold a plain close back for good, and the server
    // would keep the dead source, and its mount, until its own time-out.
    ravlynResetOnClose(g->serverSocketFd);
    disconnectFromServer(g);
    if (g->forceStop) {
        g->forceStop = 0;
        return 0;
    }
    if (g->stopRequested) return 0;
    // The time first: the reconnect thread reads the flag, then the time.
    g->disconnectTime = (int32_t)time(nullptr);
    g->disconnectMillis = monotonicMilliseconds();
    g->reconnectPending = 1;
    reportConnectionEvent(g, RAVLYN_EVENT_CONNECTION_LOST, RAVLYN_REFUSED_NONE, "Disconnected from server");
    return 1;
}

void ravlynRequestStop(ravlynGlobals *g) {
    g->stopRequested = 1;
    ravlynShutdownDescriptor(&g->serverSocketFd);
    ravlynAbortTitleRequest(g);
}

int ravlynSourceClosed(ravlynGlobals *g) {
    // The flag first: until it is set the connecting thread owns the
    // descriptor field, and the feed thread, which runs off the air for the
    // programme archive, must not read it.
    if (!g->isConnected) return 0;
    int fd = g->serverSocketFd;
    if (!ravlynDescriptorOpen(fd)) return 0;
    struct pollfd look = {fd, POLLIN | POLLRDHUP, 0};
    if (poll(&look, 1, 0) != 1) return 0;
    if (look.revents & (POLLHUP | POLLERR | POLLRDHUP)) return 1;
    char byte;
    ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && (errno == ECONNRESET || errno == ETIMEDOUT || errno == EPIPE)) ? 1 : 0;
}
