// The manual page against the program: the Encode values the codec rows
// take, and the codecs its description says ravlyn encodes.
#include <string>

#include <gtest/gtest.h>

#include "codec/codec.h"
#include "harness.h"

namespace {

std::string manualPage() { return rtest::readFile(std::string(RAVLYN_SOURCE_DIR) + "/ravlyn.1"); }

// The text from the line `start` up to the next line beginning with `end`.
std::string section(const std::string &page, const std::string &start, const std::string &end) {
    size_t at = page.find("\n" + start + "\n");
    if (at == std::string::npos) return "";
    at += start.size() + 2;
    size_t stop = page.find("\n" + end, at);
    return page.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}

std::string withoutBlanks(std::string text) {
    std::string out;
    for (char c : text)
        if (c != ' ' && c != '\n') out += c;
    return out;
}

TEST(ManualPage, TheEncodeItemNamesEveryEncodeValue) {
    const std::string item = section(manualPage(), ".B Encode", ".TP");
    ASSERT_FALSE(item.empty());
    int count = 0, named = 0;
    const ravlynCodec *const *codecs = ravlynCodecs(&count);
    for (int i = 0; i < count; i++)
        for (const char *name : codecs[i]->encodeNames) {
            if (!name) continue;
            SCOPED_TRACE(name);
            EXPECT_NE(item.find(name), std::string::npos) << item;
            named++;
        }
    EXPECT_GE(named, 6);
}

TEST(ManualPage, TheDescriptionNamesEveryCodecThatStreams) {
    const std::string description = withoutBlanks(section(manualPage(), ".SH DESCRIPTION", ".PP"));
    ASSERT_FALSE(description.empty());
    int count = 0;
    const ravlynCodec *const *codecs = ravlynCodecs(&count);
    for (int i = 0; i < count; i++) {
        if (!ravlynCodecStreams(codecs[i])) continue;
        SCOPED_TRACE(codecs[i]->encodeNames[0]);
        EXPECT_NE(description.find(withoutBlanks(codecs[i]->encodeNames[0])), std::string::npos) << description;
    }
}

}  // namespace
