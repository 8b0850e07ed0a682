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

int textFormatV(char *dst, size_t cap, const char *fmt, va_list args) {
    if (cap == 0) return 0;
    int n = vsnprintf(dst, cap, fmt, args);
    if (n < 0) {
        dst[0] = '\0';
        return 0;
    }
    return (size_t)n < cap;
}

int textFormat(char *dst, size_t cap, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int fit = textFormatV(dst, cap, fmt, args);
    va_end(args);
    return fit;
}
