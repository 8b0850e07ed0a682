// TCP connect, listen and accept on plain descriptors. Every wait has a
// deadline: the host lookup and the connect give up after 10 s together (or
// at the caller's earlier deadline, or its stop), and the connected socket's
// sends and receives time out after 10 s, so neither a broken resolver nor a
// server that stops reading or answering can hold a thread for good.
#include "Socket.h"
#include "lookup.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "base/clock.h"
#include "base/console.h"
#include "base/format.h"
#include "socket_internal.h"

// The connect limit and the send and receive time-outs in effect: the
// program's kSocketWaitMillis unless a test shortened them.
static std::atomic<long long> socketWaitLimit{kSocketWaitMillis};

void setSocketTimeoutForTests(int milliseconds) {
    socketWaitLimit = milliseconds > 0 ? milliseconds : kSocketWaitMillis;
}

// A call that failed with one of these has not failed for good: an
// interrupted call is repeated, and a connect still in progress is waited for.
static bool shouldWait(int err) { return err == EINTR || err == EINPROGRESS; }

static bool stopAsked(const std::atomic<int> *stop) { return stop && stop->load() != 0; }

// The slice a connect waits before it looks at the stop again.
static const int kStopCheckMillis = 50;

// Waits until a non-blocking connect has finished; 0 when it succeeded.
static int finishConnect(int fd, long long deadlineMillis, const std::atomic<int> *stop) {
    for (;;) {
        long long left = deadlineMillis - monotonicMilliseconds();
        if (left <= 0 || stopAsked(stop)) return -1;
        struct pollfd p = {fd, POLLOUT, 0};
        int ready = poll(&p, 1, left < kStopCheckMillis ? (int)left : kStopCheckMillis);
        if (ready > 0) break;
        if (ready < 0 && !shouldWait(errno)) return -1;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return -1;
    return 0;
}

int socketLimitWaits(int fd, long long millis) {
    if (millis < 1) millis = 1;
    struct timeval timeout = {(time_t)(millis / 1000), (suseconds_t)(millis % 1000) * 1000};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) return -1;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) return -1;
    return 0;
}

int socketLimitWaitsUntil(int fd, long long deadlineMillis) {
    long long left = deadlineMillis - monotonicMilliseconds();
    if (left <= 0) return -1;
    long long limit = socketWaitLimit;
    return socketLimitWaits(fd, left < limit ? left : limit);
}

static int setBlockingWithTimeouts(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return -1;
    return socketLimitWaits(fd, socketWaitLimit);
}

// A connected, blocking descriptor for one resolved address, or -1 (closed).
static int connectAddress(const struct addrinfo *address, long long deadlineMillis, const std::atomic<int> *stop) {
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0) return -1;
    int result = connect(fd, address->ai_addr, address->ai_addrlen);
    long long ownDeadline = monotonicMilliseconds() + socketWaitLimit;
    if (ownDeadline < deadlineMillis) deadlineMillis = ownDeadline;
    if (result != 0 && shouldWait(errno)) result = finishConnect(fd, deadlineMillis, stop);
    if (result == 0) result = setBlockingWithTimeouts(fd);
    if (result != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int CMySocket::DoSocketConnect(const char *host, uint16_t port) {
    return DoSocketConnectUntil(host, port, monotonicMilliseconds() + socketWaitLimit, nullptr);
}

int CMySocket::DoSocketConnectUntil(const char *host, uint16_t port, long long deadlineMillis,
                                    const std::atomic<int> *stop) {
    if (!host) host = "";
    char service[8];
    textFormat(service, sizeof service, "%u", (unsigned)port);
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *addresses = nullptr;
    if (lookupHostUntil(host, service, &hints, &addresses, deadlineMillis, stop) != 0 || !addresses) {
        if (!stopAsked(stop)) {
            char line[300];
            textFormat(line, sizeof line, "cannot find host %s", host);
            ravlynConsoleLine(RAVLYN_CONSOLE_ERR, line);
        }
        return -1;
    }
    int fd = -1;
    for (const struct addrinfo *a = addresses; a && fd < 0 && !stopAsked(stop); a = a->ai_next)
        fd = connectAddress(a, deadlineMillis, stop);
    freeaddrinfo(addresses);
    return fd;
}

// The wildcard address needs no host name, so the listener does not depend
// on this machine's own name being resolvable.
int CMySocket::DoSocketListen(uint16_t port) {
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(fd, (struct sockaddr *)&address, sizeof address) != 0 || listen(fd, 128) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int CMySocket::DoSocketAccept(int listener) {
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
        if (!shouldWait(errno)) return -1;
    }
}

void CMySocket::CheckSocketError(int result, const char *text) {
    if (result != -1) return;
    char line[256], shown[300];
    textFormat(line, sizeof line, "%s\n", text ? text : "");
    textFormat(shown, sizeof shown, "Socket error: %s", line);
    ravlynConsoleLine(RAVLYN_CONSOLE_OUT, shown);
}

void CMySocket::socketErrorExit(const char *text) {
    char line[256];
    textFormat(line, sizeof line, "Socket error: %s", text ? text : "");
    ravlynConsoleLine(RAVLYN_CONSOLE_OUT, line);
}
