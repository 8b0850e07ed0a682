// Host lookups with a deadline. getaddrinfo has none of its own (a broken
// resolver can hold it for minutes), so each lookup runs on a helper thread
// of its own and the caller waits only until its deadline or a stop; a
// lookup given up finishes on its helper, which then releases everything.
#ifndef RAVLYN_LOOKUP_H
#define RAVLYN_LOOKUP_H

#include <netdb.h>

#include <atomic>

// getaddrinfo's shape; results are released with freeaddrinfo.
typedef int (*HostLookupFunction)(const char *host, const char *service, const struct addrinfo *hints,
                                  struct addrinfo **result);

// Replaces the lookup every later connect uses (null: getaddrinfo again).
// A seam for the tests, which cannot make a resolver hang on loopback.
void setHostLookupFunction(HostLookupFunction lookup);

// The lookup's result, waited for until deadlineMillis (monotonicMilliseconds, base/clock.h) and no
// longer once *stop is non-zero (stop may be null). 0 with *result set (the
// caller frees it); EAI_AGAIN, with *result null, when the deadline passed or
// the stop came first; otherwise the lookup's own error.
int lookupHostUntil(const char *host, const char *service, const struct addrinfo *hints, struct addrinfo **result,
                    long long deadlineMillis, const std::atomic<int> *stop);

#endif
