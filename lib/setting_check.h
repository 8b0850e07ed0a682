// The pieces every start-up check of a setting uses (setting_check.cpp):
// config_check.cpp for the keys, each codec's row for its own numbers.
// Start-up thread only.
#ifndef RAVLYN_SETTING_CHECK_H
#define RAVLYN_SETTING_CHECK_H

#include <stdarg.h>
#include <stddef.h>

#include "ravlyn.h"

// Formats a line holding outside text, cleans it for the console (control
// bytes become "?"), logs it at LOG_ERROR when log is set, and hands it to
// the callback (when set).
void passOn(ravlynGlobals *g, ravlynCallback callback, bool log, const char *format, va_list args);

// A fault or warning: formatted, cleaned, logged and passed to report.
void tell(ravlynGlobals *g, ravlynCallback report, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The value of a key as written in the file, or its default (also when the
// store was full, as config_read took it then).
void rawValue(ravlynGlobals *g, const char *key, char *out, size_t cap);

// Copies text without the blanks and tabs around it.
void trimmedCopy(const char *text, char *out, size_t cap);

// A decimal number such as "4", "-1" or "2.5"; no exponent, hexadecimal or NaN.
bool parseDecimal(const char *text, double *x);

// 1 (one fault, reported) when the text is not a whole number from lo to
// hi; context (may be empty) says for what the range holds.
int checkWholeText(ravlynGlobals *g, ravlynCallback report, const char *key, const char *raw, long lo, long hi,
                   const char *context);

// The same for the key's value as written in the file (or its default).
int checkWhole(ravlynGlobals *g, ravlynCallback report, const char *key, long lo, long hi, const char *context);

#endif
