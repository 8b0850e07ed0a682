// The waiting caller and the helper thread share one job; whichever of the
// two lets go last frees it, so a caller that gave up never waits for the
// helper and the helper never writes into freed memory.
#include "lookup.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "base/clock.h"

// The slice a waiting caller sleeps before it looks at the stop again.
static const long long kStopCheckMillis = 50;

// Null stands for getaddrinfo. Atomic, since a replacement may come while another thread is
// starting a lookup; newJob reads it once per job, so a lookup already begun keeps its function.
static std::atomic<HostLookupFunction> hostLookup{nullptr};

void setHostLookupFunction(HostLookupFunction lookup) { hostLookup = lookup; }

// Once the helper runs, lock guards owners, finished, status and result. The other fields are
// filled in before the thread starts and only read until freeJob.
struct LookupJob {
    pthread_mutex_t lock;
    pthread_cond_t finishedSignal;
    int owners;  // the caller and the helper
    int finished;
    int status;
    struct addrinfo *result;
    struct addrinfo hints;
    HostLookupFunction lookup;
    char *host;
    char *service;
};

static char *copyText(const char *text) {
    size_t length = strlen(text) + 1;
    char *copy = (char *)malloc(length);
    if (copy) memcpy(copy, text, length);
    return copy;
}

// Only for the last owner. A result still here was never handed to the caller, as when it gave up
// before the helper finished.
static void freeJob(LookupJob *job) {
    if (job->result) freeaddrinfo(job->result);
    pthread_cond_destroy(&job->finishedSignal);
    pthread_mutex_destroy(&job->lock);
    free(job->host);
    free(job->service);
    free(job);
}

// The count drops under the lock, so exactly one owner sees 0. The job is freed after the unlock
// because a held mutex must not be destroyed.
static void letGo(LookupJob *job) {
    pthread_mutex_lock(&job->lock);
    int left = --job->owners;
    pthread_mutex_unlock(&job->lock);
    if (left == 0) freeJob(job);
}

// The job owns copies of both texts and of the hints, because the helper may still read them after
// the caller has returned.
static LookupJob *newJob(const char *host, const char *service, const struct addrinfo *hints) {
    LookupJob *job = (LookupJob *)calloc(1, sizeof(LookupJob));
    if (!job) return nullptr;
    job->host = copyText(host);
    job->service = copyText(service);
    int made = monotonicConditionInit(&job->finishedSignal);
    if (made != 0 || !job->host || !job->service) {
        free(job->host);
        free(job->service);
        if (made == 0) pthread_cond_destroy(&job->finishedSignal);
        free(job);
        return nullptr;
    }
    // Made only after the last failure exit, so the clean-up above has no mutex to destroy.
    pthread_mutex_init(&job->lock, nullptr);
    if (hints) job->hints = *hints;
    HostLookupFunction chosen = hostLookup.load();
    job->lookup = chosen ? chosen : getaddrinfo;
    job->owners = 1;
    return job;
}

static void *runLookup(void *arg) {
    LookupJob *job = (LookupJob *)arg;
    struct addrinfo *result = nullptr;
    // Runs without the lock; holding it here would keep the caller from noticing its deadline or a
    // stop.
    int status = job->lookup(job->host, job->service, &job->hints, &result);
    pthread_mutex_lock(&job->lock);
    job->status = status;
    job->result = result;
    job->finished = 1;
    pthread_cond_signal(&job->finishedSignal);
    pthread_mutex_unlock(&job->lock);
    letGo(job);
    return nullptr;
}

static int startHelper(LookupJob *job) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // Counted before the thread exists: the helper may finish and let go before pthread_create
    // returns. It is detached, as nobody joins it.
    job->owners = 2;
    pthread_t helper;
    int started = pthread_create(&helper, &attributes, runLookup, job);
    pthread_attr_destroy(&attributes);
    if (started != 0) job->owners = 1;
    return started == 0;
}

static bool stopAsked(const std::atomic<int> *stop) { return stop && stop->load() != 0; }

// Waits under the job's lock until the helper finished, the deadline passed
// or the stop came; true when the helper finished.
static bool waitForHelper(LookupJob *job, long long deadlineMillis, const std::atomic<int> *stop) {
    while (!job->finished) {
        long long now = monotonicMilliseconds();
        if (now >= deadlineMillis || stopAsked(stop)) return false;
        // Sleeps to the nearer of the deadline and the next stop check: with 120 ms left the
        // slices are 50, 50 and 20 ms. The loop looks at finished again after each wake-up, so a
        // spurious one does no harm.
        long long until = now + (deadlineMillis - now < kStopCheckMillis ? deadlineMillis - now : kStopCheckMillis);
        struct timespec at = monotonicTimespec(until);
        pthread_cond_timedwait(&job->finishedSignal, &job->lock, &at);
    }
    return true;
}

int lookupHostUntil(const char *host, const char *service, const struct addrinfo *hints, struct addrinfo **result,
                    long long deadlineMillis, const std::atomic<int> *stop) {
    *result = nullptr;
    if (stopAsked(stop)) return EAI_AGAIN;
    LookupJob *job = newJob(host ? host : "", service ? service : "", hints);
    if (!job) return EAI_MEMORY;
    if (!startHelper(job)) {
        letGo(job);
        return EAI_AGAIN;
    }
    pthread_mutex_lock(&job->lock);
    int status = EAI_AGAIN;
    if (waitForHelper(job, deadlineMillis, stop)) {
        status = job->status;
        if (status == 0) {
            *result = job->result;
            // Otherwise the last letGo would free the list the caller now holds.
            job->result = nullptr;  // the caller's now
        }
    }
    pthread_mutex_unlock(&job->lock);
    letGo(job);
    return status;
}
