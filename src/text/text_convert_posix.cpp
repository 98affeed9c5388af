// Text conversion outside Windows: UTF-8 stands for the ANSI code page.
#include <cstring>

#include "text/text_convert.h"

namespace vorn {

char* WideToAnsi(const USB_WCHAR* wide) {
    if (!wide) return nullptr;
    return WideUnitsToAnsi(wide, WideLength(wide));
}

char* WideUnitsToAnsi(const void* units, std::size_t count) {
    bool ascii = false;
    char* block = AsciiUnitsToAnsi(units, count, &ascii);
    if (ascii) return block;
    std::basic_string<USB_WCHAR> wide(count, USB_WCHAR(0));
    std::memcpy(&wide[0], units, count * sizeof(USB_WCHAR));
    std::string narrow = Utf16ToUtf8(wide);
    std::size_t n = narrow.size() + 1;  // with its terminator
    block = static_cast<char*>(GlobalAllocZeroed(n + 1));
    if (!block) return nullptr;
    std::memcpy(block, narrow.data(), narrow.size());
    return block;
}

USB_WCHAR* AnsiToWide(const char* ansi, USB_WCHAR* buffer, std::size_t capacity) {
    if (!ansi || !buffer || capacity == 0) return buffer;
    // ASCII, the usual device path, is written straight.
    if (AsciiToWide(ansi, buffer, capacity)) return buffer;
    std::basic_string<USB_WCHAR> wide = Utf8ToUtf16(ansi);
    std::size_t count = wide.size();
    if (count > capacity - 1) count = UnitsToKeep(wide.data(), capacity - 1);
    for (std::size_t i = 0; i < count; ++i) buffer[i] = wide[i];
    return buffer;
}

}  // namespace vorn
