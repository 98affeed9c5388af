// Reading device-reported replies. Every read is bounded by the buffer that
// received the reply, whatever the reply claims.
#ifndef VORN_SCAN_REPLY_H
#define VORN_SCAN_REPLY_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "VornUsbScanX3.h"

namespace vorn {

using WideString = std::basic_string<USB_WCHAR>;

// The wide text at offset, up to its terminator or the end of the buffer.
// *terminated tells whether a terminator was found inside the buffer: a
// text that runs into the end was cut and is only good for showing or
// comparing, not for opening.
inline WideString ReadWideText(const void* buffer, std::size_t bufferSize, std::size_t offset,
                               bool* terminated = nullptr) {
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    WideString text;
    bool found = false;
    for (std::size_t at = offset; at + sizeof(USB_WCHAR) <= bufferSize; at += sizeof(USB_WCHAR)) {
        uint16_t unit;
        std::memcpy(&unit, bytes + at, sizeof unit);
        if (unit == 0) {
            found = true;
            break;
        }
        text += static_cast<USB_WCHAR>(unit);
    }
    if (terminated) *terminated = found;
    return text;
}

inline uint32_t ReadU32(const void* buffer, std::size_t offset) {
    uint32_t value;
    std::memcpy(&value, static_cast<const unsigned char*>(buffer) + offset, sizeof value);
    return value;
}

inline void WriteU32(void* buffer, std::size_t offset, uint32_t value) {
    std::memcpy(static_cast<unsigned char*>(buffer) + offset, &value, sizeof value);
}

}  // namespace vorn

#endif  // VORN_SCAN_REPLY_H
