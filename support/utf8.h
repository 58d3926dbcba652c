// Telling well-formed UTF-8 apart. Header-only, so that the stand-in host,
// which links no module code, shares it too.
#ifndef BRACKENFOLD_SUPPORT_UTF8_H
#define BRACKENFOLD_SUPPORT_UTF8_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace brackenfold {

// Length of the valid UTF-8 sequence that starts at text[i], or 0 when none
// does: overlong forms, surrogates, values past U+10FFFF and sequences cut
// short by the end of text are not valid.
inline size_t Utf8SequenceLength(const char* text, size_t size, size_t i) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t minimum;
    uint32_t value;
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, minimum = 0x80, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, minimum = 0x800, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, minimum = 0x10000, value = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > size) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return length;
}

inline size_t Utf8SequenceLength(const std::string& text, size_t i) {
    return Utf8SequenceLength(text.data(), text.size(), i);
}

}  // namespace brackenfold

#endif
