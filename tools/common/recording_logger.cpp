/*
 * Turns a 16-bit printf-style format and its arguments into a UTF-8 line, which the logger stores
 * with its level before passing the stored entry to the optional callback.
 */
#include "recording_logger.h"

#include <cstdint>

#include "text/text_convert.h"

namespace vorn {

std::string FormatLogLine(const USB_WCHAR* format, va_list args) {
    std::string out;
    if (!format) return out;
    std::basic_string<USB_WCHAR> literal;
    // Converts the literal run gathered so far. It has to run before an argument's text is
    // appended, or the two would change places.
    auto flush = [&]() {
        out += Utf16ToUtf8(literal);
        literal.clear();
    };
    for (const USB_WCHAR* p = format; *p; ++p) {
        if (*p != '%' || p[1] == 0) {
            literal += *p;
            continue;
        }
        USB_WCHAR conversion = p[1];
        if (conversion == 's') {
            flush();
            const USB_WCHAR* text = va_arg(args, const USB_WCHAR*);
            out += text ? Utf16ToUtf8(text, WideLength(text)) : std::string("(null)");
            ++p;
        } else if (conversion == 'd') {
            flush();
            out += std::to_string(static_cast<int32_t>(va_arg(args, int)));
            ++p;
        } else if (conversion == '%') {
            literal += '%';
            ++p;
        } else {
            // Only the percent sign is kept; the next pass copies the character after it, so "%x"
            // comes out unchanged and consumes no argument.
            literal += *p;
        }
    }
    flush();
    return out;
}

void RecordingLogger::Log(int nLevel, const USB_WCHAR* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogEntry entry{nLevel, FormatLogLine(pszFormat, args)};
    va_end(args);
    m_entries.push_back(entry);
    if (onLine) onLine(m_entries.back());
}

std::string RecordingLogger::Text() const {
    std::string all;
    for (const LogEntry& entry : m_entries) all += entry.text;
    return all;
}

}  // namespace vorn
