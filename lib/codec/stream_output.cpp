// Where encoded bytes go: the send on the source connection with the encoded
// archive beside it (every codec), the output of the FLAC, Opus and AAC codecs
// while a stream may be ending; the range check of their settings, and the
// float-to-integer rule of the lossless codec.
#include <math.h>
#include <string.h>

#include "codec/codec.h"
#include "codec/stream_output.h"

void ravlynOutputBytes(ravlynStreamOutput *out, const unsigned char *data, long length) {
    if (length <= 0 || out->discard) return;
    if (out->archiveOnly) {
        archiveBytes(out->g, data, length);
        return;
    }
    // A lost connection archives the bytes there.
    sendStreamBytes(out->g, data, length);
}

void ravlynRefuseSetting(ravlynGlobals *g, const char *text) {
    reportStatus(g, g->serverStatusCallback, text);
    LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "%s", text);
}

int ravlynSettingInRange(ravlynGlobals *g, const char *key, int value, int low, int high) {
    if (value >= low && value <= high) return 1;
    char text[160];
    textFormat(text, sizeof text, "%s %d is outside %d to %d; set %s within it", key, value, low, high, key);
    ravlynRefuseSetting(g, text);
    return 0;
}

int32_t ravlynQuantise(float value, int bits) {
    if (isnan(value)) return 0;
    double scale = (double)(1L << (bits - 1));
    double scaled = nearbyint((double)value * scale);
    if (scaled > scale - 1) return (int32_t)(scale - 1);
    if (scaled < -scale) return (int32_t)-scale;
    return (int32_t)scaled;
}

// A server handed the header pages of the live Ogg stream goes on with the
// first page whose first packet begins on it: a page that only ends a packet
// begun before would leave decoders guessing its time. Pages before it (their
// headers and bodies, whole pages for Opus) go to the archive only.
static bool heldBackFromServer(ravlynGlobals *g, const unsigned char *bytes, long length) {
    if (!g->oggJoinPending) return false;
    bool pageStart = length >= 6 && memcmp(bytes, "OggS", 4) == 0;
    if (pageStart && !(bytes[5] & 0x01)) {
        g->oggJoinPending = 0;
        return false;
    }
    return true;
}

// The header pages of a new Ogg logical stream are kept here, as they go
// out, so the Ogg code calls into this file and not the other way round.
void ravlynOggHeadersBegin(ravlynGlobals *g) {
    g->oggHeaderLength = 0;
    g->oggHeaderWhole = 1;
    g->oggHeaderKeeping = 1;
}

void ravlynKeepOggHeader(ravlynGlobals *g, const unsigned char *bytes, long length) {
    if (!g->oggHeaderKeeping || length <= 0) return;
    if (length > (long)sizeof g->oggHeaderBytes - g->oggHeaderLength) {
        g->oggHeaderWhole = 0;
        return;
    }
    memcpy(g->oggHeaderBytes + g->oggHeaderLength, bytes, (size_t)length);
    g->oggHeaderLength += length;
}

int sendStreamBytes(ravlynGlobals *g, const unsigned char *bytes, long length) {
    ravlynKeepOggHeader(g, bytes, length);
    // Off the air the programme still reaches the archive, and nothing is lost.
    if (g->offAir || heldBackFromServer(g, bytes, length)) {
        archiveBytes(g, bytes, length);
        return 0;
    }
    if (g->sourceSendFailed) {
        archiveBytes(g, bytes, length);
        return -1;
    }
    int sent = sendToServer(g, g->serverSocketFd, (const char *)bytes, (int)length, 2);
    if (sent < 0 || sent < length) {
        g->sourceSendFailed = 1;
        return -1;
    }
    return sent;
}

void archiveBytes(ravlynGlobals *g, const unsigned char *bytes, long length) {
    if (!g->saveDirectoryFlag || !g->saveFile || g->saveAsWAV || length <= 0) return;
    writeStreamArchive(g, (const char *)bytes, (size_t)length);
}
