/*
 * VornUsbScanX3Log.h - turns the library's log lines into text a host can
 * print: UTF-8, or the host's own wchar_t text. Header-only, C++17.
 *
 * The library hands IUSBLogger::Log a 16-bit wide format and its arguments
 * unformatted: %s is a const USB_WCHAR*, %d an int32_t, at most three
 * arguments follow and every format ends in "\n". A logger formats them so:
 *
 *   void Log(int level, const USB_WCHAR* format, ...) override {
 *       va_list args;
 *       va_start(args, format);
 *       std::string line = VornUsbScanX3::FormatLogLine(format, args);
 *       va_end(args);
 *       std::fputs(line.c_str(), level == LOG_ERROR ? stderr : stdout);
 *   }
 *
 * What a format's conversions become:
 *   %s  the next argument's text; a null text reads "(null)"
 *   %d  the next argument in decimal
 *   %%  one %
 *   any other conversion is shown as written ("%x" stays "%x"), and so is a
 *   %s or %d past the last argument: past the third from a va_list, or past
 *   the count of a LogArgs. Nothing past them is ever read.
 * Unpaired surrogates become U+FFFD. A result never exceeds kMaxLogLine code
 * units (a caller's buffer: its capacity, terminator included); a longer
 * line is cut after its last whole character that leaves room for "...\n",
 * which then ends it. Texts are read only as far as the result can take
 * them. No printf-family function ever sees a format.
 */
#ifndef VORNUSBSCANX3LOG_H
#define VORNUSBSCANX3LOG_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "VornUsbScanX3.h"

namespace VornUsbScanX3 {

/* The most arguments the library passes with one line. */
inline constexpr std::size_t kMaxLogArgs = 3;
/* The longest result of the std::string and std::wstring forms, in code
 * units (bytes of UTF-8, wchar_t elements), line end included. */
inline constexpr std::size_t kMaxLogLine = 4096;

/* A line's arguments, in the order of the format's %s and %d. */
struct LogArg {
    enum Kind { kText, kNumber };
    Kind kind;
    const USB_WCHAR* text;  // kText; may be null
    int32_t number;         // kNumber
};
struct LogArgs {
    std::size_t count;
    LogArg items[kMaxLogArgs];
};

namespace log_detail {

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr char kTail[] = "...\n";
inline constexpr std::size_t kTailLength = sizeof(kTail) - 1;

inline bool IsHigh(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLow(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

/* Writes whole characters into buffer[0, limit) and remembers the last
 * point where the tail still fits behind them. */
template <class Unit>
class Sink {
public:
    Sink(Unit* buffer, std::size_t limit) : m_buffer(buffer), m_limit(limit) {}

    bool Put(char32_t cp) {
        if (m_full) return false;
        Unit units[4];
        std::size_t n = Encode(cp, units);
        if (n > m_limit - m_length) {
            m_full = true;
            return false;
        }
        for (std::size_t i = 0; i < n; ++i) m_buffer[m_length++] = units[i];
        if (m_limit >= kTailLength && m_length <= m_limit - kTailLength) m_mark = m_length;
        return true;
    }

    bool PutAscii(const char* text) {
        for (; *text; ++text) {
            if (!Put(static_cast<unsigned char>(*text))) return false;
        }
        return true;
    }

    /* The result's length once everything is put (or the sink is full). */
    std::size_t Finish() {
        if (!m_full) return m_length;
        m_length = m_mark;
        for (std::size_t i = 0; i < kTailLength && m_length < m_limit; ++i)
            m_buffer[m_length++] = static_cast<Unit>(kTail[i]);
        return m_length;
    }

private:
    static std::size_t Encode(char32_t cp, Unit* out) {
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
        if constexpr (sizeof(Unit) == 1) {
            if (cp < 0x80) {
                out[0] = static_cast<Unit>(cp);
                return 1;
            }
            if (cp < 0x800) {
                out[0] = static_cast<Unit>(0xC0 | (cp >> 6));
                out[1] = static_cast<Unit>(0x80 | (cp & 0x3F));
                return 2;
            }
            if (cp < 0x10000) {
                out[0] = static_cast<Unit>(0xE0 | (cp >> 12));
                out[1] = static_cast<Unit>(0x80 | ((cp >> 6) & 0x3F));
                out[2] = static_cast<Unit>(0x80 | (cp & 0x3F));
                return 3;
            }
            out[0] = static_cast<Unit>(0xF0 | (cp >> 18));
            out[1] = static_cast<Unit>(0x80 | ((cp >> 12) & 0x3F));
            out[2] = static_cast<Unit>(0x80 | ((cp >> 6) & 0x3F));
            out[3] = static_cast<Unit>(0x80 | (cp & 0x3F));
            return 4;
        } else if constexpr (sizeof(Unit) == 2) {
            if (cp < 0x10000) {
                out[0] = static_cast<Unit>(cp);
                return 1;
            }
            cp -= 0x10000;
            out[0] = static_cast<Unit>(0xD800 | (cp >> 10));
            out[1] = static_cast<Unit>(0xDC00 | (cp & 0x3FF));
            return 2;
        } else {
            out[0] = static_cast<Unit>(cp);
            return 1;
        }
    }

    Unit* m_buffer;
    std::size_t m_limit;
    std::size_t m_length = 0;
    std::size_t m_mark = 0;
    bool m_full = false;
};

/* The code point at *p, advancing p past it; a lone surrogate reads as
 * U+FFFD. Never steps over the terminator. */
inline char32_t Next(const USB_WCHAR*& p) {
    char32_t u = static_cast<uint16_t>(*p++);
    if (IsHigh(u)) {
        char32_t low = static_cast<uint16_t>(*p);
        if (IsLow(low)) {
            ++p;
            return 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
        }
        return kReplacement;
    }
    return IsLow(u) ? kReplacement : u;
}

template <class Unit>
bool PutText(Sink<Unit>& sink, const USB_WCHAR* text) {
    if (!text) return sink.PutAscii("(null)");
    while (*text) {
        if (!sink.Put(Next(text))) return false;
    }
    return true;
}

template <class Unit>
bool PutNumber(Sink<Unit>& sink, int32_t value) {
    char digits[12];
    std::size_t n = 0;
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0 && !sink.Put('-')) return false;
    while (n > 0) {
        if (!sink.Put(static_cast<unsigned char>(digits[--n]))) return false;
    }
    return true;
}

template <class Unit>
std::size_t Format(Unit* buffer, std::size_t capacity, const USB_WCHAR* format, const LogArgs& args) {
    if (capacity == 0) return 0;
    Sink<Unit> sink(buffer, capacity - 1);
    std::size_t count = args.count < kMaxLogArgs ? args.count : kMaxLogArgs;
    std::size_t next = 0;
    for (const USB_WCHAR* p = format; p && *p;) {
        if (*p != '%' || p[1] == 0) {
            if (!sink.Put(Next(p))) break;
            continue;
        }
        USB_WCHAR conversion = p[1];
        bool ok = true;
        if (conversion == '%') {
            ok = sink.Put('%');
            p += 2;
        } else if ((conversion == 's' || conversion == 'd') && next < count) {
            const LogArg& arg = args.items[next++];
            if (conversion == 's' && arg.kind == LogArg::kText) {
                ok = PutText(sink, arg.text);
            } else if (conversion == 'd' && arg.kind == LogArg::kNumber) {
                ok = PutNumber(sink, arg.number);
            } else {
                ok = sink.Put('%') && sink.Put(static_cast<char32_t>(conversion));
            }
            p += 2;
        } else {
            // Shown as written: the % now, what follows in turn.
            ok = sink.Put('%');
            ++p;
        }
        if (!ok) break;
    }
    std::size_t length = sink.Finish();
    buffer[length] = 0;
    return length;
}

template <class Unit>
std::basic_string<Unit> FormatString(const USB_WCHAR* format, const LogArgs& args) {
    // Formatted on the stack, then copied at its length: a string of the
    // longest line, filled with zeros for every line, cost more than the
    // formatting itself.
    Unit line[kMaxLogLine + 1];
    return std::basic_string<Unit>(line, Format(line, kMaxLogLine + 1, format, args));
}

}  // namespace log_detail

/* Takes from args what the format's %s and %d ask for, in order, and never
 * more than kMaxLogArgs. */
inline LogArgs ReadLogArgs(const USB_WCHAR* format, va_list args) {
    LogArgs out{};
    for (const USB_WCHAR* p = format; p && *p && out.count < kMaxLogArgs; ++p) {
        if (*p != '%') continue;
        if (p[1] == 's') {
            out.items[out.count].kind = LogArg::kText;
            out.items[out.count++].text = va_arg(args, const USB_WCHAR*);
        } else if (p[1] == 'd') {
            out.items[out.count].kind = LogArg::kNumber;
            out.items[out.count++].number = va_arg(args, int32_t);
        } else if (p[1] != '%') {
            continue;
        }
        ++p;  // past the conversion letter (or the second %)
    }
    return out;
}

/* UTF-8, at most kMaxLogLine bytes. */
inline std::string FormatLogLine(const USB_WCHAR* format, const LogArgs& args) {
    return log_detail::FormatString<char>(format, args);
}
inline std::string FormatLogLine(const USB_WCHAR* format, va_list args) {
    return FormatLogLine(format, ReadLogArgs(format, args));
}

/* The host's wide text (UTF-16 where wchar_t has 16 bits, UTF-32 where it
 * has 32), at most kMaxLogLine elements. */
inline std::wstring FormatLogLineWide(const USB_WCHAR* format, const LogArgs& args) {
    return log_detail::FormatString<wchar_t>(format, args);
}
inline std::wstring FormatLogLineWide(const USB_WCHAR* format, va_list args) {
    return FormatLogLineWide(format, ReadLogArgs(format, args));
}

/* Into a caller's buffer of capacity elements, always terminated when
 * capacity is not 0; returns the length written, terminator excluded. */
inline std::size_t FormatLogLine(char* buffer, std::size_t capacity, const USB_WCHAR* format,
                                 const LogArgs& args) {
    return log_detail::Format(buffer, capacity, format, args);
}
inline std::size_t FormatLogLineWide(wchar_t* buffer, std::size_t capacity, const USB_WCHAR* format,
                                     const LogArgs& args) {
    return log_detail::Format(buffer, capacity, format, args);
}

}  // namespace VornUsbScanX3

#endif /* VORNUSBSCANX3LOG_H */
