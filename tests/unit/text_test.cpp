// Percent-encoding, substring replacement and Base64.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "ravlyn.h"

namespace {

struct Case {
    const char *in;
    const char *out;
};

// URLize the way its callers do: a copy of the text in a working buffer and
// an empty destination.
std::string urlize(const std::string &text, size_t sourceSize = 1024, size_t destinationSize = 1024) {
    std::string source(sourceSize, '\0');
    std::string destination(destinationSize, '\0');
    memcpy(&source[0], text.data(), std::min(text.size(), sourceSize - 1));
    URLize(&source[0], &destination[0], (int)sourceSize, (int)destinationSize);
    EXPECT_STREQ(source.c_str(), destination.c_str()) << "both buffers hold the encoded text";
    return destination.c_str();
}

const Case kUrlCases[] = {
    {"Rock & Roll: 100%", "Rock%20%26%20Roll%3A%20100%25"},
    {"a/b?c=d", "a%2Fb%3Fc%3Dd"},
    {"%20", "%2520"},
    {"", ""},
    {"plain-text_with.dots~", "plain-text_with.dots~"},
    {"%;/?:@&=+ \"#<>!*'(),", "%25%3B%2F%3F%3A%40%26%3D%2B%20%22%23%3C%3E%21%2A%27%28%29%2C"},
    {"$[]{}|\\^`", "$[]{}|\\^`"},
    {"caf\xE9", "caf%E9"},
    {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
    {"\x80\xFF", "%80%FF"},
    {"Artist - Title\r\nX-Injected: 1", "Artist%20-%20Title%0D%0AX-Injected%3A%201"},
    {"a\tb\x01" "c\x1F" "d\x7F", "a%09b%01c%1Fd%7F"},
    {"50% off (today)", "50%25%20off%20%28today%29"},
};

TEST(URLize, EncodesTheReservedCharactersAndControlBytes) {
    for (const Case &c : kUrlCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(urlize(c.in), c.out);
    }
}

// A title of reserved characters triples in length; with a canary after each
// buffer the cut must stay inside, and no escape is left half-written.
TEST(URLize, CutsAtTheSmallerBufferWithoutOverrun) {
    const size_t sizes[][2] = {{64, 64}, {64, 16}, {16, 64}, {7, 7}, {1, 1}, {2, 5}};
    const std::string title(40, ' ');
    for (const auto &size : sizes) {
        SCOPED_TRACE(std::to_string(size[0]) + "/" + std::to_string(size[1]));
        const size_t guard = 16;
        std::string source(size[0] + guard, '\xAA');
        std::string destination(size[1] + guard, '\xBB');
        memset(&source[0], 0, size[0]);
        memcpy(&source[0], title.data(), std::min(title.size(), size[0] - 1));
        destination[0] = '\0';
        URLize(&source[0], &destination[0], (int)size[0], (int)size[1]);
        EXPECT_EQ(source.substr(size[0]), std::string(guard, '\xAA'));
        EXPECT_EQ(destination.substr(size[1]), std::string(guard, '\xBB'));
        std::string result = destination.c_str();
        size_t limit = std::min(size[0], size[1]) - 1;
        EXPECT_LE(result.size(), limit);
        EXPECT_EQ(result.size() % 3, 0u) << result;
        EXPECT_GT(result.size() + 3, limit) << "cut no earlier than the last whole escape";
        for (size_t i = 0; i < result.size(); i += 3) EXPECT_EQ(result.substr(i, 3), "%20");
        EXPECT_STREQ(source.c_str(), result.c_str());
    }
}

TEST(URLize, ControlBytesAreCutAsWholeEscapes) {
    EXPECT_EQ(urlize("ab\r\n", 6, 6), "ab%0D");
    EXPECT_EQ(urlize("abcdefgh", 6, 4), "abc");
    // A source smaller than the destination: the control-byte escape must
    // still fit the smaller buffer whole, in both buffers.
    EXPECT_EQ(urlize("abc\r", 6, 16), "abc");
    EXPECT_EQ(urlize("a\r\nb", 8, 32), "a%0D%0A");
}

// An escape written by an early pass into the larger buffer is copied
// through the smaller one by the later passes or the final copy; a cut there
// must drop it whole. (The "#" pass writes "%23" into the source; the "<"
// pass copies it into a 3-byte destination.)
TEST(URLize, EarlierEscapesAreCutWhole) {
    const Case kCutCases[] = {
        {"x#zz", "x"},
        {"a#", "a"},
        {"#", ""},
    };
    for (const Case &c : kCutCases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(urlize(c.in, 172, 3), c.out);
    }
    EXPECT_EQ(urlize("a b#", 64, 8), "a%20b");
    // The last pass writes into the larger buffer; the final copy cuts.
    EXPECT_EQ(urlize("xy,", 191, 4), "xy");
    // A byte from 0x80 is an escape of its own, cut whole like the others.
    EXPECT_EQ(urlize("a\xA2", 8, 4), "a");
    EXPECT_EQ(urlize("a\xA2", 8, 5), "a%A2");
    EXPECT_EQ(urlize("a,", 8, 4), "a");
}

struct ReplaceCase {
    const char *prefix, *source, *find, *replacement, *out;
};

const ReplaceCase kReplaceCases[] = {
    {"", "a b  c", " ", "", "abc"},
    {"x:", "a b", " ", "_", "x:a_b"},
    {"", "aaaa", "aa", "b", "bb"},
    {"", "aaa", "aa", "b", "ba"},
    {"", "no match", "z", "Z", "no match"},
    {"", "abcabc", "abc", "", ""},
    {"", "one two", "one", "three", "three two"},
    {"", "", "x", "y", ""},
};

TEST(ReplaceString, AppendsTheSourceWithEveryOccurrenceReplaced) {
    for (const ReplaceCase &c : kReplaceCases) {
        SCOPED_TRACE(c.source);
        char destination[64];
        textCopy(destination, c.prefix);
        EXPECT_EQ(ReplaceString(c.source, destination, sizeof destination, c.find, c.replacement), 1);
        EXPECT_STREQ(destination, c.out);
    }
}

TEST(ReplaceString, CutsAtTheBound) {
    char buffer[8 + 8];
    memset(buffer, 0x5A, sizeof buffer);
    buffer[0] = '\0';
    EXPECT_EQ(ReplaceString("a b c d e f", buffer, 8, " ", "%20"), 0);
    EXPECT_STREQ(buffer, "a%20b");  // "a%20b%2" would be a different escape
    for (size_t i = 8; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], 0x5A);

    char tiny[4] = "abc";  // already full: nothing more fits
    EXPECT_EQ(ReplaceString("x", tiny, sizeof tiny, "y", "z"), 0);
    EXPECT_STREQ(tiny, "abc");

    char exact[6] = "";
    EXPECT_EQ(ReplaceString("hello", exact, sizeof exact, "z", "y"), 1);
    EXPECT_STREQ(exact, "hello");
    exact[0] = '\0';
    EXPECT_EQ(ReplaceString("hello!", exact, sizeof exact, "z", "y"), 0);
    EXPECT_STREQ(exact, "hello");
}

struct Base64Case {
    std::string plain;
    const char *encoded;
};

const Base64Case kBase64Cases[] = {
    {"", ""},
    {"a", "YQ=="},
    {"ab", "YWI="},
    {"abc", "YWJj"},
    {"abcd", "YWJjZA=="},
    {"foobar", "Zm9vYmFy"},
    {"source:hackme", "c291cmNlOmhhY2ttZQ=="},
    {"\xFF\xFE\xFD", "//79"},
    {"\x80", "gA=="},
    {std::string(100, 'x'), "eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eA=="},
};

TEST(Base64, EncodesTheVectors) {
    for (const Base64Case &c : kBase64Cases) {
        SCOPED_TRACE(c.encoded);
        char *encoded = util_base64_encode(c.plain.c_str());
        ASSERT_NE(encoded, nullptr);
        EXPECT_STREQ(encoded, c.encoded);
        free(encoded);
    }
}

// The decoder writes three bytes per group, zeros for "=", then a NUL.
TEST(Base64, DecodesWithZeroBytesForPadding) {
    struct DecodeCase {
        const char *in;
        std::string bytes;  // including the terminating NUL
    };
    const DecodeCase cases[] = {
        {"", std::string("\0", 1)},
        {"YWJj", std::string("abc\0", 4)},
        {"YWI=", std::string("ab\0\0", 4)},
        {"YQ==", std::string("a\0\0\0", 4)},
        {"Zm9vYmFy", std::string("foobar\0", 7)},
        {"//79", std::string("\xFF\xFE\xFD\0", 4)},
        {"Zm9v!!!!YmFy", std::string("foobar\0", 7)},  // a group of other bytes is skipped
        {"=AAAYWJj", std::string("abc\0", 4)},         // "=" in the first two places: skipped
        {"Y=AAYWJj", std::string("abc\0", 4)},
    };
    for (const DecodeCase &c : cases) {
        SCOPED_TRACE(c.in);
        char *decoded = util_base64_decode(c.in);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(std::string(decoded, c.bytes.size()), c.bytes);
        free(decoded);
    }
}

TEST(Base64, DecoderRefusesALengthNotAMultipleOfFour) {
    for (const char *in : {"YWI", "Y", "YWJjZ", "YWJjZA=", "YWJj\n"}) {
        SCOPED_TRACE(in);
        EXPECT_EQ(util_base64_decode(in), nullptr);
    }
}

TEST(Base64, RoundTripsEveryByteValue) {
    std::string all;
    for (int i = 1; i < 256; i++) all.push_back((char)i);
    for (size_t length = 0; length <= all.size(); length += 17) {
        std::string plain = all.substr(0, length);
        char *encoded = util_base64_encode(plain.c_str());
        ASSERT_NE(encoded, nullptr);
        EXPECT_EQ(strlen(encoded), (length + 2) / 3 * 4);
        char *decoded = util_base64_decode(encoded);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(std::string(decoded, length), plain);
        free(decoded);
        free(encoded);
    }
}

// Console lines carry outside text (titles, server answers, settings): no
// byte of it may move the cursor, clear the screen or end the line.
TEST(ConsoleText, ControlBytesBecomeQuestionMarks) {
    const Case cases[] = {
        {"plain title", "plain title"},
        {"\x1b[2Jcleared\rover\nnext\t\x7f", "?[2Jcleared?over?next??"},
        {"caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok"},
        {"C1 \xC2\x9B" "31m and \xC2\x85", "C1 ?31m and ?"},
        {"\xC2\xA0no-break", "\xC2\xA0no-break"},
        {"", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        EXPECT_EQ(ravlynConsoleText(out, sizeof out, c.in), 1);
        EXPECT_STREQ(out, c.out);
    }
    char small[4];
    EXPECT_EQ(ravlynConsoleText(small, sizeof small, "a\x1b" "bcd"), 0);
    EXPECT_STREQ(small, "a?b");
}

}  // namespace
