// Where encoded bytes go: the send on the source connection with the encoded
// archive beside it (every codec), the output of the FLAC, Opus and AAC codecs
// while a stream may be ending; the range check of their settings, and the
// float-to-integer rule of the lossless codec.
#include <math.h>

#include "codec/codec.h"
#include "codec/stream_output.h"

void ravlynOutputBytes(ravlynStreamOutput *out, const unsigned char *data, long length) {
    if (length <= 0 || out->discard) return;
    if (out->lost || out->archiveOnly) {
        archiveBytes(out->g, data, length);
        return;
    }
    if (sendStreamBytes(out->g, data, length) < 0) out->lost = 1;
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

int sendStreamBytes(ravlynGlobals *g, const unsigned char *bytes, long length) {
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
