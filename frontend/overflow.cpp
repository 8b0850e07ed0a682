// Periods the JACK callback could not store: counted there without a lock or
// a call that can wait, and printed by the reporter thread, which alone may
// wait on a standard output nobody reads.
#include <stdio.h>
#include <time.h>

#include "frontend.h"

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the JACK callback counts without locks");

ringOverflowCount refusedPeriods;
ringOverflowCount shortWrites;

// More lines than this learnt at one look (the console itself was held up)
// come as one line with the count.
static const uint64_t kLinesAtOnce = 100;
static const long kLookNanos = 100 * 1000 * 1000;

void countOverflow(ringOverflowCount *count, size_t bytes, size_t other) {
    count->bytes.store((int32_t)bytes, std::memory_order_relaxed);
    count->other.store((int32_t)other, std::memory_order_relaxed);
    count->events.fetch_add(1, std::memory_order_release);
}

// Prints what the count gained since *reported, in the callback's own words.
static void reportOverflows(ringOverflowCount *count, uint64_t *reported, const char *format) {
    uint64_t events = count->events.load(std::memory_order_acquire);
    uint64_t fresh = events - *reported;
    if (fresh == 0) return;
    *reported = events;
    char line[128];
    textFormat(line, sizeof line, format, (int)count->bytes.load(std::memory_order_relaxed),
               (int)count->other.load(std::memory_order_relaxed));
    if (fresh > kLinesAtOnce) {
        printf("%s (%llu times)\n", line, (unsigned long long)fresh);
        return;
    }
    for (uint64_t i = 0; i < fresh; i++) printf("%s\n", line);
}

// Overflow reporter thread: looks at the counts ten times a second.
void *ravlyn_overflow_thread(void *) {
    uint64_t refusedReported = 0, shortReported = 0;
    struct timespec pause = {0, kLookNanos};
    for (;;) {
        nanosleep(&pause, nullptr);
        reportOverflows(&refusedPeriods, &refusedReported, "ringbuffer full, tried to write %d, but available %d");
        reportOverflows(&shortWrites, &shortReported, "ringbuffer full *, tried to write %d, but wrote %d");
    }
    return nullptr;
}
