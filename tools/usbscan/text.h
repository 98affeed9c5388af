// Texts from the tree and the log made safe for what usbscan writes: valid
// UTF-8 for JSON, and lines a terminal or a shell script cannot be fooled by.
#ifndef VORN_USBSCAN_TEXT_H
#define VORN_USBSCAN_TEXT_H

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

}  // namespace usbscan

#endif  // VORN_USBSCAN_TEXT_H
