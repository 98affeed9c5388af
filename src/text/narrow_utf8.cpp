// Node texts for hosts that print or hand on UTF-8: usbscan and the C
// interface. Not part of the DLL, whose texts stay in the narrow code page.
#include <vector>

#include "text/text_convert.h"

namespace vorn {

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
            AnsiToWide(run.c_str(), wide.data(), wide.size());
            out += Utf16ToUtf8(wide.data(), WideLength(wide.data()));
        }
        if (end == narrow.size()) break;
        out += '\0';
        start = end + 1;
    }
    return out;
}

}  // namespace vorn
