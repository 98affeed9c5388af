/*
 * Defines the setup and interface GUIDs declared in platform.h, with a byte-wise equality test for
 * them.
 */
#include <cstring>

#include "scan/platform.h"

namespace vorn {

static_assert(sizeof(USB_WCHAR) == 2, "wide texts are 16-bit on every platform");
// GuidEqual compares raw bytes, so padding would break it: 4 + 2 + 2 + 8 fills all 16.
static_assert(sizeof(USB_GUID) == 16, "a GUID is 16 bytes");

const USB_GUID kGuidDevinterfaceUsbHostController = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};
const USB_GUID kGuidDevinterfaceUsbDevice = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const USB_GUID kGuidClassUsb = {
    0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

bool GuidEqual(const USB_GUID& a, const USB_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace vorn
