// Texts from the tree and the log made safe for what usbscan writes: valid
// UTF-8 for JSON, and lines a terminal or a shell script cannot be fooled by.
#ifndef VORN_USBSCAN_TEXT_H
#define VORN_USBSCAN_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace usbscan {

// A node text (the system's narrow code page: the ANSI code page on
// Windows, UTF-8 elsewhere) as UTF-8. Bytes that do not form a character
// become U+FFFD; an embedded zero byte stays U+0000.
std::string NarrowToUtf8(const std::string& narrow);

// A text meant to be UTF-8 (the log's lines) with every malformed
// sequence replaced by U+FFFD.
std::string CleanUtf8(const std::string& text);

// Valid UTF-8 with every control character (C0, DEL and C1) written as
// \xNN, so a device's name can neither move the cursor nor split a line or
// a tab-separated field. Backslashes stay as they are: device paths are
// full of them.
std::string EscapeControls(const std::string& utf8);

// The columns a text takes on a terminal: one per character. Texts come
// here valid UTF-8 with their control characters escaped.
std::size_t Columns(const std::string& utf8);

// "046D": a USB ID as four upper-case hex digits (its low 16 bits).
std::string Hex4(int32_t value);

// text ends with end ("burn-arrived" with "-arrived").
bool EndsWith(const std::string& text, const std::string& end);

// "1 hub", "3 hubs".
std::string Plural(long n, const char* one, const char* many);

// The colour sequences of a terminal, one set for every view.
namespace colour {
constexpr const char* kReset = "\x1b[0m";
constexpr const char* kBold = "\x1b[1m";
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kYellow = "\x1b[33m";
constexpr const char* kBoldGreen = "\x1b[1;32m";
}  // namespace colour

}  // namespace usbscan

#endif  // VORN_USBSCAN_TEXT_H
