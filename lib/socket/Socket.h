// Stateless TCP socket helper. Descriptors it returns belong to the caller,
// which sends, receives and closes them directly.
#ifndef RAVLYN_SOCKET_H
#define RAVLYN_SOCKET_H

#include <stdint.h>

class CMySocket {
public:
    virtual ~CMySocket() {}

    void initWinsockLib() {}

    // Connected TCP descriptor, or -1. Resolves IPv4 and IPv6 names (thread-safe),
    // tries each address in turn; connect, send and receive time out after 10 s.
    // An unresolvable name prints "cannot find host %s" on stderr (no line end).
    int DoSocketConnect(const char *host, uint16_t port);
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
