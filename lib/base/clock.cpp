/*
 * Turns CLOCK_MONOTONIC into whole milliseconds, and such values back into the absolute timespec
 * that timed waits take.
 */
#include "base/clock.h"

long long monotonicMilliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int monotonicConditionInit(pthread_cond_t *condition) {
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    // Without this the condition would measure its deadlines on the realtime clock.
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    int made = pthread_cond_init(condition, &attributes);
    pthread_condattr_destroy(&attributes);
    return made;
}

struct timespec monotonicTimespec(long long atMillis) {
    struct timespec at;
    at.tv_sec = (time_t)(atMillis / 1000);
    // 1500 gives 1 s and 500000000 ns; the remainder keeps tv_nsec under a full second.
    at.tv_nsec = (long)(atMillis % 1000) * 1000000L;
    return at;
}

int monotonicSemaphoreWait(sem_t *semaphore, long long atMillis) {
    struct timespec at = monotonicTimespec(atMillis);
    return sem_clockwait(semaphore, CLOCK_MONOTONIC, &at);
}
