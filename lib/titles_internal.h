// What the source connection needs of the title unit beyond the library's
// interface: ending a title request on a disconnect, and the locked title at
// connect.
#ifndef RAVLYN_TITLES_INTERNAL_H
#define RAVLYN_TITLES_INTERNAL_H

#include "ravlyn.h"

// Drops a title request still waiting for the title-request thread, wakes
// that thread (so it sees a stop), and shuts down a request under way on
// another thread; the request itself releases the descriptor. Safe when none
// is open; any thread.
void ravlynAbortTitleRequest(ravlynGlobals *g);

// Copies the locked title into the current one when locking is on and they
// differ; 1 when the current title changed.
int ravlynAdoptLockedTitle(ravlynGlobals *g);

#endif
