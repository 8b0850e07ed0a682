// MPEG audio (Layer III) and ADTS frames as the tests read them back: the
// length a frame header announces, and how much of a byte stream is whole frames.
#ifndef RAVLYN_TEST_FRAMES_H
#define RAVLYN_TEST_FRAMES_H

#include <stddef.h>

#include <string>

namespace rtest {

// Length of the Layer III frame whose header starts at h (4 bytes readable),
// or 0 when the bytes are no such header.
inline size_t mp3FrameLength(const unsigned char *h) {
    static const int kRates1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kRates2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const int kSampleRates[] = {44100, 48000, 32000, 0};
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0 || ((h[1] >> 1) & 3) != 1) return 0;
    int version = (h[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    int bitrate = (version == 3 ? kRates1 : kRates2)[h[2] >> 4];
    int rate = kSampleRates[(h[2] >> 2) & 3];
    if (version == 1 || bitrate == 0 || rate == 0) return 0;
    if (version == 2) rate /= 2;
    if (version == 0) rate /= 4;
    int padding = (h[2] >> 1) & 1;
    return (size_t)((version == 3 ? 144000 : 72000) * bitrate / rate + padding);
}

// Length of the ADTS frame whose header starts at h (7 bytes readable), or 0.
inline size_t adtsFrameLength(const unsigned char *h) {
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return 0;
    return (size_t)((h[3] & 3) << 11 | h[4] << 3 | h[5] >> 5);
}

// Bytes of `bytes` from its start that are whole frames: *frames counts them,
// and the walk stops at the first byte that is no frame header.
inline size_t wholeFramesLength(const std::string &bytes, bool adts, size_t *frames = nullptr) {
    const size_t headerSize = adts ? 7 : 4;
    size_t at = 0, n = 0;
    while (at + headerSize <= bytes.size()) {
        const unsigned char *h = (const unsigned char *)bytes.data() + at;
        size_t length = adts ? adtsFrameLength(h) : mp3FrameLength(h);
        if (length < headerSize || at + length > bytes.size()) break;
        at += length;
        n++;
    }
    if (frames) *frames = n;
    return at;
}

}  // namespace rtest

#endif
