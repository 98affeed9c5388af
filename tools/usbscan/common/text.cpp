/*
 * Conversions and small formatters for text that is stored, printed or lined up in columns. Raw
 * text goes through one of the UTF-8 conversions first, then EscapeControls, and Columns measures
 * the result, since the later steps rely on valid UTF-8.
 */
#include "common/text.h"

#include <cstdio>
#include <vector>

#include "text/text_convert.h"

namespace usbscan {

std::string NarrowToUtf8(const std::string& narrow) { return vorn::NarrowToUtf8(narrow); }

std::string CleanUtf8(const std::string& text) {
    // ASCII is valid UTF-8 as it stands; almost every text is ASCII.
    bool ascii = true;
    for (unsigned char c : text) ascii &= c < 0x80;
    if (ascii) return text;
    return vorn::Utf16ToUtf8(vorn::Utf8ToUtf16(text));
}

std::string EscapeControls(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // 0x100 lies above every byte value and means "copy unchanged". The bytes C2 85 give code
        // 0x85, skip the second byte and come out as the four characters \x85.
        unsigned code = 0x100;
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < utf8.size()) {
            unsigned char next = static_cast<unsigned char>(utf8[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
                code = next;
                ++i;
            }
        }
        if (code < 0x100) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", code);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::size_t Columns(const std::string& utf8) {
    std::size_t n = 0;
    // Continuation bytes (10xxxxxx) do not count, so C3 A9 adds one column.
    for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

std::string Hex4(int32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value) & 0xFFFFu);
    return text;
}

std::string Plural(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool EndsWith(const std::string& text, const std::string& end) {
    // The size check comes first because the subtraction would wrap around for a longer end.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace usbscan
