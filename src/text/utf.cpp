// Portable UTF-16 <-> UTF-8, the narrow form that stands for the ANSI code
// page outside Windows. Malformed input never fails: an unpaired surrogate
// or an invalid byte sequence becomes U+FFFD, as Windows' own UTF-8
// conversion does without MB_ERR_INVALID_CHARS.
#include <cstdint>
#include <cstring>

#include "text/text_convert.h"

namespace vorn {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Decodes one UTF-8 sequence at s[i..n); advances i past it (at least one byte).
char32_t DecodeUtf8(const unsigned char* s, std::size_t n, std::size_t& i) {
    unsigned char b = s[i];
    if (b < 0x80) {
        ++i;
        return b;
    }
    int extra;
    char32_t cp;
    char32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
        extra = 1; cp = b & 0x1F; min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        extra = 2; cp = b & 0x0F; min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        extra = 3; cp = b & 0x07; min = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < extra; ++k, ++j) {
        if (j >= n || (s[j] & 0xC0) != 0x80) {
            i = j;  // resynchronise at the offending byte
            return kReplacement;
        }
        cp = (cp << 6) | (s[j] & 0x3F);
    }
    i = j;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
    return cp;
}

}  // namespace

std::size_t WideLength(const USB_WCHAR* text) {
    std::size_t n = 0;
    if (text) while (text[n] != 0) ++n;
    return n;
}

char* AsciiUnitsToAnsi(const void* units, std::size_t count, bool* ascii) {
    const unsigned char* bytes = static_cast<const unsigned char*>(units);
    // Four units at a time: none of them may have a bit above the low seven,
    // which holds lane by lane in either byte order.
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        uint64_t four;
        std::memcpy(&four, bytes + i * 2, sizeof four);
        if ((four & 0xFF80FF80FF80FF80u) != 0) {
            *ascii = false;
            return nullptr;
        }
    }
    for (; i < count; ++i) {
        uint16_t unit;
        std::memcpy(&unit, bytes + i * sizeof unit, sizeof unit);
        if (unit >= 0x80) {
            *ascii = false;
            return nullptr;
        }
    }
    *ascii = true;
    // n = count + 1 with the terminator, and one zero more: the same block
    // as the full conversion gives.
    char* block = static_cast<char*>(GlobalAllocZeroed(count + 2));
    if (!block) return nullptr;
    for (std::size_t k = 0; k < count; ++k) {
        uint16_t unit;
        std::memcpy(&unit, bytes + k * sizeof unit, sizeof unit);
        block[k] = static_cast<char>(unit);
    }
    return block;
}

bool AsciiToWide(const char* ansi, USB_WCHAR* buffer, std::size_t capacity) {
    std::size_t length = 0;
    while (ansi[length] != 0 && static_cast<unsigned char>(ansi[length]) < 0x80) ++length;
    if (ansi[length] != 0) return false;
    const std::size_t count = length < capacity - 1 ? length : capacity - 1;
    for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<USB_WCHAR>(ansi[i]);
    return true;
}

std::string Utf16ToUtf8(const USB_WCHAR* text, std::size_t length) {
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
        // A run of ASCII goes in one piece.
        std::size_t run = i;
        while (run < length && static_cast<char16_t>(text[run]) < 0x80) ++run;
        if (run != i) {
            const std::size_t at = out.size();
            out.resize(at + (run - i));
            for (std::size_t k = i; k < run; ++k) out[at + (k - i)] = static_cast<char>(text[k]);
            i = run;
            if (i == length) break;
        }
        char16_t u = static_cast<char16_t>(text[i]);
        if (IsHigh(u) && i + 1 < length && IsLow(static_cast<char16_t>(text[i + 1]))) {
            char16_t lo = static_cast<char16_t>(text[++i]);
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (lo - 0xDC00));
        } else if (IsHigh(u) || IsLow(u)) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, u);
        }
    }
    return out;
}

std::string Utf16ToUtf8(const std::basic_string<USB_WCHAR>& text) {
    return Utf16ToUtf8(text.data(), text.size());
}

std::basic_string<USB_WCHAR> Utf8ToUtf16(const std::string& text) {
    std::basic_string<USB_WCHAR> out;
    out.reserve(text.size());
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        // A run of ASCII goes in one piece.
        std::size_t run = i;
        while (run < text.size() && s[run] < 0x80) ++run;
        if (run != i) {
            const std::size_t at = out.size();
            out.resize(at + (run - i));
            for (std::size_t k = i; k < run; ++k) out[at + (k - i)] = static_cast<USB_WCHAR>(s[k]);
            i = run;
            continue;
        }
        char32_t cp = DecodeUtf8(s, text.size(), i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<USB_WCHAR>(0xD800 + (cp >> 10));
            out += static_cast<USB_WCHAR>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<USB_WCHAR>(cp);
        }
    }
    return out;
}

std::size_t UnitsToKeep(const USB_WCHAR* text, std::size_t room) {
    if (room > 0 && text[room - 1] >= 0xD800 && text[room - 1] <= 0xDBFF) return room - 1;
    return room;
}

}  // namespace vorn
