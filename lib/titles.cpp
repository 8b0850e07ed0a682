// Song titles: the current and the locked title, their split into artist and
// title, and the one-shot title requests to the server's admin interface,
// sent by the title-request thread when one serves the record.
#include <stdlib.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "ravlyn.h"
#include "socket/descriptor.h"
#include "socket/lookup.h"
#include "titles_internal.h"

#define TITLE_SIZE 1024
#define PASSWORD_SIZE 256
#define REQUEST_SIZE RAVLYN_TITLE_REQUEST_SIZE
// Percent-encoding can triple a text; working buffers hold the whole result.
#define ENCODED_TITLE_SIZE (3 * TITLE_SIZE)
#define ENCODED_PASSWORD_SIZE (3 * PASSWORD_SIZE)
#define ENCODED_MOUNT_SIZE 320

// One title request as a whole: host lookup, connect and send.
static const long long kTitleRequestMillis = 15000;

// The feed thread sets titles while the reconnect thread may push one; the
// title texts are only copied under the record's titleTextLock.
struct TitleTextHold {
    explicit TitleTextHold(ravlynGlobals *g) : lock(&g->titleTextLock) { pthread_mutex_lock(lock); }
    ~TitleTextHold() { pthread_mutex_unlock(lock); }
    TitleTextHold(const TitleTextHold &) = delete;
    TitleTextHold &operator=(const TitleTextHold &) = delete;
    pthread_mutex_t *lock;
};

// Requests handed to the title-request thread wait in the record, built, one
// at most: a newer one replaces one not yet taken, so the latest title is the
// one that arrives, and no two requests are ever under way at once.

void ravlynAbortTitleRequest(ravlynGlobals *g) {
    pthread_mutex_lock(&g->titleRequestLock);
    g->titleRequestPending = false;  // it was meant for the connection now ending
    pthread_cond_broadcast(&g->titleRequestWake);  // a stop ends the thread
    pthread_mutex_unlock(&g->titleRequestLock);
    ravlynShutdownDescriptor(&g->metadataSocketFd);
}

// ---------------------------------------------------------------------------
// Setting titles

static int takeTitle(ravlynGlobals *g, const char *title) {
    {
        TitleTextHold hold(g);
        // One byte more than the field, so the cut can see whether it would
        // fall inside a character.
        char next[TITLE_SIZE + 1];
        textCopy(next, g->lockedMetadataFlag ? g->lockedMetadata : title);
        ravlynCutUtf8(next, TITLE_SIZE - 1);
        if (strcmp(next, g->currentlyPlaying) == 0) return 0;
        textCopy(g->currentlyPlaying, next);
    }
    updateSongTitle(g, 0);
    return 1;
}

int ravlynAdoptLockedTitle(ravlynGlobals *g) {
    TitleTextHold hold(g);
    if (!g->lockedMetadataFlag || strcmp(g->currentlyPlaying, g->lockedMetadata) == 0) return 0;
    textCopy(g->currentlyPlaying, g->lockedMetadata);
    return 1;
}

int setCurrentSongTitleURL(ravlynGlobals *g, const char *title) { return takeTitle(g, title); }

int setCurrentSongTitle(ravlynGlobals *g, const char *title) { return takeTitle(g, title); }

void setLockedMetadata(ravlynGlobals *g, const char *text) {
    TitleTextHold hold(g);
    memset(g->lockedMetadata, 0, sizeof g->lockedMetadata);
    textCopy(g->lockedMetadata, text);
}

static bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Copies text[0, length) without the blanks at either end into out (TITLE_SIZE).
static void copyTrimmed(char *out, const char *text, size_t length) {
    while (length > 0 && isBlank(text[0])) {
        text++;
        length--;
    }
    while (length > 0 && isBlank(text[length - 1])) length--;
    if (length >= TITLE_SIZE) length = TITLE_SIZE - 1;
    memcpy(out, text, length);
    out[length] = '\0';
}

void getCurrentSongTitle(ravlynGlobals *g, char *song, char *artist, char *full) {
    char source[TITLE_SIZE];
    {
        TitleTextHold hold(g);
        textCopy(source, g->lockedMetadataFlag ? g->lockedMetadata : g->currentlyPlaying);
    }
    if (full) textCopy(full, TITLE_SIZE, source);

    // "Jay-Z - 99 Problems": only a dash with blanks on both sides separates
    // the artist; "Jay-Z" and "Blink-182 live" are titles and nothing else.
    const char *dash = strstr(source, " - ");
    if (!dash) {
        if (artist) artist[0] = '\0';
        if (song) textCopy(song, TITLE_SIZE, source);
        return;
    }
    const char *after = dash + 3;
    if (artist) copyTrimmed(artist, source, (size_t)(dash - source));
    if (song) copyTrimmed(song, after, strlen(after));
}

// ---------------------------------------------------------------------------
// Title requests

enum RequestForm { FORM_NONE, FORM_ICECAST2, FORM_ICECAST, FORM_SHOUTCAST };

struct RequestParts {
    RequestForm form;
    char password[ENCODED_PASSWORD_SIZE];  // percent-encoded
    char credentials[TITLE_SIZE];          // Base64 of "source:" + the stored password
    char mount[ENCODED_MOUNT_SIZE];        // percent-encoded, "/" kept
};

static void percentEncode(const char *text, char *out, size_t cap) {
    char work[ENCODED_TITLE_SIZE];
    textCopy(work, text);
    out[0] = '\0';
    URLize(work, out, (int)sizeof work, (int)cap);
}

static int formatRequest(const RequestParts *p, const char *title, char *out, size_t cap) {
    out[0] = '\0';
    switch (p->form) {
    case FORM_ICECAST2:
        return textFormat(out, cap,
                          "GET /admin/metadata?pass=%s&mode=updinfo&mount=%s&song=%s HTTP/1.0\r\n"
                          "Authorization: Basic %s\r\nUser-Agent: (Mozilla Compatible)\r\n\r\n",
                          p->password, p->mount, title, p->credentials);
    case FORM_ICECAST:
        return textFormat(out, cap,
                          "GET /admin.cgi?pass=%s&mode=updinfo&mount=%s&song=%s HTTP/1.0\r\n"
                          "User-Agent: (Mozilla Compatible)\r\n\r\n",
                          p->password, p->mount, title);
    case FORM_SHOUTCAST:
        return textFormat(out, cap,
                          "GET /admin.cgi?pass=%s&mode=updinfo&song=%s HTTP/1.0\r\n"
                          "User-Agent: (Mozilla Compatible)\r\n\r\n",
                          p->password, title);
    case FORM_NONE: break;
    }
    return 1;
}

// The request with as much of the title as fits; a request is never cut.
static int formatWithTitle(ravlynGlobals *g, const RequestParts *p, const char *plainTitle, char *out, size_t cap) {
    char title[ENCODED_TITLE_SIZE];
    percentEncode(plainTitle, title, sizeof title);
    if (formatRequest(p, title, out, cap)) return 1;

    char source[TITLE_SIZE];
    size_t low = 0, high = strlen(plainTitle);
    source[0] = '\0';
    percentEncode(source, title, sizeof title);
    if (!formatRequest(p, title, out, cap)) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Title request does not fit %zu bytes; not sent", cap);
        return 0;
    }
    while (high - low > 1) {
        size_t mid = (low + high) / 2;
        textCopy(source, plainTitle);
        ravlynCutUtf8(source, mid);
        percentEncode(source, title, sizeof title);
        if (formatRequest(p, title, out, cap))
            low = mid;
        else
            high = mid;
    }
    textCopy(source, plainTitle);
    size_t kept = ravlynCutUtf8(source, low);
    percentEncode(source, title, sizeof title);
    formatRequest(p, title, out, cap);
    LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Song title too long for the title request; cut to %zu bytes",
               kept);
    return 1;
}

static int buildTitleRequest(ravlynGlobals *g, char *out, size_t cap) {
    RequestParts parts;
    memset(&parts, 0, sizeof parts);
    percentEncode(g->serverPassword, parts.password, sizeof parts.password);
    ravlynMountpointPath(g, parts.mount, sizeof parts.mount);
    char title[TITLE_SIZE];
    {
        TitleTextHold hold(g);
        textCopy(g->songTitleCopy, g->currentlyPlaying);
        textCopy(title, g->currentlyPlaying);
    }

    // A later form that applies replaces an earlier one.
    if (g->icecast2Flag) {
        char login[TITLE_SIZE];
        textFormat(login, sizeof login, "source:%s", g->serverPassword);
        char *encoded = util_base64_encode(login);
        if (encoded) {
            textCopy(parts.credentials, encoded);
            free(encoded);
            parts.form = FORM_ICECAST2;
        }
    }
    if (g->icecastFlag) parts.form = FORM_ICECAST;
    if (g->serverRepliedOK2) parts.form = FORM_SHOUTCAST;
    return formatWithTitle(g, &parts, title, out, cap);
}

static void sendTitleRequest(ravlynGlobals *g, const char *request) {
    // The admin interface listens on the configured port, also for the
    // Shoutcast family whose source port is the next one.
    long long deadline = monotonicMilliseconds() + kTitleRequestMillis;
    int fd = ravlynOpenServerConnection(g, &g->metadataSocket, ravlynPortNumber(g->serverPort), deadline,
                                        &g->metadataSocketFd, nullptr, 0);
    if (!ravlynDescriptorOpen(fd)) {
        if (!g->stopRequested) LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Cannot connect to server");
        return;
    }
    size_t length = strlen(request);
    if (length > 0 && socketLimitWaitsUntil(fd, deadline) == 0) ravlynSendOnce(fd, request, length);
    ravlynCloseDescriptor(&g->metadataSocketFd);
}

// Hands the request to the title-request thread; false when none serves.
static bool handOverTitleRequest(ravlynGlobals *g, const char *request) {
    pthread_mutex_lock(&g->titleRequestLock);
    bool threaded = g->titleRequestsQueued;
    if (threaded) {
        textCopy(g->titleRequest, request);
        g->titleRequestPending = true;
        pthread_cond_broadcast(&g->titleRequestWake);
    }
    pthread_mutex_unlock(&g->titleRequestLock);
    return threaded;
}

void ravlynQueueTitleRequests(ravlynGlobals *g) {
    pthread_mutex_lock(&g->titleRequestLock);
    g->titleRequestsQueued = true;
    pthread_mutex_unlock(&g->titleRequestLock);
}

// Waits for the next request; false when a stop was asked for.
static bool takeTitleRequest(ravlynGlobals *g, char *request, size_t cap) {
    pthread_mutex_lock(&g->titleRequestLock);
    while (!g->titleRequestPending && !g->stopRequested.load())
        pthread_cond_wait(&g->titleRequestWake, &g->titleRequestLock);
    bool taken = !g->stopRequested.load();
    if (taken) {
        textCopy(request, cap, g->titleRequest);
        g->titleRequestPending = false;
    }
    pthread_mutex_unlock(&g->titleRequestLock);
    return taken;
}

void ravlynServeTitleRequests(ravlynGlobals *g) {
    char request[REQUEST_SIZE];
    while (takeTitleRequest(g, request, sizeof request)) sendTitleRequest(g, request);
}

int updateSongTitle(ravlynGlobals *g, int force) {
    if (!g->isConnected) {
        // Off the air the programme archive's Ogg stream still takes the title.
        if (g->programmeRunning && !force && ravlynOggFamily(g) && g->oggTitleUpdates) g->songChangePending = 1;
        return 0;
    }
    if (!force && ravlynOggFamily(g)) {
        if (!g->oggTitleUpdates) return 1;  // the audience's players glitch at a new logical stream
        g->songChangePending = 1;  // the audio path starts a new logical stream
        return 1;
    }
    if (!g->serverRepliedOK2 && !g->icecastFlag && !force && !g->icecast2Flag) return 1;

    char request[REQUEST_SIZE];
    if (!buildTitleRequest(g, request, sizeof request)) return 1;
    if (!handOverTitleRequest(g, request)) sendTitleRequest(g, request);
    return 1;
}
