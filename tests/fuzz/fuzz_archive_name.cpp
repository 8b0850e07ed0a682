// The archive file name built from outside text: ArchiveNameTemplate (strftime
// fields and {name}), ServerDescription, the copy number, the codec and the
// room given. The name goes into a heap buffer of exactly that room, so ASan
// catches a write past it. Checked: a name that was built fits, is one plain
// file name (no "/", none of : * ? < > | " and no control byte, never "." or
// ".."), ends with the codec's extension (after "_<copy>" from the second
// copy on), and is well-formed UTF-8 when the texts were.
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <string>
#include <vector>

#include "archive_internal.h"
#include "fuzz_common.h"
#include "ravlyn.h"
#include "utf8.h"

static bool endsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

static void checkName(const std::string &name, const std::string &ext, int copy) {
    FUZZ_CHECK(!name.empty() && name != "." && name != "..");
    for (unsigned char c : name) {
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
        FUZZ_CHECK(!strchr("/:*?<>|\"", c));
    }
    std::string tail = copy >= 2 ? "_" + std::to_string(copy) + ext : ext;
    FUZZ_CHECK(endsWith(name, tail));
}

// One codec (or WAV archives), as the settings leave exactly one flag set.
static void chooseCodec(ravlynGlobals *g, int which) {
    switch (which) {
    case 0: ravlynSelectCodec(g, "OggVorbis"); break;
    case 1: ravlynSelectCodec(g, "Ogg FLAC"); break;
    case 2: ravlynSelectCodec(g, "Opus"); break;
    case 3: ravlynSelectCodec(g, "MP3"); break;
    case 4: ravlynSelectCodec(g, "AAC"); break;
    default: g->saveAsWAV = 1; break;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::unique_ptr<ravlynGlobals> g(new ravlynGlobals());
    initializeGlobals(g.get());
    chooseCodec(g.get(), in.ConsumeIntegralInRange<int>(0, 5));
    const int copy = in.ConsumeIntegralInRange<int>(1, RAVLYN_MAX_ARCHIVE_COPIES);
    const size_t cap = in.ConsumeIntegralInRange<size_t>(1, 1100);
    const time_t when = (time_t)in.ConsumeIntegralInRange<int64_t>(0, 253402300799LL);  // up to the year 9999
    std::string nameTemplate = in.ConsumeRandomLengthString(sizeof g->archiveNameTemplate - 1);
    std::string description = in.ConsumeRemainingBytesAsString().substr(0, sizeof g->serverDescription - 1);
    nameTemplate = nameTemplate.c_str();  // C texts: they end at a NUL
    description = description.c_str();
    memcpy(g->archiveNameTemplate, nameTemplate.c_str(), nameTemplate.size() + 1);
    memcpy(g->serverDescription, description.c_str(), description.size() + 1);

    struct tm local;
    FUZZ_CHECK(gmtime_r(&when, &local));
    std::vector<char> name(cap, 'x');
    char ext[32];
    archiveExtension(g.get(), ext, sizeof ext);
    if (!buildArchiveName(g.get(), &local, copy, name.data(), cap)) return 0;
    FUZZ_CHECK(strnlen(name.data(), cap) < cap);
    const std::string built = name.data();
    checkName(built, ext, copy);
    if (rtest::validUtf8(nameTemplate) && rtest::validUtf8(description)) FUZZ_CHECK(rtest::validUtf8(built));
    return 0;
}
