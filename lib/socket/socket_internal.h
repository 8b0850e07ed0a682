// Test hook of the socket unit; not part of the library's interface.
#ifndef RAVLYN_SOCKET_INTERNAL_H
#define RAVLYN_SOCKET_INTERNAL_H

// The deadline of a connect and the send and receive time-outs of every
// socket connected afterwards, in milliseconds; 0 or below restores the
// program's 10 s. Lets a test see a time-out without waiting 10 s for it.
void setSocketTimeoutForTests(int milliseconds);

#endif
