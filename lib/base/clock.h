// The one clock every deadline and interval of the program is measured on.
// Below the socket unit and the library, so both read the same time.
#ifndef RAVLYN_BASE_CLOCK_H
#define RAVLYN_BASE_CLOCK_H

#include <pthread.h>
#include <semaphore.h>
#include <time.h>

// Milliseconds on the monotonic clock, from an arbitrary start: for
// deadlines and intervals only, never a date (a change of the wall clock
// does not move it). Any thread, including JACK's; never fails.
long long monotonicMilliseconds();

// Makes *condition one whose timed waits count on this clock, so a deadline
// from monotonicMilliseconds() can be waited for. 0 on success, else the
// pthread error (the condition is then not made). Before any thread uses it.
int monotonicConditionInit(pthread_cond_t *condition);

// The moment atMillis (on this clock) as pthread_cond_timedwait takes it for
// a condition made by monotonicConditionInit. Any thread; never fails.
struct timespec monotonicTimespec(long long atMillis);

// sem_wait until atMillis (on this clock) at the latest: 0 when the
// semaphore was taken, -1 with errno (ETIMEDOUT, EINTR) when not. Any thread
// that may wait.
int monotonicSemaphoreWait(sem_t *semaphore, long long atMillis);

#endif
