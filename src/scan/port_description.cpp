#include "scan/port_description.h"

#include <cstring>

#include "scan/reply.h"

namespace vorn {
namespace {

constexpr uint8_t kDeviceDescriptorType = 1;
constexpr uint8_t kStringDescriptorType = 3;
constexpr std::size_t kDeviceDescriptorSize = 18;
// A descriptor's bLength is one byte: no descriptor is longer.
constexpr std::size_t kMostDescriptorBytes = 255;

uint16_t ReadU16(const unsigned char* bytes) { return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8)); }

// One descriptor of the device on the port into `data`; its size as the
// reply and its own bLength both allow, 0 when the request failed or the
// reply is not a descriptor of that type.
std::size_t ReadDescriptor(PortRequests& hub, uint32_t connectionIndex, uint8_t type, uint8_t index,
                           uint16_t language, unsigned char (&data)[kMostDescriptorBytes]) {
    unsigned char request[kDescRequestDataOffset + kMostDescriptorBytes];
    std::memset(request, 0, sizeof request);
    WriteU32(request, kConnInfoConnectionIndexOffset, connectionIndex);
    request[4] = 0x80;  // bmRequest: device to host, standard, device
    request[5] = 6;     // bRequest: GET_DESCRIPTOR
    WriteU16(request, kDescRequestValueOffset, static_cast<uint16_t>((type << 8) | index));
    WriteU16(request, kDescRequestIndexOffset, language);
    WriteU16(request, kDescRequestLengthOffset, static_cast<uint16_t>(kMostDescriptorBytes));
    uint32_t returned = 0;
    if (hub.Send(kIoctlUsbGetDescriptorFromNodeConnection, request, sizeof request, request, sizeof request,
                 &returned) != 0) {
        return 0;
    }
    if (returned > sizeof request) returned = sizeof request;
    if (returned < kDescRequestDataOffset + 2) return 0;
    std::size_t size = returned - kDescRequestDataOffset;
    const unsigned char* descriptor = request + kDescRequestDataOffset;
    if (descriptor[1] != type || descriptor[0] < 2) return 0;
    if (descriptor[0] < size) size = descriptor[0];
    std::memcpy(data, descriptor, size);
    return size;
}

// A string descriptor's text: UTF-16LE after the two header bytes, up to
// the first zero unit (a text goes on as a C string).
WideString StringOf(const unsigned char* data, std::size_t size) {
    WideString text;
    for (std::size_t at = 2; at + 1 < size; at += 2) {
        const uint16_t unit = ReadU16(data + at);
        if (unit == 0) break;
        text.push_back(static_cast<USB_WCHAR>(unit));
    }
    return text;
}

}  // namespace

bool ReadPortDescription(PortRequests& hub, uint32_t connectionIndex, bool isHub, DeviceDescription* description) {
    if (!description) return false;
    bool told = false;

    unsigned char record[kConnInfoV2Size];
    std::memset(record, 0, sizeof record);
    WriteU32(record, kConnInfoConnectionIndexOffset, connectionIndex);
    WriteU32(record, kConnInfoV2LengthOffset, static_cast<uint32_t>(sizeof record));
    // Windows 8's hub driver refuses the request unless USB 3 is among them.
    WriteU32(record, kConnInfoV2ProtocolsOffset, kUsbProtocol110 | kUsbProtocol200 | kUsbProtocol300);
    uint32_t returned = 0;
    if (hub.Send(kIoctlUsbGetNodeConnectionInformationExV2, record, sizeof record, record, sizeof record,
                 &returned) == 0 &&
        returned >= kConnInfoV2FlagsOffset + 4) {
        const uint32_t flags = ReadU32(record, kConnInfoV2FlagsOffset);
        // SuperSpeedPlus is 10 or 20 Gbit/s; the flags do not tell which.
        if (flags & kV2OperatingAtSuperSpeedPlus) {
            description->speedKbps = 10000000;
            told = true;
        } else if (flags & kV2OperatingAtSuperSpeed) {
            description->speedKbps = 5000000;
            told = true;
        }
    }
    if (!isHub) return told;

    unsigned char data[kMostDescriptorBytes];
    if (ReadDescriptor(hub, connectionIndex, kDeviceDescriptorType, 0, 0, data) < kDeviceDescriptorSize) return told;
    description->vendorId = ReadU16(data + 8);
    description->productId = ReadU16(data + 10);
    const uint8_t indices[3] = {data[14], data[15], data[16]};
    WideString* texts[3] = {&description->manufacturer, &description->product, &description->serial};
    if (indices[0] || indices[1] || indices[2]) {
        // String 0 lists the languages; the first one is asked for.
        uint16_t language = kDefaultLanguageId;
        unsigned char languages[kMostDescriptorBytes];
        if (ReadDescriptor(hub, connectionIndex, kStringDescriptorType, 0, 0, languages) >= 4) {
            language = ReadU16(languages + 2);
        }
        for (int i = 0; i < 3; ++i) {
            if (indices[i] == 0) continue;
            const std::size_t size = ReadDescriptor(hub, connectionIndex, kStringDescriptorType, indices[i], language, data);
            if (size != 0) *texts[i] = StringOf(data, size);
        }
    }
    return true;
}

}  // namespace vorn
