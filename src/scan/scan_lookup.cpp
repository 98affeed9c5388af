// Resolves the driver key a hub reports for a port into the device's
// hardware ID, its USB device interface path and its setup class.
#include <algorithm>
#include <cstring>

#include "manager/usb_device_manager.h"
#include "scan/platform_owners.h"
#include "scan/reply.h"
#include "text/text_convert.h"

using namespace vorn;

namespace {
constexpr std::size_t kPropertyBufferSize = 513;
constexpr std::size_t kPropertyUnits = kPropertyBufferSize / sizeof(USB_WCHAR);

// Whether the property in the buffer is the key, unit for unit: the key's
// units, then a terminator or the buffer's end. The key has no zero unit
// (the caller checks), so its units matching means the property's text is
// at least as long. Its last unit is looked at first: every driver key
// starts with its class's GUID, and two keys differ at their end.
bool PropertyIsKey(const unsigned char* buffer, const WideString& key) {
    const std::size_t n = key.size();
    if (n != 0) {
        USB_WCHAR last;
        std::memcpy(&last, buffer + (n - 1) * sizeof(USB_WCHAR), sizeof last);
        if (last != key[n - 1] || std::memcmp(buffer, key.data(), n * sizeof(USB_WCHAR)) != 0) return false;
    }
    if (n == kPropertyUnits) return true;
    USB_WCHAR next;
    std::memcpy(&next, buffer + n * sizeof(USB_WCHAR), sizeof next);
    return next == 0;
}
}  // namespace

int32_t CUSBDeviceManager::FindDeviceByDriverKey(const WideString& driverKey, std::string& hardwareId,
                                                 std::string& devicePath, USB_GUID& classGuid,
                                                 WideString* wideDevicePath, DeviceDescription* description,
                                                 bool* found) {
    UsbPlatform& platform = *m_pPlatform;
    DevInfoListOwner list(platform,
                          platform.GetClassDevs(kGuidDevinterfaceUsbDevice, kDigcfPresent | kDigcfDeviceInterface));
    if (list.get() == kInvalidDevInfo) {
        Log(LOG_ERROR, USB_WTEXT("Can not find  USB connect device\n"));
        return USB_ERR_QUERY_FAILED;
    }

    // A key longer than the buffer's text, or holding a terminator, matches
    // no property; every device is still asked, as always.
    const bool matchable = driverKey.size() <= kPropertyUnits && driverKey.find(USB_WCHAR(0)) == WideString::npos;
    // Zeroed whole once; before every request, the part the comparison
    // reads (the key's units and the one after them) is zeroed again, so
    // nothing an earlier device's answer left there can make a match. The
    // rest is never read.
    alignas(4) unsigned char driverBuffer[kPropertyBufferSize];
    std::memset(driverBuffer, 0, sizeof driverBuffer);
    const std::size_t compared =
        matchable ? std::min(sizeof driverBuffer, (driverKey.size() + 1) * sizeof(USB_WCHAR)) : 0;
    SpDevinfoData devInfo;
    for (uint32_t index = 0;; ++index) {
        std::memset(&devInfo, 0, sizeof devInfo);
        devInfo.cbSize = kSpDevinfoDataSize;
        if (!platform.EnumDeviceInfo(list.get(), index, &devInfo)) return 0;
        std::memset(driverBuffer, 0, compared);
        if (!platform.GetDeviceRegistryProperty(list.get(), &devInfo, kSpdrpDriver, nullptr,
                                                driverBuffer, sizeof driverBuffer, nullptr)) {
            continue;
        }
        // Unit for unit, as the platform gave both: driver keys differ in
        // letter case only between different devices, and two keys that
        // differ may have one narrow form. Asked of every device before the
        // match, so about n * n / 2 times a scan: compared where it lies,
        // without measuring the property first.
        if (matchable && PropertyIsKey(driverBuffer, driverKey)) break;
    }
    if (found) *found = true;
    if (description) platform.DescribeDevice(list.get(), &devInfo, description);

    alignas(4) unsigned char hardwareIdBuffer[kPropertyBufferSize];
    std::memset(hardwareIdBuffer, 0, sizeof hardwareIdBuffer);
    if (!platform.GetDeviceRegistryProperty(list.get(), &devInfo, kSpdrpHardwareId, nullptr,
                                            hardwareIdBuffer, sizeof hardwareIdBuffer, nullptr)) {
        Log(LOG_ERROR, USB_WTEXT("SetupDiGetDeviceRegistryProperty, can not device describe\n"));
        return 0;
    }
    {
        // The property is a list of texts; the first one ends at the first
        // terminator, or at the end of the buffer when it has none.
        const std::size_t units = WideTextUnits(hardwareIdBuffer, sizeof hardwareIdBuffer, 0);
        GlobalBlock converted(WideUnitsToAnsi(hardwareIdBuffer, units));
        hardwareId = converted ? converted.text() : "";
    }

    SpDeviceInterfaceData interfaceData;
    std::memset(&interfaceData, 0, sizeof interfaceData);
    interfaceData.cbSize = kSpDeviceInterfaceDataSize;
    if (!platform.EnumDeviceInterfaces(list.get(), &devInfo, kGuidDevinterfaceUsbDevice, 0, &interfaceData)) {
        return 0;
    }

    uint32_t detailSize = 0;
    platform.GetDeviceInterfaceDetail(list.get(), &interfaceData, nullptr, 0, &detailSize, nullptr);
    // Below the detail record's fixed part there is no room for cbSize and
    // a path: the device went away, or the answer is broken.
    if (detailSize < kDetailCbSize) return 0;

    GlobalBlock block(GlobalAllocZeroed(detailSize));
    if (!block) return 0;
    WriteU32(block.get(), 0, kDetailCbSize);
    if (platform.GetDeviceInterfaceDetail(list.get(), &interfaceData, block.get(), detailSize, nullptr,
                                          nullptr)) {
        bool terminated = false;
        const std::size_t units = WideTextUnits(block.get(), detailSize, kDetailDevicePathOffset, &terminated);
        // The host opens this path to burn the device; a path cut by the end
        // of the block would name another one, so it counts as unread.
        if (terminated) {
            GlobalBlock converted(
                WideUnitsToAnsi(static_cast<const unsigned char*>(block.get()) + kDetailDevicePathOffset, units));
            devicePath = converted ? converted.text() : "";
            classGuid = devInfo.ClassGuid;
            if (wideDevicePath) *wideDevicePath = ReadWideText(block.get(), detailSize, kDetailDevicePathOffset);
        }
    }
    return 0;
}
