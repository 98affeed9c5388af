// What a hub's driver answers to the requests that describe a port (the
// newer connection information, descriptors through the port), as an input
// decides: for each request in turn, whether it fails, the count of bytes
// it claims to have returned (any value) and the bytes it wrote. What is
// read must stay inside the buffers and be what the replies hold: IDs only
// from a whole device descriptor, texts no longer than a descriptor holds,
// a speed only of SuperSpeed or SuperSpeedPlus.
//
// Input: one byte (bit 0: the port holds a hub), then per request one byte
// (below 64: it fails), two bytes of the count (little endian), one byte of
// the length N of the reply and N bytes of it, written after the request's
// header. Once the input runs out, every request fails.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scan/port_description.h"
#include "scan/reply.h"

namespace {

using namespace vorn;

[[noreturn]] void Fault(const char* what) {
    std::fprintf(stderr, "port_fuzzer: %s\n", what);
    std::abort();
}

class InputHub : public PortRequests {
public:
    InputHub(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    uint32_t Send(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                  uint32_t* returned) override {
        if (code != kIoctlUsbGetNodeConnectionInformationExV2 && code != kIoctlUsbGetDescriptorFromNodeConnection) {
            Fault("a request that describes no port");
        }
        if (!in || !out || in != out || inSize != outSize) Fault("the request's buffers are not one");
        if (m_at + 4 > m_size || m_data[m_at] < 64) {
            m_at += 1;
            return kErrorGenFailure;
        }
        const uint32_t count = static_cast<uint32_t>(m_data[m_at + 1] | (m_data[m_at + 2] << 8));
        std::size_t length = m_data[m_at + 3];
        m_at += 4;
        if (length > m_size - m_at) length = m_size - m_at;
        const std::size_t header = code == kIoctlUsbGetNodeConnectionInformationExV2 ? 0 : kDescRequestDataOffset;
        if (header + length > outSize) length = outSize - header;
        std::memcpy(static_cast<unsigned char*>(out) + header, m_data + m_at, length);
        m_at += length;
        *returned = count;
        return 0;
    }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    InputHub hub(data, size);
    DeviceDescription description;
    const bool isHub = (data[0] & 1) != 0;
    const bool told = ReadPortDescription(hub, 1, isHub, &description);
    if (description.speedKbps != 0 && description.speedKbps != 5000000 && description.speedKbps != 10000000) {
        Fault("a speed no flag tells");
    }
    if (!isHub && (description.vendorId != -1 || !description.product.empty())) Fault("a device's descriptors read");
    if (description.vendorId > 0xFFFF || description.productId > 0xFFFF) Fault("an ID beyond 16 bits");
    // A string descriptor holds at most 126 units after its two bytes.
    for (const WideString* text : {&description.manufacturer, &description.product, &description.serial}) {
        if (text->size() > 126) Fault("a text longer than a descriptor holds");
        if (text->find(USB_WCHAR(0)) != WideString::npos) Fault("a text with a zero unit");
    }
    if (told != (description.speedKbps != 0 || description.vendorId >= 0)) Fault("told and what was told differ");
    return 0;
}
