// Text conversion on Windows: the system's ANSI code page, which the C++
// interface's narrow texts are in. The C interface, whose texts are UTF-8
// whatever the process's code page, builds this file with
// VORN_NARROW_CODE_PAGE=CP_UTF8.
#include <windows.h>

#include <cstring>
#include <string>

#include "text/text_convert.h"

#ifndef VORN_NARROW_CODE_PAGE
#define VORN_NARROW_CODE_PAGE CP_ACP
#endif

namespace vorn {

char* WideToAnsi(const USB_WCHAR* wide) {
    if (!wide) return nullptr;
    // ASCII, nearly every name and key, means the same in every ANSI code
    // page: no need to ask the system twice.
    bool ascii = false;
    char* fast = AsciiUnitsToAnsi(wide, WideLength(wide), &ascii);
    if (ascii) return fast;
    int n = ::WideCharToMultiByte(VORN_NARROW_CODE_PAGE, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return nullptr;
    char* block = static_cast<char*>(GlobalAllocZeroed(static_cast<std::size_t>(n) + 1));
    if (!block) return nullptr;
    std::memset(block, 0, static_cast<std::size_t>(n) + 1);
    // Should the conversion fail after all, the zeroed block is an empty text.
    ::WideCharToMultiByte(VORN_NARROW_CODE_PAGE, 0, wide, -1, block, n, nullptr, nullptr);
    return block;
}

char* WideUnitsToAnsi(const void* units, std::size_t count) {
    bool ascii = false;
    char* block = AsciiUnitsToAnsi(units, count, &ascii);
    if (ascii) return block;
    std::wstring wide(count, L'\0');
    std::memcpy(&wide[0], units, count * sizeof(USB_WCHAR));
    return WideToAnsi(wide.c_str());
}

USB_WCHAR* AnsiToWide(const char* ansi, USB_WCHAR* buffer, std::size_t capacity) {
    if (!ansi || !buffer || capacity == 0) return buffer;
    // ASCII is the same in every ANSI code page: written straight.
    if (AsciiToWide(ansi, buffer, capacity)) return buffer;
    int m = ::MultiByteToWideChar(VORN_NARROW_CODE_PAGE, 0, ansi, -1, nullptr, 0);
    if (m <= 0) return buffer;
    const int length = static_cast<int>(std::strlen(ansi));
    // m counts the terminator, which is not written: m - 1 characters, and
    // the buffer's last one stays the caller's zero.
    if (static_cast<std::size_t>(m) <= capacity) {
        ::MultiByteToWideChar(VORN_NARROW_CODE_PAGE, 0, ansi, length, buffer, m);
        return buffer;
    }
    // Too long for the buffer: convert aside, then keep what fits, never
    // half of a surrogate pair.
    std::wstring wide(static_cast<std::size_t>(m), L'\0');
    int written = ::MultiByteToWideChar(VORN_NARROW_CODE_PAGE, 0, ansi, length, &wide[0], m);
    if (written <= 0) return buffer;
    const std::size_t count = UnitsToKeep(wide.data(), capacity - 1);
    std::memcpy(buffer, wide.data(), count * sizeof(USB_WCHAR));
    return buffer;
}

}  // namespace vorn
