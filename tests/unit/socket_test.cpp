// TCP socket wrapper against listeners on loopback only.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Socket.h"
#include "harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// The time-out the tests that wait for one set in place of the program's
// 10 s; the calls must take about that long, neither fail at once nor hang.
const int kShortTimeoutMillis = 1000;
const double kShortTimeout = kShortTimeoutMillis / 1000.0;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int openDescriptors() {
    int count = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) count++;
        closedir(d);
    }
    return count;
}

// Everything written to one standard descriptor while it lives.
struct Capture {
    explicit Capture(int fd) : target(fd) {
        fflush(stdout);
        fflush(stderr);
        if (pipe(fds) != 0) return;
        saved = dup(target);
        dup2(fds[1], target);
    }
    ~Capture() {
        if (saved >= 0) finish();
    }
    std::string finish() {
        fflush(stdout);
        fflush(stderr);
        dup2(saved, target);
        close(saved);
        saved = -1;
        close(fds[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
        close(fds[0]);
        return text;
    }
    int target;
    int fds[2] = {-1, -1};
    int saved = -1;
};

// A listening socket on a loopback address and an ephemeral port; closed by
// the destructor.
struct Listener {
    explicit Listener(bool ipv6 = false, int backlog = 16) {
        fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address = {};
        socklen_t length;
        if (ipv6) {
            auto *a = (sockaddr_in6 *)&address;
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            length = sizeof *a;
        } else {
            auto *a = (sockaddr_in *)&address;
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *a;
        }
        if (bind(fd, (sockaddr *)&address, length) != 0 || listen(fd, backlog) != 0) return;
        getsockname(fd, (sockaddr *)&address, &length);
        port = ntohs(ipv6 ? ((sockaddr_in6 *)&address)->sin6_port : ((sockaddr_in *)&address)->sin_port);
    }
    ~Listener() {
        for (int c : accepted) close(c);
        if (fd >= 0) close(fd);
    }
    int acceptOne() {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) accepted.push_back(c);
        return c;
    }
    int fd = -1;
    uint16_t port = 0;
    std::vector<int> accepted;
};

// A loopback port with nothing listening on it.
uint16_t closedPort() {
    Listener l;
    return l.port;
}

TEST(DoSocketConnect, UnresolvableHostPrintsOneWholeLineNamingIt) {
    CMySocket s;
    int before = openDescriptors();
    Capture err(STDERR_FILENO);
    int fd = s.DoSocketConnect("no-such-host.invalid", 8000);
    int again = s.DoSocketConnect("no-such-host.invalid", 8000);
    // Attempt after attempt, each on its own line, never glued together.
    EXPECT_EQ(err.finish(), "cannot find host no-such-host.invalid\ncannot find host no-such-host.invalid\n");
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(again, -1);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(DoSocketConnect, ClosedPortFailsQuietlyAndLeaksNothing) {
    CMySocket s;
    uint16_t port = closedPort();
    for (const char *host : {"127.0.0.1", "::1", "localhost"}) {
        SCOPED_TRACE(host);
        int before = openDescriptors();
        Capture out(STDOUT_FILENO);
        Capture err(STDERR_FILENO);
        EXPECT_EQ(s.DoSocketConnect(host, port), -1);
        EXPECT_EQ(err.finish(), "");
        EXPECT_EQ(out.finish(), "");
        EXPECT_EQ(openDescriptors(), before);
    }
}

// The descriptor is blocking, closed on exec and carries 10 s time-outs.
void expectConnectedSocket(int fd) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    for (int option : {SO_SNDTIMEO, SO_RCVTIMEO}) {
        timeval timeout = {};
        socklen_t length = sizeof timeout;
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, option, &timeout, &length), 0);
        EXPECT_EQ(timeout.tv_sec, 10);
        EXPECT_EQ(timeout.tv_usec, 0);
    }
}

TEST(DoSocketConnect, ReachesIPv4AndIPv6Listeners) {
    struct Case {
        const char *host;
        bool ipv6;
    };
    const Case cases[] = {{"127.0.0.1", false}, {"localhost", false}, {"::1", true}};
    CMySocket s;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        Listener listener(c.ipv6);
        ASSERT_NE(listener.port, 0);
        int fd = s.DoSocketConnect(c.host, listener.port);
        expectConnectedSocket(fd);
        int peer = listener.acceptOne();
        ASSERT_GE(peer, 0);
        ASSERT_EQ(send(fd, "ping", 4, MSG_NOSIGNAL), 4);
        char buffer[8] = {};
        ASSERT_EQ(recv(peer, buffer, sizeof buffer, 0), 4);
        EXPECT_STREQ(buffer, "ping");
        sockaddr_storage local = {};
        socklen_t length = sizeof local;
        getsockname(fd, (sockaddr *)&local, &length);
        EXPECT_EQ(local.ss_family, c.ipv6 ? AF_INET6 : AF_INET);
        close(fd);
    }
}

// A peer that accepts and then neither reads nor writes. Once the buffers
// are full, every send gives up after the socket's time-out (first with the
// part that still fitted, then with EAGAIN) and a receive does too, instead
// of blocking for good. A watchdog shuts the socket down should they not.
TEST(DoSocketConnect, StalledPeerMakesSendAndReceiveTimeOut) {
    rtest::ShortSocketTimeouts timeouts(kShortTimeoutMillis);
    CMySocket s;
    Listener listener;
    int fd = s.DoSocketConnect("127.0.0.1", listener.port);
    ASSERT_GE(fd, 0);
    ASSERT_GE(listener.acceptOne(), 0);
    int receiver = dup(fd);  // a second descriptor for the receive, same socket

    struct Outcome {
        int error = 0;
        double longestCall = 0;
    };
    auto sender = std::async(std::launch::async, [fd] {
        std::vector<char> chunk(65536, 'x');
        Outcome o;
        for (int i = 0; i < 100000; i++) {
            Clock::time_point start = Clock::now();
            ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            o.longestCall = std::max(o.longestCall, secondsSince(start));
            if (n < 0) {
                o.error = errno;
                break;
            }
        }
        return o;
    });
    auto reader = std::async(std::launch::async, [receiver] {
        Clock::time_point start = Clock::now();
        char byte;
        Outcome o;
        if (recv(receiver, &byte, 1, 0) < 0) o.error = errno;
        o.longestCall = secondsSince(start);
        return o;
    });

    bool sendReturned = sender.wait_for(std::chrono::seconds(90)) == std::future_status::ready;
    bool recvReturned = reader.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!sendReturned || !recvReturned) shutdown(fd, SHUT_RDWR);
    Outcome sent = sender.get();
    Outcome received = reader.get();
    close(receiver);
    close(fd);

    ASSERT_TRUE(sendReturned) << "sending still blocked after 90 s";
    ASSERT_TRUE(recvReturned) << "receive still blocked";
    EXPECT_EQ(sent.error, EAGAIN) << strerror(sent.error);
    EXPECT_EQ(received.error, EAGAIN) << strerror(received.error);
    EXPECT_GT(sent.longestCall, 0.5 * kShortTimeout) << "a full buffer waits for the time-out, it does not fail at once";
    EXPECT_LT(sent.longestCall, 3 * kShortTimeout);
    EXPECT_GT(received.longestCall, 0.5 * kShortTimeout);
    EXPECT_LT(received.longestCall, 3 * kShortTimeout);
}

// With its accept queue full, a listener leaves further handshakes
// unanswered; the connect gives up at its deadline and closes its socket.
TEST(DoSocketConnect, UnansweredConnectGivesUp) {
    Listener listener(false, 0);
    std::vector<int> fillers;
    bool queueFull = false;
    for (int i = 0; i < 16 && !queueFull; i++) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(listener.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(c, (sockaddr *)&a, sizeof a);
        fillers.push_back(c);
        pollfd p = {c, POLLOUT, 0};
        queueFull = poll(&p, 1, 500) == 0;
    }
    if (!queueFull) {
        for (int c : fillers) close(c);
        GTEST_SKIP() << "this kernel answers every handshake on loopback";
    }
    rtest::ShortSocketTimeouts timeouts(kShortTimeoutMillis);
    CMySocket s;
    int before = openDescriptors();
    Clock::time_point start = Clock::now();
    auto attempt = std::async(std::launch::async, [&s, &listener] { return s.DoSocketConnect("127.0.0.1", listener.port); });
    bool returned = attempt.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!returned) {
        for (int c : fillers) close(c);  // lets the handshake through so the thread ends
        fillers.clear();
        listener.acceptOne();
    }
    int fd = attempt.get();
    double took = secondsSince(start);
    int after = openDescriptors();
    for (int c : fillers) close(c);
    ASSERT_TRUE(returned) << "connect still waiting after 30 s";
    EXPECT_EQ(fd, -1);
    EXPECT_GT(took, 0.5 * kShortTimeout) << "the connect waits for its deadline";
    EXPECT_LT(took, 3 * kShortTimeout);
    EXPECT_EQ(after, before);
}

TEST(DoSocketListen, ListensOnTheWildcardAndAccepts) {
    CMySocket s;
    uint16_t port = closedPort();
    int listener = s.DoSocketListen(port);
    ASSERT_GE(listener, 0);
    EXPECT_EQ(s.DoSocketListen(port), -1) << "the port is taken";

    int client = s.DoSocketConnect("127.0.0.1", port);
    ASSERT_GE(client, 0);
    int peer = s.DoSocketAccept(listener);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, "hi", 2, MSG_NOSIGNAL), 2);
    char buffer[4] = {};
    EXPECT_EQ(recv(client, buffer, sizeof buffer, 0), 2);
    EXPECT_STREQ(buffer, "hi");
    close(peer);
    close(client);
    close(listener);
    EXPECT_EQ(s.DoSocketAccept(listener), -1);
}

TEST(CheckSocketError, PrintsOnlyForMinusOne) {
    struct Case {
        int result;
        std::string text, out;
    };
    const std::string longText(300, 't');
    const Case cases[] = {
        {-1, "bind failed", "Socket error: bind failed\n\n"},
        {0, "bind failed", ""},
        {5, "bind failed", ""},
        {-1, "", "Socket error: \n\n"},
        {-1, longText, "Socket error: " + std::string(255, 't') + "\n"},
    };
    CMySocket s;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.result);
        Capture out(STDOUT_FILENO);
        s.CheckSocketError(c.result, c.text.c_str());
        EXPECT_EQ(out.finish(), c.out);
    }
    Capture out(STDOUT_FILENO);
    s.socketErrorExit("gone");
    EXPECT_EQ(out.finish(), "Socket error: gone\n");
}

}  // namespace
