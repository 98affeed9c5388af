// Reading device-reported replies. Every read is bounded by the buffer that
// received the reply, whatever the reply claims.
#ifndef VORN_SCAN_REPLY_H
#define VORN_SCAN_REPLY_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "VornUsbScanX3.h"
#include "scan/platform.h"

namespace vorn {

using WideString = std::basic_string<USB_WCHAR>;

// The number of 16-bit units of the wide text at offset, up to its
// terminator or the end of the buffer. *terminated tells whether a
// terminator was found inside the buffer: a text that runs into the end was
// cut and is only good for showing or comparing, not for opening.
inline std::size_t WideTextUnits(const void* buffer, std::size_t bufferSize, std::size_t offset,
                                 bool* terminated = nullptr) {
    const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
    std::size_t units = 0;
    bool found = false;
    std::size_t at = offset;
    // Four units at a time while none of them is zero (a lane that is zero
    // borrows into its top bit, which no other lane can set here).
    constexpr uint64_t kLow = 0x0001000100010001u;
    constexpr uint64_t kHigh = 0x8000800080008000u;
    while (at + sizeof(uint64_t) <= bufferSize) {
        uint64_t four;
        std::memcpy(&four, bytes + at, sizeof four);
        if (((four - kLow) & ~four & kHigh) != 0) break;
        at += sizeof four;
        units += 4;
    }
    for (; at + sizeof(USB_WCHAR) <= bufferSize; at += sizeof(USB_WCHAR)) {
        // Both bytes zero, whatever the byte order.
        if ((bytes[at] | bytes[at + 1]) == 0) {
            found = true;
            break;
        }
        ++units;
    }
    if (terminated) *terminated = found;
    return units;
}

// The wide text at offset, as WideTextUnits bounds it, copied out in one
// piece.
inline WideString ReadWideText(const void* buffer, std::size_t bufferSize, std::size_t offset,
                               bool* terminated = nullptr) {
    const std::size_t units = WideTextUnits(buffer, bufferSize, offset, terminated);
    WideString text(units, USB_WCHAR(0));
    if (units != 0) std::memcpy(&text[0], static_cast<const unsigned char*>(buffer) + offset, units * sizeof(USB_WCHAR));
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

inline void WriteU16(void* buffer, std::size_t offset, uint16_t value) {
    std::memcpy(static_cast<unsigned char*>(buffer) + offset, &value, sizeof value);
}

// Writers for the backends that answer the hub driver's requests
// themselves, so that every one of them lays out a reply the same way.

// Writes ActualLength and as much of the terminated name as fits, the way
// the hub driver does: a name longer than the buffer arrives cut and
// without its terminator. Returns the bytes written.
inline uint32_t WriteWideName(void* out, uint32_t outSize, std::size_t lengthOffset, std::size_t nameOffset,
                              const WideString& name) {
    unsigned char* bytes = static_cast<unsigned char*>(out);
    const std::size_t units = name.size() + 1;  // with the terminator
    WriteU32(bytes, lengthOffset, static_cast<uint32_t>(nameOffset + units * sizeof(USB_WCHAR)));
    const std::size_t room = outSize > nameOffset ? outSize - nameOffset : 0;
    const std::size_t copy = std::min(room / sizeof(USB_WCHAR), units);
    for (std::size_t i = 0; i < copy; ++i) {
        const uint16_t unit = i < name.size() ? static_cast<uint16_t>(name[i]) : 0;
        std::memcpy(bytes + nameOffset + i * sizeof unit, &unit, sizeof unit);
    }
    return static_cast<uint32_t>(nameOffset + copy * sizeof(USB_WCHAR));
}

// USB_NODE_INFORMATION of a hub with portCount ports, into a buffer of at
// least kNodeInfoSize bytes. Returns the bytes written.
inline uint32_t WriteHubNodeInformation(void* out, uint32_t portCount) {
    unsigned char* bytes = static_cast<unsigned char*>(out);
    std::memset(bytes, 0, kNodeInfoSize);
    WriteU32(bytes, 0, 0);  // NodeType: UsbHub
    bytes[4] = 9;           // bDescriptorLength
    bytes[5] = 0x29;        // bDescriptorType: hub
    bytes[kNodeInfoNumberOfPortsOffset] = static_cast<unsigned char>(portCount);
    return static_cast<uint32_t>(kNodeInfoSize);
}

// The device-namespace prefix of hub paths, as a wide text.
inline const WideString& WideDeviceNamespacePrefix() {
    static const WideString prefix(kDeviceNamespacePrefix, kDeviceNamespacePrefix + sizeof kDeviceNamespacePrefix - 1);
    return prefix;
}

}  // namespace vorn

#endif  // VORN_SCAN_REPLY_H
