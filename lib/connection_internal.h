// Helpers shared by the connection, title and send units; not part of the
// library's interface.
#ifndef RAVLYN_CONNECTION_INTERNAL_H
#define RAVLYN_CONNECTION_INTERNAL_H

#include <stdint.h>

#include "ravlyn.h"

// A record's descriptor field is open when it holds a value above 0: a fresh
// record holds 0 there and a closed one -1, and ravlynAdoptDescriptor keeps
// every descriptor the library owns off 0.
inline bool ravlynDescriptorOpen(int fd) { return fd > 0; }

// Moves a freshly opened descriptor off 0 (possible when stdin is closed), so
// "fd > 0" can mean "open". Returns the descriptor to keep, or -1.
int ravlynAdoptDescriptor(int fd);

// Closes *fd when it is open and marks it closed (-1).
void ravlynCloseDescriptor(int *fd);

// Decimal value of the configured port text, taken modulo 65536.
uint16_t ravlynPortNumber(const char *portText);

// The server's answer to the Shoutcast password line, `length` bytes of it
// (no terminator needed; below 0 for a failed receive): 1 when it starts with
// "OK"; *repliedOK2 is set to 1 when the third byte is "2", else 0.
int ravlynPasswordReplyAccepted(const char *reply, long length, int *repliedOK2);

// Shuts down a title request that is under way on another thread; the
// request itself releases the descriptor. Safe when none is open.
void ravlynAbortTitleRequest(ravlynGlobals *g);

// Copies the locked title into the current one when locking is on and they
// differ; 1 when the current title changed.
int ravlynAdoptLockedTitle(ravlynGlobals *g);

#endif
