// The source connection: connect, the three source handshakes, disconnect and
// the reconnect bookkeeping after a drop.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "connection_internal.h"
#include "ravlyn.h"
#include "socket/descriptor.h"
#include "titles_internal.h"

#define HANDSHAKE_SIZE 1024
#define BITRATE_TEXT_SIZE 25
#define REPLY_SIZE 1024
#define MAX_FREE_FIELDS 6

static long configuredPort(const char *portText) { return strtol(portText ? portText : "", nullptr, 10); }

// ---------------------------------------------------------------------------
// Values of one connect attempt

struct ConnectValues {
    char bitrateDigits[BITRATE_TEXT_SIZE];
    char bitrateText[BITRATE_TEXT_SIZE];
    const char *contentType;
    char credentials[HANDSHAKE_SIZE];
    char audioInfo[HANDSHAKE_SIZE];
};

static const char *contentTypeOf(const ravlynGlobals *g) {
    if (g->oggFlag) return "application/ogg";
    if (g->aacFlag) return "audio/aac";
    if (g->aacPlusFlag) return "audio/aacp";
    if (g->flacFlag) return "application/ogg";
    return "audio/mpeg";
}

static void deriveBitrateTexts(ravlynGlobals *g, ConnectValues *v) {
    textFormat(v->bitrateDigits, sizeof v->bitrateDigits, "%d", g->currentBitrate);
    if (g->oggFlag && !g->oggBitrateManagementFlag) {
        if (!textFormat(v->bitrateText, sizeof v->bitrateText, "Quality %s", g->oggQuality))
            LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "OggQuality too long for the bitrate text; cut to \"%s\"",
                       v->bitrateText);
    } else {
        textCopy(v->bitrateText, v->bitrateDigits);
    }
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
        reportStatus(g, g->serverStatusCallback, "Password OK");
        return 1;
    }
    reportStatus(g, g->serverStatusCallback, "Password Failed");
    ravlynCloseDescriptor(&g->serverSocketFd);
    return 0;
}

// ---------------------------------------------------------------------------
// Icecast 1.x: the description names the stream; a reply is read only for
// Ogg Vorbis.

enum { IC1_DESCRIPTION, IC1_URL, IC1_GENRE, IC1_FIELDS };

static int formatIcecast(const ravlynGlobals *g, const ConnectValues *v, const FreeField *f, char *out, size_t cap) {
    return textFormat(out, cap,
                      "SOURCE %s %s\r\ncontent-type: %s\r\nx-audiocast-name: %s\r\nx-audiocast-url: %s\r\n"
                      "x-audiocast-genre: %s\r\nx-audiocast-bitrate: %s\r\nx-audiocast-public: %d\r\n"
                      "x-audiocast-description: %s\r\n\r\n",
                      g->serverPassword, g->serverMountpoint, v->contentType, f[IC1_DESCRIPTION].value,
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
    if (g->oggFlag) return passwordAccepted(g);
    return 1;
}

// ---------------------------------------------------------------------------
// Icecast2: HTTP-like lines ending in a bare LF, Basic credentials of the
// "source" user. Icecast2 answers only by closing a rejected source later, so
// no reply is read.

enum { IC2_NAME, IC2_URL, IC2_GENRE, IC2_DESCRIPTION, IC2_FIELDS };

static int formatIcecast2(const ravlynGlobals *g, const ConnectValues *v, const FreeField *f, char *out,
                          size_t cap) {
    return textFormat(out, cap,
                      "SOURCE %s ICE/1.0\ncontent-type: %s\nAuthorization: Basic %s\nice-name: %s\nice-url: %s\n"
                      "ice-genre: %s\nice-bitrate: %s\nice-private: %d\nice-public: %d\nice-description: %s\n"
                      "ice-audio-info: %s\n\n",
                      g->serverMountpoint, v->contentType, v->credentials, f[IC2_NAME].value, f[IC2_URL].value,
                      f[IC2_GENRE].value, v->bitrateText, g->serverPublic ? 0 : 1, g->serverPublic,
                      f[IC2_DESCRIPTION].value, v->audioInfo);
}

static int icecast2Handshake(ravlynGlobals *g, ConnectValues *v) {
    textFormat(v->audioInfo, sizeof v->audioInfo, "ice-samplerate=%d;ice-bitrate=%s;ice-channels=%d",
               g->currentSamplerate, v->bitrateText, g->currentChannels);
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
    return 1;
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

int connectToServer(ravlynGlobals *g) {
    LogMessage(g, LOG_DEBUG, RAVLYN_UNIT, __LINE__, "Connecting encoder %d", g->encoderNumber);
    ConnectValues values;
    memset(&values, 0, sizeof values);
    deriveBitrateTexts(g, &values);
    g->serverRepliedOK2 = 0;

    long port = configuredPort(g->serverPort);
    char status[HANDSHAKE_SIZE];
    textFormat(status, sizeof status, "Connnecting to %s:%d", g->serverHost, (int)port);
    reportStatus(g, g->serverStatusCallback, status);

    uint16_t sourcePort = ravlynPortNumber(g->serverPort);
    if (!g->icecastFlag && !g->icecast2Flag) sourcePort = (uint16_t)(sourcePort + 1);  // Shoutcast: base port + 1

    if (!g->isConnected) ravlynCloseDescriptor(&g->serverSocketFd);  // left over from a failed attempt
    g->serverSocketFd = ravlynAdoptDescriptor(g->serverSocket.DoSocketConnect(g->serverHost, sourcePort));
    if (!ravlynDescriptorOpen(g->serverSocketFd)) {
        reportStatus(g, g->serverStatusCallback, "Unable to connect to socket");
        return 0;
    }
    reportStatus(g, g->serverStatusCallback, "Socket connected");

    values.contentType = contentTypeOf(g);
    int accepted;
    if (g->icecastFlag)
        accepted = icecastHandshake(g, &values);
    else if (g->icecast2Flag)
        accepted = icecast2Handshake(g, &values);
    else
        accepted = shoutcastHandshake(g, &values);
    if (!accepted) return 0;

    int started = initializeencoder(g);
    g->reconnectPending = 0;
    if (!started) {
        disconnectFromServer(g);
        reportStatus(g, g->serverStatusCallback, "Encoder init failed");
        return 0;
    }

    g->isConnected = 1;
    reportStatus(g, g->serverStatusCallback, "Success");
    reportStatus(g, g->serverStatusCallback, "Connected");
    pushCurrentTitle(g);
    return 1;
}

int disconnectFromServer(ravlynGlobals *g) {
    g->isConnected = 0;  // first, so the audio path stops encoding new input
    reportStatus(g, g->serverStatusCallback, "Disconnecting");
    // An encode call under way on the feed thread gets time to finish before
    // its state is released.
    if (g->encodingInProgress) std::this_thread::sleep_for(std::chrono::seconds(1));

    ravlynCloseDescriptor(&g->serverSocketFd);
    ravlynAbortTitleRequest(g);

    // The archive gets the end of the live logical stream before the state goes.
    finishOggStream(g);
    releaseEncoders(g);
    reportStatus(g, g->serverStatusCallback, "Disconnected");
    closeArchiveFile(g);
    return 1;
}

int triggerDisconnect(ravlynGlobals *g) {
    disconnectFromServer(g);
    if (g->forceStop) {
        g->forceStop = 0;
        return 0;
    }
    // The time first: the reconnect thread reads the flag, then the time.
    g->disconnectTime = (int32_t)time(nullptr);
    g->reconnectPending = 1;
    reportStatus(g, g->serverStatusCallback, "Disconnected from server");
    return 1;
}
