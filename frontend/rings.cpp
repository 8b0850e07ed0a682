// The ring buffers between the JACK callback and the feed thread: the
// copies into and out of them, and when they hold a block. The callback and
// the feed thread both use these, so they live apart from either.
#include <string.h>

#include "frontend.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
static void ringTakeOver(jack_ringbuffer_t *ring) { __tsan_acquire(ring); }
static void ringHandOver(jack_ringbuffer_t *ring) { __tsan_release(ring); }
#else
static void ringTakeOver(jack_ringbuffer_t *) {}
static void ringHandOver(jack_ringbuffer_t *) {}
#endif

// Copies up to `bytes` between a flat buffer and the two parts of a ring
// buffer's data vector, in the direction given; returns the bytes copied.
static size_t copyParts(jack_ringbuffer_data_t *parts, char *flat, size_t bytes, bool intoRing) {
    size_t done = 0;
    for (int i = 0; i < 2 && done < bytes; i++) {
        size_t n = bytes - done < parts[i].len ? bytes - done : parts[i].len;
        if (n == 0) break;  // an empty part's buffer may be null
        if (intoRing)
            memcpy(parts[i].buf, flat + done, n);
        else
            memcpy(flat + done, parts[i].buf, n);
        done += n;
    }
    return done;
}

size_t ringWrite(jack_ringbuffer_t *ring, const char *data, size_t bytes) {
    jack_ringbuffer_data_t parts[2];
    jack_ringbuffer_get_write_vector(ring, parts);
    ringTakeOver(ring);
    size_t copied = copyParts(parts, const_cast<char *>(data), bytes, true);
    ringHandOver(ring);
    jack_ringbuffer_write_advance(ring, copied);
    return copied;
}

size_t ringRead(jack_ringbuffer_t *ring, char *data, size_t bytes) {
    jack_ringbuffer_data_t parts[2];
    jack_ringbuffer_get_read_vector(ring, parts);
    ringTakeOver(ring);
    size_t copied = copyParts(parts, data, bytes, false);
    ringHandOver(ring);
    jack_ringbuffer_read_advance(ring, copied);
    return copied;
}

// The fewest frames a block takes: waiting for more than the JACK period
// would hold audio back beyond the codec's own frame, but a tiny period
// would wake the feed thread for every few samples.
static const uint32_t kSmallestBlockFrames = 1024;

// Frames the next block takes: a JACK period (at least
// kSmallestBlockFrames), at most RAVLYN_BLOCK_FRAMES.
int blockFrames(const ravlynFrontEnd *fe) {
    uint32_t period = fe->periodFrames.load();
    if (period < kSmallestBlockFrames) period = kSmallestBlockFrames;
    return period < (uint32_t)RAVLYN_BLOCK_FRAMES ? (int)period : RAVLYN_BLOCK_FRAMES;
}

// A block is taken only when every channel holds one, so a channel that
// lost a period can never be read short and slip against the other.
int blockReady(const ravlynFrontEnd *fe) {
    if (!fe->captureEnabled.load()) return 0;
    size_t bytes = (size_t)blockFrames(fe) * sizeof(float);
    for (int i = 0; i < fe->currentChannels; i++) {
        if (jack_ringbuffer_read_space(fe->rb[i]) < bytes) return 0;
    }
    return 1;
}
