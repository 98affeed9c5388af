#include "text.h"

#include <cstdio>
#include <vector>

#include "text/text_convert.h"

namespace usbscan {

std::string NarrowToUtf8(const std::string& narrow) {
    // Every code page the library may use maps ASCII to itself, and nearly
    // every text of a scan (locations, paths, IDs) is ASCII.
    bool ascii = true;
    for (char c : narrow) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == '\0') {
            ascii = false;
            break;
        }
    }
    if (ascii) return narrow;
    std::string out;
    std::size_t start = 0;
    // The library's conversion takes terminated texts, so each run between
    // embedded zeros is converted on its own.
    while (start <= narrow.size()) {
        std::size_t end = narrow.find('\0', start);
        if (end == std::string::npos) end = narrow.size();
        std::string run = narrow.substr(start, end - start);
        if (!run.empty()) {
            // A code page never needs more 16-bit units than it has bytes.
            std::vector<USB_WCHAR> wide(run.size() + 1, 0);
            vorn::AnsiToWide(run.c_str(), wide.data(), wide.size());
            out += vorn::Utf16ToUtf8(wide.data(), vorn::WideLength(wide.data()));
        }
        if (end == narrow.size()) break;
        out += '\0';
        start = end + 1;
    }
    return out;
}

std::string CleanUtf8(const std::string& text) { return vorn::Utf16ToUtf8(vorn::Utf8ToUtf16(text)); }

std::string EscapeControls(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // 0x100 lies above every byte value and means that there is nothing to escape.
        unsigned code = 0x100;
        if (c < 0x20 || c == 0x7F) {
            code = c;
        } else if (c == 0xC2 && i + 1 < utf8.size()) {
            unsigned char next = static_cast<unsigned char>(utf8[i + 1]);
            // C2 85 becomes \x85 and both bytes are consumed; C2 A9 is no control character and is
            // copied unchanged.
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

}  // namespace usbscan
