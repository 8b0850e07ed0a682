// A host lookup that hangs until the test lets it go, put in getaddrinfo's
// place: a broken resolver cannot be made on loopback. Every name resolves to
// 127.0.0.1 once released.
#ifndef RAVLYN_TEST_HELD_LOOKUP_H
#define RAVLYN_TEST_HELD_LOOKUP_H

#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness.h"
#include "lookup.h"

namespace rtest {

struct HeldLookupState {
    std::mutex lock;
    std::condition_variable changed;
    bool released = false;
    int entered = 0;  // lookups begun since the scope began
    int inside = 0;   // lookups not yet returned
};

inline HeldLookupState &heldLookupState() {
    static HeldLookupState state;
    return state;
}

inline int heldLookup(const char *, const char *service, const struct addrinfo *hints, struct addrinfo **result) {
    HeldLookupState &s = heldLookupState();
    {
        std::unique_lock<std::mutex> hold(s.lock);
        s.entered++;
        s.inside++;
        s.changed.notify_all();
        s.changed.wait(hold, [&s] { return s.released; });
    }
    int status = getaddrinfo("127.0.0.1", service, hints, result);
    std::lock_guard<std::mutex> hold(s.lock);
    s.inside--;
    s.changed.notify_all();
    return status;
}

// Puts the held lookup in place while it lives; it lets go after holdSeconds
// (0: only at release() or the end of the scope), and at the end waits for
// every lookup still held to return before getaddrinfo is put back.
struct HeldLookupScope {
    explicit HeldLookupScope(double holdSeconds = 0) {
        HeldLookupState &s = heldLookupState();
        {
            std::lock_guard<std::mutex> hold(s.lock);
            s.released = false;
            s.entered = 0;
        }
        setHostLookupFunction(heldLookup);
        if (holdSeconds > 0) releaser = std::thread([this, holdSeconds] {
            sleepSeconds(holdSeconds);
            release();
        });
    }
    ~HeldLookupScope() {
        if (releaser.joinable()) releaser.join();
        release();
        HeldLookupState &s = heldLookupState();
        std::unique_lock<std::mutex> hold(s.lock);
        s.changed.wait_for(hold, std::chrono::seconds(10), [&s] { return s.inside == 0; });
        hold.unlock();
        setHostLookupFunction(nullptr);
        sleepSeconds(0.1);  // the helper threads release their jobs
    }
    HeldLookupScope(const HeldLookupScope &) = delete;
    HeldLookupScope &operator=(const HeldLookupScope &) = delete;
    void release() {
        HeldLookupState &s = heldLookupState();
        std::lock_guard<std::mutex> hold(s.lock);
        s.released = true;
        s.changed.notify_all();
    }
    int entered() {
        HeldLookupState &s = heldLookupState();
        std::lock_guard<std::mutex> hold(s.lock);
        return s.entered;
    }
    // Waits until n lookups have begun; false at the time-out.
    bool waitEntered(int n, double timeoutSeconds) {
        HeldLookupState &s = heldLookupState();
        std::unique_lock<std::mutex> hold(s.lock);
        return s.changed.wait_for(hold, std::chrono::milliseconds((long)(timeoutSeconds * 1000)),
                                  [&s, n] { return s.entered >= n; });
    }
    std::thread releaser;
};

}  // namespace rtest

#endif
