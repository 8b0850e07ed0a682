// The source connection's reply parser, open to the tests and the fuzz
// target as a seam; not part of the library's interface.
#ifndef RAVLYN_CONNECTION_INTERNAL_H
#define RAVLYN_CONNECTION_INTERNAL_H

#include <stddef.h>

#include "ravlyn.h"

// The server's answer to the Shoutcast password line, `length` bytes of it
// (no terminator needed; below 0 for a failed receive): 1 when it starts with
// "OK"; *repliedOK2 is set to 1 when the third byte is "2", else 0.
int ravlynPasswordReplyAccepted(const char *reply, long length, int *repliedOK2);

// What a server's answer to a source login says (ravlynJudgeServerAnswer).
enum ravlynAnswerVerdict {
    RAVLYN_ANSWER_PENDING,   // the first line is not whole yet
    RAVLYN_ANSWER_NONE,      // nothing arrived
    RAVLYN_ANSWER_ACCEPTED,  // HTTP 2xx, or "OK" where that is accepted
    RAVLYN_ANSWER_PASSWORD,  // HTTP 401
    RAVLYN_ANSWER_REFUSED,   // any other HTTP status
    RAVLYN_ANSWER_OTHER,     // a first line that is not an HTTP status
};
// Judges `length` bytes of the answer (no terminator needed); complete: no
// more will arrive. okAccepted: a leading "OK" (Icecast 1.x) accepts. For a
// refusal, what (cap bytes) gets a printable description: the code and the
// first line of a plain-text body or the reason ("403 Mountpoint in use"), or
// the first line itself for RAVLYN_ANSWER_OTHER. Returns a ravlynAnswerVerdict.
int ravlynJudgeServerAnswer(const char *answer, long length, int complete, int okAccepted, char *what, size_t cap);

// Test hooks, each returning the value now in effect. The longest wait for
// the answer to a source login in milliseconds (0 or less restores the
// program's 5 s), and the limit of one connect attempt as a whole: lookup,
// connect, handshake and answer (0 or less restores the program's 15 s).
long setServerAnswerWaitForTests(long milliseconds);
long setConnectAttemptLimitForTests(long milliseconds);

#endif
