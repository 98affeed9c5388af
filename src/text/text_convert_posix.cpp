// Text conversion outside Windows: UTF-8 stands for the ANSI code page, and
// the global allocator is the C heap.
#include <cstdlib>
#include <cstring>

#include "text/global_alloc_impl.h"
#include "text/text_convert.h"

namespace vorn {

// A 32-bit process could never be given more than this in one block; a
// larger request (a hostile size reported by a platform) fails as it would
// there, instead of asking the host's heap for gigabytes.
constexpr std::size_t kLargestGlobalBlock = std::size_t(256) << 20;

void* PlatformGlobalAllocZeroed(std::size_t bytes) {
    if (bytes > kLargestGlobalBlock) return nullptr;
    return std::calloc(bytes == 0 ? 1 : bytes, 1);
}

void PlatformGlobalFree(void* block) { std::free(block); }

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
    if (count > capacity - 1) {
        count = capacity - 1;
        // Never leave half of a surrogate pair at the cut.
        if (count > 0 && wide[count - 1] >= 0xD800 && wide[count - 1] <= 0xDBFF) --count;
    }
    for (std::size_t i = 0; i < count; ++i) buffer[i] = wide[i];
    return buffer;
}

}  // namespace vorn
