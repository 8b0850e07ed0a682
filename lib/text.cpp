// Bounded text helpers, percent-encoding and Base64.
#include <stdlib.h>
#include <string.h>

#include "ravlyn.h"

int textCopy(char *dst, size_t cap, const char *src) {
    if (cap == 0) return 0;
    if (!src) src = "";
    size_t len = strlen(src);
    size_t n = len < cap ? len : cap - 1;
    memmove(dst, src, n);
    dst[n] = '\0';
    return n == len;
}

int textAppend(char *dst, size_t cap, const char *src) {
    if (cap == 0) return 0;
    size_t used = strnlen(dst, cap);
    if (used == cap) {  // not terminated within cap: terminate, nothing fits
        dst[cap - 1] = '\0';
        return 0;
    }
    return textCopy(dst + used, cap - used, src);
}

size_t ravlynCutUtf8(char *text, size_t maxBytes) {
    size_t length = strlen(text);
    if (length <= maxBytes) return length;
    size_t n = maxBytes;
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;  // never end inside a character
    text[n] = '\0';
    return n;
}

// Appends at most `length` bytes of src; stops at the first byte that does not
// fit. Returns 1 when all of it fit.
static int appendBytes(char *dst, size_t cap, size_t *used, const char *src, size_t length) {
    size_t room = cap - 1 - *used;
    size_t n = length < room ? length : room;
    memcpy(dst + *used, src, n);
    *used += n;
    dst[*used] = '\0';
    return n == length;
}

int ReplaceString(const char *source, char *destination, size_t destinationSize, const char *find,
                  const char *replacement) {
    if (!destination || destinationSize == 0) return 0;
    size_t used = strnlen(destination, destinationSize);
    if (used == destinationSize) {
        destination[destinationSize - 1] = '\0';
        return 0;
    }
    if (!source) return 1;
    size_t findLength = find ? strlen(find) : 0;
    size_t replacementLength = replacement ? strlen(replacement) : 0;
    const char *rest = source;
    if (findLength > 0) {
        for (const char *hit = strstr(rest, find); hit; hit = strstr(rest, find)) {
            if (!appendBytes(destination, destinationSize, &used, rest, hit - rest)) return 0;
            // An escape is never written in part: a cut "%2" would turn into
            // a different character at the server.
            if (used + replacementLength >= destinationSize) return 0;
            appendBytes(destination, destinationSize, &used, replacement, replacementLength);
            rest = hit + findLength;
        }
    }
    return appendBytes(destination, destinationSize, &used, rest, strlen(rest));
}

// Reserved characters of request lines and their escapes, in the order of the
// passes: "%" first, so the escapes added later are not encoded again.
static const struct {
    const char *find;
    const char *escape;
} urlEscapes[20] = {
    {"%", "%25"}, {";", "%3B"}, {"/", "%2F"},  {"?", "%3F"}, {":", "%3A"}, {"@", "%40"}, {"&", "%26"},
    {"=", "%3D"}, {"+", "%2B"}, {" ", "%20"},  {"\"", "%22"}, {"#", "%23"}, {"<", "%3C"}, {">", "%3E"},
    {"!", "%21"}, {"*", "%2A"}, {"'", "%27"}, {"(", "%28"},  {")", "%29"}, {",", "%2C"},
};

static bool isControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Control bytes could split a request; bytes from 0x80 are not allowed raw
// in a URL, and Icecast decodes their escapes back to the same bytes.
static bool escapedAsHex(unsigned char c) { return isControlByte(c) || c >= 0x80; }

static const char hexDigits[] = "0123456789ABCDEF";

// Copies source into destination (cleared first) with every control byte
// and every byte from 0x80 as "%XX", so a title holding CR or LF cannot
// split a request. Cut at the bound, never inside an escape.
static void encodeControlBytes(const char *source, char *destination, size_t destinationSize) {
    size_t used = 0;
    destination[0] = '\0';
    for (const unsigned char *p = (const unsigned char *)source; *p; p++) {
        if (!escapedAsHex(*p)) {
            if (!appendBytes(destination, destinationSize, &used, (const char *)p, 1)) return;
            continue;
        }
        const char escape[3] = {'%', hexDigits[*p >> 4], hexDigits[*p & 0x0F]};
        if (used + sizeof escape >= destinationSize) return;
        appendBytes(destination, destinationSize, &used, escape, sizeof escape);
    }
}

// A pass or the final copy that cuts the text at a buffer's end can end it
// inside an escape written before. After the "%" pass every "%" starts an
// escape, so one among the last two bytes marks a cut one: it goes whole.
static void dropCutEscape(char *text) {
    size_t n = strlen(text);
    for (size_t back = 1; back <= 2 && back <= n; back++) {
        if (text[n - back] == '%') {
            text[n - back] = '\0';
            return;
        }
    }
}

void URLize(char *source, char *destination, int sourceSize, int destinationSize) {
    if (!source || !destination || sourceSize <= 0 || destinationSize <= 0) return;
    char *buffers[2] = {source, destination};
    size_t sizes[2] = {(size_t)sourceSize, (size_t)destinationSize};
    source[sizes[0] - 1] = '\0';
    destination[0] = '\0';

    int from = 0;
    for (const auto &pass : urlEscapes) {
        int to = 1 - from;
        ReplaceString(buffers[from], buffers[to], sizes[to], pass.find, pass.escape);
        memset(buffers[from], 0, sizes[from]);
        from = to;
    }
    // The twenty passes leave the text in the source. The escapes are bounded
    // by the smaller buffer, so the copy back never cuts one in half.
    encodeControlBytes(source, destination, sizes[0] < sizes[1] ? sizes[0] : sizes[1]);
    dropCutEscape(destination);
    textCopy(source, sizes[0], destination);
}

static bool unreservedInPath(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || strchr("-._~/", c);
}

int ravlynEncodePath(char *dst, size_t cap, const char *path) {
    if (!dst || cap == 0) return 0;
    size_t used = 0;
    dst[0] = '\0';
    for (const unsigned char *p = (const unsigned char *)(path ? path : ""); *p; p++) {
        if (unreservedInPath(*p)) {
            if (!appendBytes(dst, cap, &used, (const char *)p, 1)) return 0;
            continue;
        }
        const char escape[3] = {'%', hexDigits[*p >> 4], hexDigits[*p & 0x0F]};
        if (used + sizeof escape >= cap) return 0;
        appendBytes(dst, cap, &used, escape, sizeof escape);
    }
    return 1;
}

// U+0080..U+009F, the C1 controls, arrive in UTF-8 as 0xC2 0x80..0x9F; some
// terminals act on them like ESC sequences.
static bool isC1Control(const unsigned char *p) { return p[0] == 0xC2 && p[1] >= 0x80 && p[1] <= 0x9F; }

int ravlynConsoleText(char *dst, size_t cap, const char *src) {
    if (!dst || cap == 0) return 0;
    size_t used = 0;
    dst[0] = '\0';
    for (const unsigned char *p = (const unsigned char *)(src ? src : ""); *p; p++) {
        char c = (char)*p;
        if (isControlByte(*p)) {
            c = '?';
        } else if (isC1Control(p)) {
            c = '?';
            p++;
        }
        if (!appendBytes(dst, cap, &used, &c, 1)) return 0;
    }
    return 1;
}

static constexpr char base64table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of each byte: 0 to 63 for the alphabet, -1 for "=", -2 for any other.
struct Base64DecodeTable {
    signed char value[256];
};

static constexpr Base64DecodeTable makeBase64DecodeTable() {
    Base64DecodeTable table{};
    for (int i = 0; i < 256; i++) table.value[i] = -2;
    for (int i = 0; i < 64; i++) table.value[(unsigned char)base64table[i]] = (signed char)i;
    table.value[(unsigned char)'='] = -1;
    return table;
}

static constexpr Base64DecodeTable base64decode = makeBase64DecodeTable();

char *util_base64_encode(const char *text) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    char *out = (char *)malloc(4 * n / 3 + 4);
    if (!out) return nullptr;
    const unsigned char *in = (const unsigned char *)text;
    char *p = out;
    for (size_t i = 0; i < n; i += 3) {
        size_t left = n - i;
        unsigned int group = in[i] << 16;
        if (left > 1) group |= in[i + 1] << 8;
        if (left > 2) group |= in[i + 2];
        *p++ = base64table[(group >> 18) & 0x3F];
        *p++ = base64table[(group >> 12) & 0x3F];
        *p++ = left > 1 ? base64table[(group >> 6) & 0x3F] : '=';
        *p++ = left > 2 ? base64table[group & 0x3F] : '=';
    }
    *p = '\0';
    return out;
}

char *util_base64_decode(const char *text) {
    if (!text) return nullptr;
    size_t n = strlen(text);
    char *out = (char *)malloc(3 * n / 4 + 5);
    if (!out) return nullptr;
    const unsigned char *in = (const unsigned char *)text;
    char *p = out;
    for (size_t i = 0; i < n; i += 4) {
        if (n - i < 4) {
            free(out);
            return nullptr;
        }
        int a = base64decode.value[in[i]];
        int b = base64decode.value[in[i + 1]];
        int c = base64decode.value[in[i + 2]];
        int d = base64decode.value[in[i + 3]];
        // A group that is not two alphabet characters followed by two
        // alphabet characters or "=" is skipped.
        if (a < 0 || b < 0 || c < -1 || d < -1) continue;
        *p++ = (char)((a * 4) | (b / 16));
        *p++ = c == -1 ? 0 : (char)(((b * 16) | (c / 4)) & 0xFF);
        *p++ = d == -1 ? 0 : (char)(((c * 64) | d) & 0xFF);
    }
    *p = '\0';
    return out;
}

void ravlynMountpointPath(const ravlynGlobals *g, char *out, size_t cap) {
    char mount[sizeof g->serverMountpoint + 1];
    textFormat(mount, sizeof mount, "%s%s", g->serverMountpoint[0] == '/' ? "" : "/", g->serverMountpoint);
    ravlynEncodePath(out, cap, mount);
}
