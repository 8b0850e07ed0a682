// Descriptors the library keeps: adopted off 0, sent on and received from
// with interrupted calls repeated, closed once.
#include "descriptor.h"

#include "SocketTLS.h"
#include "base/clock.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

// Process-wide: a descriptor field is closed, kept and shut down under one
// lock whatever record holds it, so a stop on one thread never shuts down a
// number another thread has just closed and the system handed out again.
static std::mutex handOverLock;

int ravlynAdoptDescriptor(int fd) {
    if (fd != 0) return fd < 0 ? -1 : fd;
    // The copy refers to the same open socket, so closing 0 next leaves the connection up; if the
    // copy fails, that close ends it.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);  // the socket options travel with it
    close(fd);
    return moved < 0 ? -1 : moved;
}

void ravlynCloseDescriptor(int *fd) {
    std::lock_guard<std::mutex> hold(handOverLock);
    if (ravlynDescriptorOpen(*fd)) {
        // The session goes while the number is still ours; after the close another thread could
        // get the same number.
        socketEndTLS(*fd);
        close(*fd);
    }
    *fd = -1;
}

void ravlynKeepDescriptor(int *field, int fd) {
    std::lock_guard<std::mutex> hold(handOverLock);
    *field = fd;
}

void ravlynShutdownDescriptor(const int *field) {
    std::lock_guard<std::mutex> hold(handOverLock);
    if (ravlynDescriptorOpen(*field)) shutdown(*field, SHUT_RDWR);
}

uint16_t ravlynPortNumber(const char *portText) {
    // The remainder keeps its sign: "70000" gives 4464, "-1" gives -1 and then 65535.
    long value = strtol(portText ? portText : "", nullptr, 10) % 65536;
    return (uint16_t)(value < 0 ? value + 65536 : value);
}

ssize_t ravlynSendOnce(int fd, const void *data, size_t length) {
    ssize_t sent;
    // A failed TLS send also lands here with -1, so its bytes never go out again in plain.
    if (socketTLSSend(fd, data, length, &sent)) return sent;
    do {
        sent = send(fd, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

ssize_t ravlynReceiveOnce(int fd, void *buffer, size_t capacity) {
    ssize_t got;
    if (socketTLSReceive(fd, buffer, capacity, &got)) return got;
    do {
        got = recv(fd, buffer, capacity, 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Over TLS, bytes on the descriptor are records that may carry no data, so
// the session is asked after every wake-up.
int ravlynWaitForData(int fd, long milliseconds) {
    long long deadline = monotonicMilliseconds() + (milliseconds > 0 ? milliseconds : 0);
    for (;;) {
        int tls = socketTLSReadable(fd);
        if (tls == 1) return 1;
        long long left = deadline - monotonicMilliseconds();
        struct pollfd p = {fd, POLLIN, 0};
        // With no time left this still polls once, so a wait of 0 is a plain check.
        int ready = poll(&p, 1, left > 0 ? (int)left : 0);
        if (ready > 0 && tls < 0) return 1;
        if (ready == 0) return 0;
        if (ready < 0 && errno != EINTR) return -1;
    }
}

void ravlynResetOnClose(int fd) {
    if (!ravlynDescriptorOpen(fd)) return;
    // Lingering switched on with zero seconds makes close drop unsent data and reset.
    struct linger abortive = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}
