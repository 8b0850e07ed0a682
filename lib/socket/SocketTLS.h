// TLS sessions (OpenSSL) on connected descriptors. A session is bound to its
// descriptor: once it is started, ravlynSendOnce and ravlynReceiveOnce
// (descriptor.h) on that descriptor go through it, so the handshakes, the
// stream and the title requests take one path whether the connection is
// encrypted or not.
#ifndef RAVLYN_SOCKET_TLS_H
#define RAVLYN_SOCKET_TLS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

struct SocketTLSOptions {
    const char *host;    // the configured server name: SNI and the name the certificate must carry
    uint16_t port;       // for the messages only
    const char *caFile;  // PEM file of trusted authorities; null or "" for the system's trust store
    int verify;          // 0: neither the chain nor the name is checked
};

// Runs a TLS handshake (TLS 1.2 at least) on the connected descriptor fd,
// waiting no longer than timeoutMillis; a shutdown of fd from another thread
// ends the wait at once. 1 on success: fd then carries the session. 0 on
// failure with the reason in error ("TLS: ...", cut at cap); fd stays open.
int socketStartTLS(int fd, const SocketTLSOptions *options, int timeoutMillis, char *error, size_t cap);

// 1 when fd carries a TLS session. Any thread.
int socketHasTLS(int fd);

// When fd carries a session: one send of length bytes through it, repeated
// only when interrupted, its result (bytes sent, whole or not at all, or -1
// with errno EAGAIN once the socket's send time-out passed) in *result, and 1.
// 0 when fd has no session.
int socketTLSSend(int fd, const void *data, size_t length, ssize_t *result);

// When fd carries a session: one receive of up to cap bytes through it,
// repeated only when interrupted, its result (bytes, 0 when the peer closed,
// -1 with errno EAGAIN after the receive time-out) in *result, and 1. 0 when
// fd has no session.
int socketTLSReceive(int fd, void *buffer, size_t cap, ssize_t *result);

// Whether a receive on fd's session would find data (or the end) at once:
// 1 yes, 0 no, -1 fd has no session. Records that carry no data (session
// tickets) are taken in on the way without waiting; plaintext the session
// already holds counts as data, though a poll on fd cannot show it.
int socketTLSReadable(int fd);

// Ends fd's session, if any, the way a plain connection ends (no
// close_notify); what the server sent unread is dropped so the close is no
// reset. The session is released once no send or receive uses it.
// The descriptor stays open; the caller closes it. Never blocks.
void socketEndTLS(int fd);

#endif
