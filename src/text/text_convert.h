// Conversion between the platform's wide texts and the tree's narrow texts
// (the ANSI code page on Windows, UTF-8 elsewhere). Converted texts travel
// in global blocks (global_block.h).
#ifndef VORN_TEXT_TEXT_CONVERT_H
#define VORN_TEXT_TEXT_CONVERT_H

#include <cstddef>
#include <string>

#include "VornUsbScanX3.h"
#include "text/global_block.h"

namespace vorn {

// A new terminated narrow text in a zero-filled global block of n + 1 bytes
// (n: the narrow size with terminator), or null when there is no text.
// The receiver frees it with GlobalFreeBlock.
char* WideToAnsi(const USB_WCHAR* wide);

// WideToAnsi of the count 16-bit units at units (any alignment, no
// terminator needed, none among them): a text read out of a reply buffer is
// converted where it lies, without a copy.
char* WideUnitsToAnsi(const void* units, std::size_t count);

// The ASCII fast path that both conversions take first. When every one of
// the count units is below 0x80, sets *ascii and returns the block that
// WideToAnsi would give (every code page the narrow form stands for maps
// ASCII to itself), or null when it cannot be allocated; otherwise clears
// *ascii and allocates nothing.
char* AsciiUnitsToAnsi(const void* units, std::size_t count, bool* ascii);

// The same for AnsiToWide: when the terminated text is all ASCII, writes it
// into buffer as AnsiToWide would (cut to capacity - 1 characters) and
// returns true; otherwise writes nothing and returns false. capacity > 0.
bool AsciiToWide(const char* ansi, USB_WCHAR* buffer, std::size_t capacity);

// Converts a terminated narrow text into buffer, which holds capacity wide
// characters and which the caller has zeroed. No terminator is written, and
// the last character of the buffer is never written, so the buffer always
// stays terminated; a longer text is cut there (never inside a surrogate
// pair). Returns buffer in every case.
USB_WCHAR* AnsiToWide(const char* ansi, USB_WCHAR* buffer, std::size_t capacity);

// Helpers for code outside the scan (tools, tests, platforms): UTF-16 and
// UTF-8 both ways, with unpaired surrogates and bad bytes as U+FFFD.
std::string Utf16ToUtf8(const USB_WCHAR* text, std::size_t length);
std::string Utf16ToUtf8(const std::basic_string<USB_WCHAR>& text);
std::basic_string<USB_WCHAR> Utf8ToUtf16(const std::string& text);

// A node text (the narrow code page) as UTF-8. Bytes that do not form a
// character become U+FFFD; an embedded zero byte stays U+0000.
std::string NarrowToUtf8(const std::string& narrow);

// How many units of a text to keep when it is cut to at most room units:
// room, or one fewer where the cut would leave the high half of a
// surrogate pair without its low half. text holds more than room units.
std::size_t UnitsToKeep(const USB_WCHAR* text, std::size_t room);

// Length of a terminated wide text.
std::size_t WideLength(const USB_WCHAR* text);

}  // namespace vorn

#endif  // VORN_TEXT_TEXT_CONVERT_H
