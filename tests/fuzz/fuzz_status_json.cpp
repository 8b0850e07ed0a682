// The status file's JSON document built from outside text: the title, the
// server's last error, the server and mount, in any bytes and lengths. The
// document goes into a heap buffer of exactly RAVLYN_STATUS_JSON_SIZE (or of
// a smaller room the input chooses), so ASan catches a write past it.
// Checked: with RAVLYN_STATUS_JSON_SIZE it always fits; a document that fits
// is well-formed UTF-8 with no raw control byte but its line ends, and each
// text's member, decoded back, is the text's first RAVLYN_STATUS_TEXT_BYTES
// (whole characters) with every ill-formed byte as "?"; one that does not fit
// leaves the buffer empty.
#include <stdint.h>
#include <string.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_common.h"
#include "ravlyn.h"
#include "utf8.h"

// Length of the well-formed UTF-8 sequence at text[i], 0 when it is not one.
static size_t sequenceLength(const std::string &text, size_t i) {
    unsigned char c = (unsigned char)text[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; k++)
        if (((unsigned char)text[i + k] & 0xC0) != 0x80) return 0;
    return n;
}

// What a reader of the document gets back for a text.
static std::string expectedMember(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t n = sequenceLength(text, i);
        if (i + (n ? n : 1) > RAVLYN_STATUS_TEXT_BYTES) break;
        out += n ? text.substr(i, n) : "?";
        i += n ? n : 1;
    }
    return out;
}

static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The member `name` of the document, decoded (only the escapes the writer
// makes: \" \\ and \u00XX); "\x01" when it is missing or malformed.
static std::string member(const std::string &json, const std::string &name) {
    std::string head = "\n  \"" + name + "\": \"";
    size_t at = json.find(head);
    if (at == std::string::npos) return "\x01";
    std::string out;
    for (size_t i = at + head.size(); i < json.size(); i++) {
        char c = json[i];
        if (c == '"') return out;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i >= json.size()) break;
        if (json[i] == '"' || json[i] == '\\') {
            out += json[i];
        } else if (json[i] == 'u' && i + 4 < json.size() && json.compare(i + 1, 2, "00") == 0) {
            int high = hexValue(json[i + 3]), low = hexValue(json[i + 4]);
            if (high < 0 || low < 0) break;
            out += (char)(high * 16 + low);
            i += 4;
        } else {
            break;
        }
    }
    return "\x01";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool smallRoom = in.ConsumeBool();
    const size_t cap = smallRoom ? in.ConsumeIntegralInRange<size_t>(0, 4096) : RAVLYN_STATUS_JSON_SIZE;
    std::string server = in.ConsumeRandomLengthString(1200);
    std::string mount = in.ConsumeRandomLengthString(1200);
    std::string lastError = in.ConsumeRandomLengthString(1200);
    std::string title = in.ConsumeRemainingBytesAsString().substr(0, 2100);
    for (std::string *text : {&server, &mount, &lastError, &title}) *text = text->c_str();

    ravlynStatus s;
    memset(&s, 0, sizeof s);
    s.state = "connected";
    s.server = server.c_str();
    s.mount = mount.c_str();
    s.codec = "OggVorbis";
    s.lastError = lastError.c_str();
    s.title = title.c_str();
    ravlynMeterClear(&s.levels);
    s.updated = 1798200000;
    s.pid = 4242;

    std::vector<char> out(cap ? cap : 1, 'x');
    int fit = ravlynFormatStatusJson(&s, out.data(), cap);
    if (cap == 0) {
        FUZZ_CHECK(!fit);
        return 0;
    }
    FUZZ_CHECK(strnlen(out.data(), cap) < cap);
    std::string json = out.data();
    if (!smallRoom) FUZZ_CHECK(fit);
    if (!fit) {
        FUZZ_CHECK(json.empty());
        return 0;
    }
    FUZZ_CHECK(rtest::validUtf8(json));
    for (unsigned char c : json) FUZZ_CHECK(c >= 0x20 || c == '\n');
    FUZZ_CHECK(json.compare(0, 2, "{\n") == 0 && json.compare(json.size() - 2, 2, "}\n") == 0);
    FUZZ_CHECK(member(json, "server") == expectedMember(server));
    FUZZ_CHECK(member(json, "mount") == expectedMember(mount));
    FUZZ_CHECK(member(json, "last_error") == expectedMember(lastError));
    FUZZ_CHECK(member(json, "title") == expectedMember(title));
    return 0;
}
