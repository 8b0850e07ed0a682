// The host lookup's deadline and stop, with a lookup that hangs until the
// test lets it go in getaddrinfo's place.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Socket.h"
#include "base/clock.h"
#include "harness.h"
#include "held_lookup.h"

namespace {

using rtest::HeldLookupScope;

// Times one connection attempt at a time and compares its descriptor, its duration and the text it
// leaves on stderr with what each deadline or stop calls for. HeldLookupScope is set up before the
// attempt, so the name lookup blocks until release() is called. timedConnect swaps descriptor 2
// for a pipe around the call and puts it back before returning. Helper threads set the stop flag
// or release the lookup while the attempt is waiting, and are joined before the results are
// checked.
struct Attempt {
    int fd = -1;
    double seconds = 0;
    std::string stderrText;
};

// Runs one connect with stderr captured.
template <typename Connect> Attempt timedConnect(Connect connect) {
    Attempt a;
    fflush(stderr);
    int fds[2];
    // Without a pipe nothing is attempted: the caller gets fd -1, 0 seconds and no text, which
    // fails the tests' lower time bounds or text checks where they have them.
    if (pipe(fds) != 0) return a;
    int saved = dup(2);
    dup2(fds[1], 2);
    double started = rtest::monotonicSeconds();
    a.fd = connect();
    a.seconds = rtest::monotonicSeconds() - started;
    fflush(stderr);
    // The read loop below ends only once every write end is closed. This dup2 drops the one on
    // descriptor 2 and close(fds[1]) the other. Reading starts after the attempt, so its text has
    // to fit in the pipe's buffer.
    dup2(saved, 2);
    close(saved);
    close(fds[1]);
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) a.stderrText.append(buffer, (size_t)n);
    close(fds[0]);
    return a;
}

TEST(HostLookup, AHangingLookupEndsAtTheDeadlineAndSaysTheHostWasNotFound) {
    struct Case {
        const char *label;
        double budget;  // seconds given to the attempt; 0: DoSocketConnect's own
        int ownMillis;  // DoSocketConnect's own limit for the test; 0: the program's 10 s
        double atLeast, atMost;
    };
    const Case cases[] = {{"deadline of 2 s", 2, 0, 1.8, 4}, {"DoSocketConnect's own limit", 0, 1500, 1.4, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        rtest::ShortSocketTimeouts timeouts(c.ownMillis);
        HeldLookupScope scope;
        CMySocket s;
        Attempt a = timedConnect([&] {
            if (c.budget == 0) return s.DoSocketConnect("hangs.invalid", 9);
            return s.DoSocketConnectUntil("hangs.invalid", 9, monotonicMilliseconds() + (long long)(c.budget * 1000),
                                          nullptr);
        });
        EXPECT_EQ(a.fd, -1);
        EXPECT_GE(a.seconds, c.atLeast);
        EXPECT_LE(a.seconds, c.atMost);
        EXPECT_EQ(a.stderrText, "cannot find host hangs.invalid\n");
    }
}

TEST(HostLookup, AStopEndsAHangingLookupAtOnceAndSilently) {
    HeldLookupScope scope;
    std::atomic<int> stop{0};
    std::thread stopper([&] {
        rtest::sleepSeconds(0.5);
        stop = 1;
    });
    CMySocket s;
    Attempt a = timedConnect(
        [&] { return s.DoSocketConnectUntil("hangs.invalid", 9, monotonicMilliseconds() + 60000, &stop); });
    stopper.join();
    EXPECT_EQ(a.fd, -1);
    EXPECT_LT(a.seconds, 1.5);
    EXPECT_EQ(a.stderrText, "");
}

// A lookup that answers within the deadline is used: its address is the
// listener's, whatever name was asked for.
TEST(HostLookup, ALookupThatAnswersInTimeConnects) {
    HeldLookupScope scope;
    rtest::FakeServer listener;
    ASSERT_TRUE(listener.start([](rtest::FakeServer::Connection &c) { rtest::FakeServer::readUntilClosed(c, 5); }));
    uint16_t port = (uint16_t)listener.port;
    CMySocket s;
    std::thread releaser([&] {
        rtest::sleepSeconds(0.5);
        scope.release();
    });
    Attempt a = timedConnect(
        [&] { return s.DoSocketConnectUntil("answers.invalid", port, monotonicMilliseconds() + 5000, nullptr); });
    releaser.join();
    EXPECT_GE(a.fd, 0);
    EXPECT_GE(a.seconds, 0.4);
    EXPECT_LT(a.seconds, 3.0);
    if (a.fd >= 0) close(a.fd);
}

// The stop asked for before the attempt: no lookup is even started.
TEST(HostLookup, AStopAskedBeforeStartsNoLookup) {
    HeldLookupScope scope;
    std::atomic<int> stop{1};
    CMySocket s;
    Attempt a = timedConnect(
        [&] { return s.DoSocketConnectUntil("hangs.invalid", 9, monotonicMilliseconds() + 60000, &stop); });
    EXPECT_EQ(a.fd, -1);
    EXPECT_LT(a.seconds, 0.5);
    EXPECT_EQ(scope.entered(), 0);
}

}  // namespace
