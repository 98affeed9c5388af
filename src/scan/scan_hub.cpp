// Discovery below a hub: one node per port, each classified, hubs descended.
#include <cstring>
#include <memory>

#include "device/usb_device_details.h"
#include "manager/usb_device_manager.h"
#include "scan/platform_owners.h"
#include "scan/reply.h"
#include "scan/target_device.h"
#include "text/text_convert.h"

using namespace vorn;

namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The hub's symbolic name becomes part of a path in the device namespace;
// a separator in it would lead the open somewhere else than to a hub.
bool IsPlainDeviceName(const WideString& name) {
    return name.find(USB_WCHAR('\\')) == WideString::npos && name.find(USB_WCHAR('/')) == WideString::npos;
}

std::string OpenableHubPath(const std::string& name) { return kDeviceNamespacePrefix + name; }

void SetCause(CUSBDevice* node, int32_t cause, uint32_t detail = 0) {
    if (CUSBDetailedDevice* details = DetailsOf(node)) details->SetCause(cause, static_cast<int32_t>(detail));
}

// Four hex digits after "VID_" / "PID_" (any letter case) in a hardware ID such as
// "USB\VID_5A17&PID_C003&REV_0100"; -1 when they are not there.
int32_t HexAfter(const std::string& text, const char* tag) {
    std::string upper = text;
    for (char& c : upper) c = AsciiUpper(c);
    std::size_t at = upper.find(tag);
    if (at == std::string::npos || text.size() < at + 8) return -1;
    int32_t value = 0;
    for (std::size_t i = at + 4; i < at + 8; ++i) {
        char c = text[i];
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The IDs of the device on a port, from its hardware ID (or, for a hub,
// its name), which the scan has read anyway. The device descriptor in the
// connection information would tell them too, but a recording keeps only
// what the requests' answers decide, and a replay must show the same.
void SetIds(CUSBDetailedDevice* details, const std::string& hardwareId) {
    int32_t vendor = HexAfter(hardwareId, "VID_");
    int32_t product = HexAfter(hardwareId, "PID_");
    if (vendor < 0 || product < 0) vendor = product = -1;
    details->SetIds(vendor, product);
}

std::string Narrow(const WideString& wide) {
    if (wide.empty()) return std::string();
    GlobalBlock text(WideToAnsi(wide.c_str()));
    return text ? std::string(text.text()) : std::string();
}

// The texts of a description, and where it tells them, the IDs (a hub's,
// whose name may carry none) and the exact link speed.
void TakeDescription(CUSBDetailedDevice* details, const DeviceDescription& description, bool ids) {
    details->SetTexts(Narrow(description.manufacturer), Narrow(description.product), Narrow(description.serial));
    if (ids && description.vendorId >= 0 && description.productId >= 0 && description.vendorId <= 0xFFFF &&
        description.productId <= 0xFFFF) {
        details->SetIds(description.vendorId, description.productId);
    }
    if (description.speedKbps > 0) details->SetLinkSpeed(description.speedKbps);
}

}  // namespace

namespace vorn {
// A hardware ID of the burning-mode device: the 21-character prefix, letter
// case ignored.
bool IsTargetHardwareId(const std::string& hardwareId) {
    if (hardwareId.size() < kTargetHardwareIdPrefixLength) return false;
    for (std::size_t i = 0; i < kTargetHardwareIdPrefixLength; ++i) {
        if (AsciiUpper(hardwareId[i]) != kTargetHardwareIdPrefix[i]) return false;
    }
    return true;
}
}  // namespace vorn

int32_t CUSBDeviceManager::EnumHubPorts(CUSBDevice* hub, const WideString& name) {
    UsbPlatform& platform = *m_pPlatform;

    // Stored before anything can fail: a hub that cannot be opened still
    // goes into the host's map under this path.
    const std::string path = OpenableHubPath(hub->GetName());
    hub->SetDevicePath(path);

    // Opened by the name the platform gave: its narrow form may have lost
    // what tells it from another hub's name (a character outside the code
    // page, best-fit folding), or may hold a trail byte that reads as a
    // separator.
    const WideString widePath = WideDeviceNamespacePrefix() + name;
    Handle opened = kInvalidHandle;
    uint32_t openError = 0;
    if (widePath.size() >= kHubPathBufferSize) {
        // Cut to the buffer it would name a different device.
        openError = kErrorFilenameExcedRange;
    } else if (!IsPlainDeviceName(name)) {
        openError = kErrorInvalidName;
    } else {
        opened = platform.CreateFile(widePath.c_str(), kGenericRead | kGenericWrite,
                                     kFileShareRead | kFileShareWrite, kOpenExisting, 0);
        if (opened == kInvalidHandle) openError = platform.GetLastError();
    }
    if (opened == kInvalidHandle) {
        SetCause(hub, USB_CAUSE_HUB_OPEN_FAILED, openError);
        Log(LOG_ERROR, USB_WTEXT("Open Roothub failed, %d\n"), static_cast<int32_t>(openError));
        return USB_ERR_OPEN_HUB;
    }
    HandleOwner handle(platform, opened);
    // What the platform knows of the hub beside its name: on Linux its IDs
    // and texts, which a Windows hub's name carries in part.
    if (CUSBDetailedDevice* details = DetailsOf(hub)) {
        DeviceDescription description;
        if (platform.DescribeHub(handle.get(), &description)) TakeDescription(details, description, true);
    }

    uint32_t returned = 0;
    ClearScratch();
    if (!platform.DeviceIoControl(handle.get(), kIoctlUsbGetNodeInformation, nullptr, 0, m_Buffer,
                                  sizeof m_Buffer, &returned)) {
        const uint32_t error = platform.GetLastError();
        SetCause(hub, USB_CAUSE_HUB_INFO_UNREADABLE, error);
        Log(LOG_ERROR, USB_WTEXT("Get hub info failed, %d\n"), static_cast<int32_t>(error));
        return USB_ERR_QUERY_FAILED;
    }
    // Taken out before the first port request reuses the buffer.
    const uint32_t portCount = m_Buffer[kNodeInfoNumberOfPortsOffset];

    for (uint32_t i = 0; i < portCount; ++i) {
        std::unique_ptr<CUSBDevice> port(new CUSBDetailedDevice(USB_TYPE_UNCLASSIFIED));
        port->SetParent(hub);
        EnumPort(port.get(), handle.get(), static_cast<int32_t>(i));
        hub->AddChild(port.release());
    }
    return 0;
}

int32_t CUSBDeviceManager::EnumPort(CUSBDevice* port, Handle hubHandle, int32_t index) {
    UsbPlatform& platform = *m_pPlatform;
    const uint32_t connectionIndex = static_cast<uint32_t>(index) + 1;
    uint32_t returned = 0;

    ClearScratch();
    WriteU32(m_Buffer, kConnInfoConnectionIndexOffset, connectionIndex);
    if (!platform.DeviceIoControl(hubHandle, kIoctlUsbGetNodeConnectionInformationEx, m_Buffer,
                                  kConnInfoRequestSize, m_Buffer, kConnInfoRequestSize, &returned)) {
        const uint32_t error = platform.GetLastError();
        SetCause(port, USB_CAUSE_CONNECTION_UNREADABLE, error);
        Log(LOG_ERROR, USB_WTEXT("Unable to get device connection information, %d\n"),
            static_cast<int32_t>(error));
        return USB_ERR_QUERY_FAILED;
    }

    // One "--" per ancestor and a closing ">". Deep ports get the whole
    // prefix, however long.
    WideString prefix;
    int ancestors = 0;
    for (CUSBDevice* node = port->GetParent(); node != nullptr; node = node->GetParent()) {
        prefix += USB_WTEXT("--");
        ++ancestors;
    }
    prefix += USB_WTEXT(">");

    const uint32_t status = ReadU32(m_Buffer, kConnInfoConnectionStatusOffset);
    if (status == kNoDeviceConnected) {
        Log(LOG_INFO, USB_WTEXT("%s[Port%d]NoDeviceConnected\n"), prefix.c_str(), index);
        port->SetType(USB_TYPE_NO_DEVICE);
        return 0;
    }
    if (status != kDeviceConnected) {
        Log(LOG_ERROR, USB_WTEXT("%s[Port%d]Error connect status %d\n"), prefix.c_str(), index,
            static_cast<int32_t>(status));
        SetCause(port, USB_CAUSE_CONNECTION_STATUS, status);
        port->SetType(USB_TYPE_ERROR);
        return 0;
    }

    CUSBDetailedDevice* details = DetailsOf(port);
    // A reply cut before the Speed byte leaves what was in the buffer there.
    if (details && returned > kConnInfoSpeedOffset) {
        details->SetLinkSpeed(SpeedCodeKbps(m_Buffer[kConnInfoSpeedOffset]));
    }
    // What the hub tells of the port beyond that: a SuperSpeed link the
    // Speed code calls high speed, and a hub's IDs and texts (on Windows
    // from its descriptors; DescribeHub may tell them again, or more).
    bool idsTold = false;
    if (details) {
        const bool isHub = m_Buffer[kConnInfoDeviceIsHubOffset] != 0;
        DeviceDescription portDescription;
        if (platform.DescribePort(hubHandle, connectionIndex, isHub, &portDescription)) {
            TakeDescription(details, portDescription, isHub);
            idsTold = isHub && portDescription.vendorId >= 0 && portDescription.productId >= 0;
        }
    }

    alignas(4) unsigned char own[kPortBufferSize];
    std::memset(own, 0, sizeof own);
    WriteU32(own, kConnInfoConnectionIndexOffset, connectionIndex);
    bool keyRead = platform.DeviceIoControl(hubHandle, kIoctlUsbGetNodeConnectionDriverkeyName, own,
                                            sizeof own, own, sizeof own, &returned);
    uint32_t keyError = keyRead ? 0 : platform.GetLastError();
    bool keyTerminated = false;
    std::size_t keyUnits = 0;
    if (keyRead) {
        keyUnits = WideTextUnits(own, sizeof own, kConnNameOffset, &keyTerminated);
        // A key cut by the end of the buffer is the start of some other
        // device's key as much as of this one's: matched, it would give this
        // port another device's path, and a host would burn that device.
        if (!keyTerminated) keyError = kErrorInsufficientBuffer;
    }
    if (!keyRead || !keyTerminated) {
        port->SetType(USB_TYPE_ERROR);
        SetCause(port, USB_CAUSE_DRIVER_KEY_UNREADABLE, keyError);
        Log(LOG_ERROR, USB_WTEXT("%s[Port%d]Unable to get driver key, %d\n"), prefix.c_str(), index,
            static_cast<int32_t>(keyError));
        return 0;
    }

    if (m_Buffer[kConnInfoDeviceIsHubOffset] != 0) {
        std::memset(own, 0, sizeof own);
        WriteU32(own, kConnInfoConnectionIndexOffset, connectionIndex);
        bool read = platform.DeviceIoControl(hubHandle, kIoctlUsbGetNodeConnectionName, own,
                                             sizeof own, own, sizeof own, &returned);
        bool terminated = false;
        WideString nodeName;
        if (read) nodeName = ReadWideText(own, sizeof own, kConnNameOffset, &terminated);
        // A name cut by the end of the buffer would open another device.
        if (!read || !terminated) {
            Log(LOG_ERROR, USB_WTEXT("%s[Port%d]Unable to get hub symbolic link name\n"),
                prefix.c_str(), index);
            SetCause(port, USB_CAUSE_HUB_NAME_UNREADABLE);
            port->SetType(USB_TYPE_ERROR);
            return 0;
        }
        Log(LOG_INFO, USB_WTEXT("%s[Port%d]%s\n"), prefix.c_str(), index, nodeName.c_str());
        GlobalBlock name(WideToAnsi(nodeName.c_str()));
        if (name) {
            port->SetName(name.text());
            // A Windows hub's name carries its IDs: "USB#VID_05E3&PID_0610#...",
            // which its descriptor, where the hub gave it, tells as well.
            if (details && !idsTold) SetIds(details, port->GetName());
            // Ancestors of a root hub's port: root hub, host controller, root.
            if (ancestors - 2 > kMaxHubDepth) {
                port->SetDevicePath(OpenableHubPath(port->GetName()));
                SetCause(port, USB_CAUSE_HUB_NOT_SCANNED);
                Log(LOG_ERROR, USB_WTEXT("%s[Port%d]Hub nested too deep, not scanned\n"),
                    prefix.c_str(), index);
            } else if (m_nHubDescents >= kMaxHubsPerController) {
                port->SetDevicePath(OpenableHubPath(port->GetName()));
                SetCause(port, USB_CAUSE_HUB_NOT_SCANNED);
                Log(LOG_ERROR, USB_WTEXT("%s[Port%d]Too many hubs below one controller, not scanned\n"),
                    prefix.c_str(), index);
            } else {
                ++m_nHubDescents;
                EnumHubPorts(port, nodeName);
            }
        }
        port->SetType(USB_TYPE_HUB);
        return 0;
    }

    GlobalBlock driverKey(WideUnitsToAnsi(own + kConnNameOffset, keyUnits));
    if (!driverKey) {
        SetCause(port, USB_CAUSE_DRIVER_KEY_UNCONVERTIBLE);
        return 0;
    }

    std::string hardwareId;
    std::string devicePath;
    WideString wideDevicePath;
    USB_GUID classGuid;
    std::memset(&classGuid, 0, sizeof classGuid);
    DeviceDescription description;
    bool matched = false;
    const WideString wideKey = ReadWideText(own, sizeof own, kConnNameOffset);
    const int32_t found = FindDeviceByDriverKey(wideKey, hardwareId, devicePath, classGuid, &wideDevicePath,
                                                details ? &description : nullptr, &matched);
    if (details) {
        details->SetHardwareId(hardwareId);
        SetIds(details, hardwareId);
        TakeDescription(details, description, false);
        if (found != 0) {
            details->SetCause(USB_CAUSE_DEVICE_LIST_UNAVAILABLE);
        } else if (!matched) {
            details->SetCause(USB_CAUSE_DEVICE_NOT_FOUND);
        }
    }

    if (found != 0) {
        port->SetDeviceInfo(hardwareId, devicePath, classGuid);
        port->SetType(USB_TYPE_OTHER_DEVICE);
        Log(LOG_INFO, USB_WTEXT("%s[Port%d]Other device\n"), prefix.c_str(), index);
    } else if (!IsTargetHardwareId(hardwareId)) {
        port->SetType(USB_TYPE_OTHER_DEVICE);
        Log(LOG_INFO, USB_WTEXT("%s[Port%d]Other device\n"), prefix.c_str(), index);
    } else if (m_Buffer[kConnInfoCurrentConfigurationValueOffset] != 0) {
        port->SetType(USB_TYPE_BURN_DEVICE);
        port->SetDeviceInfo(hardwareId, devicePath, classGuid);
        // As the platform gave it, in the port's own buffer as far as it
        // goes (255 units and the terminator), never half a surrogate pair.
        const std::size_t room = kPortBufferSize / sizeof(USB_WCHAR) - 1;
        if (wideDevicePath.size() > room) wideDevicePath.resize(vorn::UnitsToKeep(wideDevicePath.data(), room));
        Log(LOG_INFO, USB_WTEXT("%s[Port%d]%s\n"), prefix.c_str(), index, wideDevicePath.c_str());
    } else {
        port->SetType(USB_TYPE_ERROR);
        SetCause(port, USB_CAUSE_NOT_CONFIGURED);
        Log(LOG_INFO, USB_WTEXT("%s[Port%d]Error burning device configuration value\n"),
            prefix.c_str(), index);
    }
    return 0;
}
