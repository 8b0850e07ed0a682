// Setting a song title and splitting it into artist and title. The three
// outputs are heap buffers of exactly the documented 1024 bytes, so ASan
// catches a write past any of them. Checked: the stored title is the given
// one, cut below 1024 bytes and never inside a UTF-8 character; the full
// output is that title; with a " - " the artist is the text before the first
// one and the song the text after it, each without the blanks at its ends;
// without one (a bare "-" separates nothing) the artist is empty and the song
// is all.
// (A locked text is stored as its first 1023 bytes, whole characters or not.)
// The record is not connected, so no title request is ever sent.
#include <stdint.h>
#include <string.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "ravlyn.h"
#include "utf8.h"

static const size_t kTitleSize = 1024;

// A set title is cut below the field's size at a character's start; a locked
// one is the locked text as stored, its first 1023 bytes.
static std::string expectedTitle(const std::string &given, bool locked) {
    if (given.size() < kTitleSize) return given;
    size_t n = kTitleSize - 1;
    if (!locked)
        while (n > 0 && ((unsigned char)given[n] & 0xC0) == 0x80) n--;
    return given.substr(0, n);
}

static std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

static void checkSplit(const std::string &title, const char *song, const char *artist, const char *full) {
    FUZZ_CHECK(strnlen(full, kTitleSize) < kTitleSize && title == full);
    FUZZ_CHECK(strnlen(song, kTitleSize) < kTitleSize);
    FUZZ_CHECK(strnlen(artist, kTitleSize) < kTitleSize);
    size_t dash = title.find(" - "), width = 3;
    if (dash == std::string::npos) {
        FUZZ_CHECK(artist[0] == '\0' && title == song);
        return;
    }
    std::string before = trimmed(title.substr(0, dash)), after = trimmed(title.substr(dash + width));
    FUZZ_CHECK(before == artist);
    FUZZ_CHECK(after == song);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool locked = in.ConsumeBool();
    std::string given = in.ConsumeRemainingBytesAsString();
    given = given.c_str();  // the title is a C text: it ends at a NUL

    std::unique_ptr<ravlynGlobals> g(new ravlynGlobals());
    initializeGlobals(g.get());
    if (locked) {
        g->lockedMetadataFlag = 1;
        setLockedMetadata(g.get(), given.c_str());
    }
    setCurrentSongTitle(g.get(), given.c_str());

    std::string title = g->currentlyPlaying;
    FUZZ_CHECK(title == expectedTitle(given, locked));
    if (rtest::validUtf8(given) && !locked) FUZZ_CHECK(rtest::validUtf8(title));

    std::vector<char> song(kTitleSize, 'x'), artist(kTitleSize, 'x'), full(kTitleSize, 'x');
    getCurrentSongTitle(g.get(), song.data(), artist.data(), full.data());
    checkSplit(locked ? std::string(g->lockedMetadata) : title, song.data(), artist.data(), full.data());
    getCurrentSongTitle(g.get(), nullptr, nullptr, nullptr);  // each output may be left out
    return 0;
}
