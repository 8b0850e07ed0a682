// URLize and ReplaceString with small buffers. The first bytes pick the
// buffer sizes; each buffer is a heap block of exactly that size, so ASan
// catches a write or read past it. Checked beyond that:
// - ReplaceString: the result is terminated within the capacity, is a
//   prefix of what an unbounded replace gives, is all of it exactly when 1 is
//   returned, and never ends inside a replacement;
// - URLize: both buffers end terminated and holding the same text, made only
//   of unreserved characters and whole "%XX" escapes; decoded it is a prefix
//   of the source text, and all of it when the encoding fit.
#include <stdint.h>
#include <string.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "ravlyn.h"

// Characters URLize leaves as they are; everything else (control bytes and
// bytes from 0x80 included) must be escaped.
static bool passesUnescaped(unsigned char c) {
    return c >= 0x20 && c < 0x7F && !strchr("%;/?:@&=+ \"#<>!*'(),", c);
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The decoded text, or false when the text holds a bad or cut escape or a
// character that should have been escaped.
static bool decodeEscapes(const std::string &encoded, std::string *decoded) {
    decoded->clear();
    for (size_t i = 0; i < encoded.size(); i++) {
        unsigned char c = (unsigned char)encoded[i];
        if (c != '%') {
            if (!passesUnescaped(c)) return false;
            decoded->push_back((char)c);
            continue;
        }
        if (i + 2 >= encoded.size()) return false;
        int high = hexValue(encoded[i + 1]), low = hexValue(encoded[i + 2]);
        if (high < 0 || low < 0) return false;
        unsigned char value = (unsigned char)(high * 16 + low);
        if (passesUnescaped(value)) return false;  // escaped without need
        decoded->push_back((char)value);
        i += 2;
    }
    return true;
}

static void fuzzURLize(FuzzedDataProvider &in) {
    const size_t sourceSize = in.ConsumeIntegralInRange<size_t>(1, 300);
    const size_t destinationSize = in.ConsumeIntegralInRange<size_t>(1, 300);
    std::vector<char> garbage = in.ConsumeBytes<char>(destinationSize);
    std::vector<char> bytes = in.ConsumeRemainingBytes<char>();
    bytes.resize(sourceSize, 'z');  // the source need not be terminated: URLize ends it at its size

    std::vector<char> source(bytes);
    std::vector<char> destination(destinationSize, 'y');
    if (!garbage.empty()) memcpy(destination.data(), garbage.data(), garbage.size());
    std::string text(source.data(), strnlen(source.data(), sourceSize - 1));

    URLize(source.data(), destination.data(), (int)sourceSize, (int)destinationSize);

    FUZZ_CHECK(strnlen(source.data(), sourceSize) < sourceSize);
    FUZZ_CHECK(strnlen(destination.data(), destinationSize) < destinationSize);
    FUZZ_CHECK(strcmp(source.data(), destination.data()) == 0);
    std::string encoded = destination.data(), decoded;
    FUZZ_CHECK(decodeEscapes(encoded, &decoded));
    FUZZ_CHECK(text.compare(0, decoded.size(), decoded) == 0);

    // Room for the whole encoding: every byte can become three.
    size_t needed = 0;
    for (unsigned char c : text) needed += passesUnescaped(c) ? 1 : 3;
    if (needed < sourceSize && needed < destinationSize) FUZZ_CHECK(decoded == text);
}

// The unbounded replace and where each replacement lies in it.
static std::string replaceAll(const std::string &prefix, const std::string &source, const std::string &find,
                              const std::string &replacement, std::vector<std::pair<size_t, size_t>> *pieces) {
    std::string out = prefix;
    size_t from = 0;
    if (!find.empty()) {
        for (size_t hit = source.find(find); hit != std::string::npos; hit = source.find(find, from)) {
            out += source.substr(from, hit - from);
            pieces->push_back({out.size(), out.size() + replacement.size()});
            out += replacement;
            from = hit + find.size();
        }
    }
    return out + source.substr(from);
}

static void fuzzReplaceString(FuzzedDataProvider &in) {
    const size_t destinationSize = in.ConsumeIntegralInRange<size_t>(1, 300);
    const bool terminated = in.ConsumeIntegralInRange<int>(0, 15) != 0;
    std::string prefix = in.ConsumeRandomLengthString(destinationSize);
    std::string find = in.ConsumeRandomLengthString(8);
    std::string replacement = in.ConsumeRandomLengthString(8);
    std::string source = in.ConsumeRemainingBytesAsString();
    prefix = prefix.c_str();
    find = find.c_str();
    replacement = replacement.c_str();
    source = source.c_str();

    std::vector<char> destination(destinationSize, 'q');
    if (terminated) {
        if (prefix.size() >= destinationSize) prefix.resize(destinationSize - 1);
        memcpy(destination.data(), prefix.c_str(), prefix.size() + 1);
    }
    int fit = ReplaceString(source.c_str(), destination.data(), destinationSize, find.c_str(), replacement.c_str());

    FUZZ_CHECK(strnlen(destination.data(), destinationSize) < destinationSize);
    if (!terminated) {  // nothing fits after a text that fills its buffer
        FUZZ_CHECK(fit == 0);
        return;
    }
    std::vector<std::pair<size_t, size_t>> pieces;
    std::string whole = replaceAll(prefix, source, find, replacement, &pieces);
    std::string result = destination.data();
    FUZZ_CHECK(whole.compare(0, result.size(), result) == 0);
    FUZZ_CHECK(fit == (result == whole));
    FUZZ_CHECK(fit == (whole.size() < destinationSize));
    for (const auto &piece : pieces) FUZZ_CHECK(!(result.size() > piece.first && result.size() < piece.second));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    if (in.ConsumeBool())
        fuzzURLize(in);
    else
        fuzzReplaceString(in);
    return 0;
}
