// The life of a connected descriptor once the socket helper returned it:
// kept off 0, sent on and received from with interrupted calls repeated,
// closed once. Used by the source connection, the title requests and the
// send path alike. A descriptor with a TLS session (SocketTLS.h) sends and
// receives through it, and its close ends the session.
#ifndef RAVLYN_DESCRIPTOR_H
#define RAVLYN_DESCRIPTOR_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// A record's descriptor field is open when it holds a value above 0: a fresh
// record holds 0 there and a closed one -1, and ravlynAdoptDescriptor keeps
// every descriptor the library owns off 0.
inline bool ravlynDescriptorOpen(int fd) { return fd > 0; }

// Moves a freshly opened descriptor off 0 (possible when stdin is closed), so
// "fd > 0" can mean "open". Returns the descriptor to keep, or -1.
int ravlynAdoptDescriptor(int fd);

// Ends the TLS session of *fd if it has one, closes *fd when it is open and
// marks it closed (-1).
void ravlynCloseDescriptor(int *fd);
// Stores fd in *field. With ravlynCloseDescriptor and ravlynShutdownDescriptor
// under one lock, so a shutdown from another thread meets either the open
// descriptor or none, never a number a close already gave back.
void ravlynKeepDescriptor(int *field, int fd);
// Shuts down (both ways) the descriptor in *field when it is open, so a send
// or receive under way on it returns at once; its owner still closes it.
void ravlynShutdownDescriptor(const int *field);

// Decimal value of a configured port text, taken modulo 65536; text that is
// null or no number gives 0.
uint16_t ravlynPortNumber(const char *portText);

// One send without SIGPIPE, repeated only when interrupted before any byte
// left (that is no lost connection). The send result: bytes sent (short when
// the socket's send time-out ran out; a TLS send is whole or fails), or -1
// with errno set.
ssize_t ravlynSendOnce(int fd, const void *data, size_t length);

// One receive, repeated only when interrupted. Bytes received, 0 at the end
// of the stream, or -1 with errno set (also when the socket's receive
// time-out ran out).
ssize_t ravlynReceiveOnce(int fd, void *buffer, size_t capacity);

// Waits until fd has data to read or its peer closed (1), the time is over
// (0) or the wait failed (-1); interrupted waits go on for the time left.
// A shutdown of fd on another thread ends the wait at once.
// Over TLS only data counts: plaintext the session holds, not session tickets.
int ravlynWaitForData(int fd, long milliseconds);

// Makes the coming close of fd reset the connection instead of leaving its
// unsent data to hold the close back: for a connection given up, whose server
// should let it go at once. Nothing when fd is not open.
void ravlynResetOnClose(int fd);

#endif
