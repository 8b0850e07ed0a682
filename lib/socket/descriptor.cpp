// Descriptors the library keeps: adopted off 0, sent on and received from
// with interrupted calls repeated, closed once.
#include "descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

int ravlynAdoptDescriptor(int fd) {
    if (fd != 0) return fd < 0 ? -1 : fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);  // the socket options travel with it
    close(fd);
    return moved < 0 ? -1 : moved;
}

void ravlynCloseDescriptor(int *fd) {
    if (ravlynDescriptorOpen(*fd)) close(*fd);
    *fd = -1;
}

uint16_t ravlynPortNumber(const char *portText) {
    long value = strtol(portText ? portText : "", nullptr, 10) % 65536;
    return (uint16_t)(value < 0 ? value + 65536 : value);
}

ssize_t ravlynSendOnce(int fd, const void *data, size_t length) {
    ssize_t sent;
    do {
        sent = send(fd, data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

ssize_t ravlynReceiveOnce(int fd, void *buffer, size_t capacity) {
    ssize_t got;
    do {
        got = recv(fd, buffer, capacity, 0);
    } while (got < 0 && errno == EINTR);
    return got;
}
