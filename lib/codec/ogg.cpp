// What the Ogg codecs share: page output to the server and the archive,
// logical stream serials, and the comments of a new logical stream with the
// queue that feeds them.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "codec.h"

static const size_t kCommentSize = 1024;

int sendOggPage(ravlynGlobals *g, ogg_page *page) {
    int header = sendStreamBytes(g, page->header, page->header_len);
    if (header < 0) {
        archiveBytes(g, page->body, page->body_len);
        return -1;
    }
    int body = sendStreamBytes(g, page->body, page->body_len);
    if (body < 0) return -1;
    return header + body;
}

int archiveOggPage(ravlynGlobals *g, ogg_page *page) {
    archiveBytes(g, page->header, page->header_len);
    archiveBytes(g, page->body, page->body_len);
    return 0;
}

int sendOggHeaderPages(ravlynGlobals *g, ogg_stream_state *stream) {
    ogg_page page;
    int result = 0;
    while (ogg_stream_flush(stream, &page))
        if (sendOggPage(g, &page) < 0) result = -1;
    return result;
}

void ravlynOggSpanBegin(ravlynOggPageSpan *span, long rate) {
    span->pageEnd = 0;
    span->packetEnd = 0;
    span->bound = rate / 4;
}

static int sendPage(ravlynGlobals *g, ravlynOggPageSpan *span, ogg_page *page, oggPageSink sink) {
    if (ogg_page_granulepos(page) >= 0) span->pageEnd = ogg_page_granulepos(page);
    return sink(g, page);
}

int ravlynOggPacketOut(ravlynGlobals *g, ogg_stream_state *stream, ravlynOggPageSpan *span, ogg_packet *packet,
                       oggPageSink sink) {
    int r = 0;
    ogg_page page;
    int64_t end = packet->granulepos;
    // The packets waiting leave first when this one would carry their page
    // past the bound.
    if (end >= 0 && end - span->pageEnd > span->bound) {
        while (ogg_stream_flush(stream, &page)) {
            r = sendPage(g, span, &page, sink);
            if (r < 0) return r;
        }
    }
    ogg_stream_packetin(stream, packet);
    bool full = false;
    if (end >= 0) {
        full = end - span->pageEnd + (end - span->packetEnd) > span->bound;
        span->packetEnd = end;
    }
    while (full ? ogg_stream_flush(stream, &page) : ogg_stream_pageout(stream, &page)) {
        r = sendPage(g, span, &page, sink);
        if (r < 0 || ogg_page_eos(&page)) break;
    }
    return r;
}

// Seeded with the time as always; but seeding again within the same second
// restarts the same sequence, and a chain must never repeat a serial (decoders
// take that for a broken file). So the n-th set-up of a second takes the n-th
// value of that second's sequence, and never the previous stream's serial.
// The count is the record's own (oggSerialSeedTime, oggSerialDraws).
int nextOggSerial(ravlynGlobals *g) {
    time_t now = time(nullptr);
    if ((long)now != g->oggSerialSeedTime) {
        g->oggSerialSeedTime = (long)now;
        g->oggSerialDraws = 0;
    }
    srand((unsigned)now);
    for (int i = 0; i < g->oggSerialDraws; i++) rand();
    int serial = rand();
    g->oggSerialDraws++;
    while (g->oggSerialValid && serial == g->oggLastSerial) {
        serial = rand();
        g->oggSerialDraws++;
    }
    g->oggLastSerial = serial;
    g->oggSerialValid = 1;
    return serial;
}

// A comment too long for its buffer is cut at a whole character, so the
// comments stay UTF-8: the bytes past the limit show where the cut falls.
static void addFormattedComment(oggCommentSink add, void *to, const char *format, const char *value) {
    char comment[kCommentSize + 4];
    textFormat(comment, sizeof comment, format, value);
    ravlynCutUtf8(comment, kCommentSize - 1);
    add(to, comment);
}

void addStreamComments(ravlynGlobals *g, oggCommentSink add, void *to) {
    char song[1024], artist[1024], full[1024];
    getCurrentSongTitle(g, song, artist, full);
    textCopy(g->oggStreamTitle, full);
    if (g->lockedMetadataFlag || g->numVorbisComments == 0) {
        addFormattedComment(add, to, "TITLE=%s", (song[0] || artist[0]) ? song : full);
        if (artist[0]) addFormattedComment(add, to, "ARTIST=%s", artist);  // an empty one names nobody
    } else {
        for (int i = 0; i < g->numVorbisComments; i++) {
            if (g->vorbisComments[i]) add(to, g->vorbisComments[i]);
        }
    }
    add(to, "ENCODEDBY=ravlyn");
    if (g->sourceDescription[0]) addFormattedComment(add, to, "TRANSCODEDFROM=%s", g->sourceDescription);
}

int ravlynTitleChangeWanted(ravlynGlobals *g) {
    if (!g->oggTitleUpdates) return 0;
    if (g->numVorbisComments != 0) return 1;
    char full[1024];
    getCurrentSongTitle(g, nullptr, nullptr, full);
    return strcmp(full, g->oggStreamTitle) != 0;
}

void addVorbisComment(ravlynGlobals *g, const char *comment) {
    if (!comment) return;
    if (g->numVorbisComments >= RAVLYN_MAX_VORBIS_COMMENTS) {
        LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "Too many Vorbis comments queued, dropped: %s", comment);
        return;
    }
    size_t length = strlen(comment) + 1;
    char *copy = (char *)calloc(length, 1);
    g->vorbisComments[g->numVorbisComments] = copy;
    if (!copy) return;
    memcpy(copy, comment, length);
    g->numVorbisComments++;
}

void freeVorbisComments(ravlynGlobals *g) {
    for (int i = 0; i < g->numVorbisComments; i++) {
        free(g->vorbisComments[i]);
        g->vorbisComments[i] = nullptr;
    }
    g->numVorbisComments = 0;
}
