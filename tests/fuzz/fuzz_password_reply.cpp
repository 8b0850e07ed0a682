// The checks of a server's answer to a source login: the Shoutcast password
// line and the Icecast HTTP status. The reply sits in a heap buffer of exactly
// the received length with no terminator, as recv leaves it, so ASan catches
// any read past what arrived. Checked:
// - Shoutcast: the reply passes exactly when it begins with "OK", and the OK2
//   flag is set exactly when it begins with "OK2"; a failed receive (-1)
//   never passes;
// - Icecast: a whole answer is never pending, nothing is "none", "OK" accepts
//   only where allowed, and the description of a refusal is terminated
//   within its buffer and printable ASCII only.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "connection_internal.h"
#include "fuzz_common.h"

static void checkJudge(const char *bytes, size_t size, int complete, int okAccepted) {
    char what[64];
    memset(what, 'w', sizeof what);
    int verdict = ravlynJudgeServerAnswer(bytes, (long)size, complete, okAccepted, what, sizeof what);
    FUZZ_CHECK(strnlen(what, sizeof what) < sizeof what);
    for (const char *p = what; *p; p++) FUZZ_CHECK(*p >= 0x20 && *p < 0x7F);
    bool startsOK = size >= 2 && memcmp(bytes, "OK", 2) == 0;
    if (okAccepted && startsOK) FUZZ_CHECK(verdict == RAVLYN_ANSWER_ACCEPTED);
    if (size == 0) FUZZ_CHECK(verdict == (complete ? RAVLYN_ANSWER_NONE : RAVLYN_ANSWER_PENDING));
    if (size > 0) FUZZ_CHECK(verdict != RAVLYN_ANSWER_NONE);
    if (complete) FUZZ_CHECK(verdict != RAVLYN_ANSWER_PENDING);
    if (verdict == RAVLYN_ANSWER_ACCEPTED && !(okAccepted && startsOK))
        FUZZ_CHECK(size >= 12 && memcmp(bytes, "HTTP/", 5) == 0);
    if (verdict == RAVLYN_ANSWER_PASSWORD) FUZZ_CHECK(memcmp(what, "401", 3) == 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> reply(data, data + size);
    const char *bytes = size ? reply.data() : nullptr;
    int ok2 = -1;
    int accepted = ravlynPasswordReplyAccepted(bytes, (long)size, &ok2);
    FUZZ_CHECK(accepted == (size >= 2 && memcmp(bytes, "OK", 2) == 0));
    FUZZ_CHECK(ok2 == (size >= 3 && memcmp(bytes, "OK2", 3) == 0));

    ok2 = -1;
    FUZZ_CHECK(ravlynPasswordReplyAccepted(bytes, -1, &ok2) == 0 && ok2 == 0);

    for (int complete = 0; complete <= 1; complete++)
        for (int okAccepted = 0; okAccepted <= 1; okAccepted++) checkJudge(bytes, size, complete, okAccepted);
    return 0;
}
