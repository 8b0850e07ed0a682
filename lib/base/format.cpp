/*
 * Bounded formatting through vsnprintf; the variadic form hands its arguments to the va_list form.
 */
#include "base/format.h"

#include <stdio.h>

int textFormatV(char *dst, size_t cap, const char *fmt, va_list args) {
    if (cap == 0) return 0;
    int n = vsnprintf(dst, cap, fmt, args);
    if (n < 0) {
        dst[0] = '\0';
        return 0;
    }
    // n leaves out the terminator: with cap 8, seven characters fit and eight are cut.
    return (size_t)n < cap;
}

int textFormat(char *dst, size_t cap, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int fit = textFormatV(dst, cap, fmt, args);
    va_end(args);
    return fit;
}
