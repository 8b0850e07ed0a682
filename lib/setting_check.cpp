// What every start-up check of a setting uses, the codecs' own checks
// included: the value as written, the whole-number and decimal readers, and
// the fault line on the console and in the log.
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "setting_check.h"

static const size_t kMessageSize = 2048;

void passOn(ravlynGlobals *g, ravlynCallback callback, bool log, const char *format, va_list args) {
    char formatted[kMessageSize], text[kMessageSize];
    textFormatV(formatted, sizeof formatted, format, args);
    ravlynConsoleText(text, sizeof text, formatted);
    if (log) LogMessage(g, LOG_ERROR, RAVLYN_UNIT, __LINE__, "%s", text);
    if (callback) callback(g, text);
}

void tell(ravlynGlobals *g, ravlynCallback report, const char *format, ...) {
    va_list args;
    va_start(args, format);
    passOn(g, report, true, format, args);
    va_end(args);
}

// A key that found the store full was read with its default, so that is
// what is checked then, not an empty text.
void rawValue(ravlynGlobals *g, const char *key, char *out, size_t cap) {
    int count = 0;
    const ravlynConfigKey *keys = ravlynConfigKeys(&count);
    const char *fallback = "";
    for (int i = 0; i < count; i++) {
        if (strcmp(keys[i].key, key) == 0) fallback = ravlynConfigKeyDefault(&keys[i]);
    }
    GetConfigVariable(g, g->configAppName, key, fallback, out, (int)cap, nullptr);
}

static bool isBlank(char c) { return c == ' ' || c == '\t'; }

void trimmedCopy(const char *text, char *out, size_t cap) {
    while (isBlank(*text)) text++;
    textCopy(out, cap, text);
    size_t length = strlen(out);
    while (length > 0 && isBlank(out[length - 1])) out[--length] = '\0';
}

int ravlynParseWhole(const char *text, long *n) {
    char trimmed[256];
    trimmedCopy(text, trimmed, sizeof trimmed);
    const char *digits = trimmed[0] == '-' || trimmed[0] == '+' ? trimmed + 1 : trimmed;
    if (!isdigit((unsigned char)digits[0])) return 0;  // strtol would skip other white space
    char *end = nullptr;
    errno = 0;
    long value = strtol(trimmed, &end, 10);
    if (errno != 0 || *end != '\0') return 0;
    *n = value;
    return 1;
}

bool parseDecimal(const char *text, double *x) {
    char trimmed[256];
    trimmedCopy(text, trimmed, sizeof trimmed);
    const char *p = trimmed;
    if (*p == '-' || *p == '+') p++;
    int digits = 0, points = 0;
    for (; *p; p++) {
        if (isdigit((unsigned char)*p))
            digits++;
        else if (*p == '.' && points == 0)
            points++;
        else
            return false;
    }
    if (digits == 0) return false;
    *x = strtod(trimmed, nullptr);
    return true;
}

int checkWholeText(ravlynGlobals *g, ravlynCallback report, const char *key, const char *raw, long lo, long hi,
                   const char *context) {
    long n = 0;
    if (!ravlynParseWhole(raw, &n)) {
        tell(g, report, "%s=%s is not a number: write a whole number from %ld to %ld%s", key, raw, lo, hi, context);
        return 1;
    }
    if (n < lo || n > hi) {
        tell(g, report, "%s=%s is out of range%s: write a whole number from %ld to %ld", key, raw, context, lo, hi);
        return 1;
    }
    return 0;
}

int checkWhole(ravlynGlobals *g, ravlynCallback report, const char *key, long lo, long hi, const char *context) {
    char raw[256];
    rawValue(g, key, raw, sizeof raw);
    return checkWholeText(g, report, key, raw, lo, hi, context);
}
