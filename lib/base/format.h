// The one bounded formatter, below the socket unit and the library, so every
// formatted text in the program is cut at its buffer's end in one place.
#ifndef RAVLYN_BASE_FORMAT_H
#define RAVLYN_BASE_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

// vsnprintf into dst of cap bytes: 1 when the whole text fit, 0 when it was
// cut; dst is always terminated (unless cap is 0). A format error leaves dst
// empty and returns 0. Any thread; nothing is allocated.
int textFormat(char *dst, size_t cap, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int textFormatV(char *dst, size_t cap, const char *fmt, va_list args);

#endif
