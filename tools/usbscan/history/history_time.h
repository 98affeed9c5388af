// Times as the history keeps them and its reports take them: UTC, the way
// the watch's lines write it. Apart from the file, so that the command
// line reads them in a build without SQLite too.
#ifndef VORN_USBSCAN_HISTORY_TIME_H
#define VORN_USBSCAN_HISTORY_TIME_H

#include <cstdint>
#include <string>

namespace usbscan {

// "2027-01-02T10:02:03.456Z" (and shorter forms: "2027-01-02", "2027-01-02
// 10:02", seconds and milliseconds optional, "Z" optional; always UTC) as
// milliseconds since 1970; false for any other text.
bool ParseUtcTime(const std::string& text, int64_t* ms);
// The same milliseconds as the watch writes them.
std::string UtcTimeText(int64_t ms);

}  // namespace usbscan

#endif  // VORN_USBSCAN_HISTORY_TIME_H
