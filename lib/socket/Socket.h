// Stateless TCP socket helper. Descriptors it returns belong to the caller,
// which sends, receives and closes them directly.
#ifndef RAVLYN_SOCKET_H
#define RAVLYN_SOCKET_H

#include <stdint.h>

#include <atomic>

// The longest one connect, send or receive waits on a socket from DoSocketConnect.
const long long kSocketWaitMillis = 10000;

// Sets fd's send and receive time-outs to millis (at least 1 ms); 0 on success.
int socketLimitWaits(int fd, long long millis);
// The same for what is left until deadlineMillis (monotonicMilliseconds), at
// most kSocketWaitMillis; -1 when the deadline has passed.
int socketLimitWaitsUntil(int fd, long long deadlineMillis);

class CMySocket {
public:
    virtual ~CMySocket() {}

    void initWinsockLib() {}

    // Connected TCP descriptor, or -1. Resolves IPv4 and IPv6 names (thread-safe),
    // tries each address in turn; the lookup and the connects together give up
    // after 10 s, and the connected socket's sends and receives time out after
    // 10 s. A name not resolved in that time prints the line
    // "cannot find host %s" on stderr.
    int DoSocketConnect(const char *host, uint16_t port);
    // The same with the lookup and the connects together ending by
    // deadlineMillis (monotonicMilliseconds; each connect still at most 10 s)
    // and at once, silently, when *stop becomes non-zero (stop may be null).
    int DoSocketConnectUntil(const char *host, uint16_t port, long long deadlineMillis, const std::atomic<int> *stop);
    // Listening TCP descriptor on the wildcard address, or -1.
    int DoSocketListen(uint16_t port);
    // Accepted descriptor, or -1.
    int DoSocketAccept(int listener);
    // Prints "Socket error: <text>\n\n" on stdout when result is -1.
    void CheckSocketError(int result, const char *text);
    // Prints "Socket error: <text>\n" on stdout; the process goes on.
    void socketErrorExit(const char *text);
};

#endif
