// Whether a text is well-formed UTF-8 (by lead-byte length and continuation
// bytes), for tests that check a cut never lands inside a character.
#ifndef RAVLYN_TEST_UTF8_H
#define RAVLYN_TEST_UTF8_H

#include <string>

namespace rtest {

inline bool validUtf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; k++)
            if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

}  // namespace rtest

#endif
