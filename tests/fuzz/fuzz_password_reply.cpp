// The check of the server's answer to the Shoutcast password line. The reply
// sits in a heap buffer of exactly the received length with no terminator, as
// recv leaves it, so ASan catches any read past what arrived. Checked: the
// reply passes exactly when it begins with "OK", and the OK2 flag is set
// exactly when it begins with "OK2"; a failed receive (-1) never passes.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "connection_internal.h"
#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> reply(data, data + size);
    const char *bytes = size ? reply.data() : nullptr;
    int ok2 = -1;
    int accepted = ravlynPasswordReplyAccepted(bytes, (long)size, &ok2);
    FUZZ_CHECK(accepted == (size >= 2 && memcmp(bytes, "OK", 2) == 0));
    FUZZ_CHECK(ok2 == (size >= 3 && memcmp(bytes, "OK2", 3) == 0));

    ok2 = -1;
    FUZZ_CHECK(ravlynPasswordReplyAccepted(bytes, -1, &ok2) == 0 && ok2 == 0);
    return 0;
}
