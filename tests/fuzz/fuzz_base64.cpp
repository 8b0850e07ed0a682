// util_base64_decode on any text: ASan sees the output buffer exactly as
// allocated, so a decode that writes past its computed bound is caught. Also
// checked: text whose length is not a multiple of four is refused, any other
// is decoded, and decoding the encoding of a text gives the text back.
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_common.h"
#include "ravlyn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);  // a NUL inside ends the C text early
    size_t length = strlen(text.c_str());

    char *decoded = util_base64_decode(text.c_str());
    FUZZ_CHECK((decoded != nullptr) == (length % 4 == 0));
    // Every group of four gives at most three bytes, then the terminator.
    if (decoded) FUZZ_CHECK(strnlen(decoded, length / 4 * 3 + 1) <= length / 4 * 3);
    free(decoded);

    char *encoded = util_base64_encode(text.c_str());
    FUZZ_CHECK(encoded != nullptr);
    FUZZ_CHECK(strlen(encoded) == (length + 2) / 3 * 4);
    char *back = util_base64_decode(encoded);
    FUZZ_CHECK(back != nullptr);
    FUZZ_CHECK(strcmp(back, text.c_str()) == 0);
    free(back);
    free(encoded);
    return 0;
}
