// The source connection's reply parser, open to the tests and the fuzz
// target as a seam; not part of the library's interface.
#ifndef RAVLYN_CONNECTION_INTERNAL_H
#define RAVLYN_CONNECTION_INTERNAL_H

// The server's answer to the Shoutcast password line, `length` bytes of it
// (no terminator needed; below 0 for a failed receive): 1 when it starts with
// "OK"; *repliedOK2 is set to 1 when the third byte is "2", else 0.
int ravlynPasswordReplyAccepted(const char *reply, long length, int *repliedOK2);

#endif
