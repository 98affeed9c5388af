// SetupAPI and the USB driver requests, straight through. The scan's own
// records (scan/platform.h) are the Windows records byte for byte; the
// assertions below hold them to the system's headers, so a layout that
// drifts stops the build instead of misreading a reply.
#include "scan/backends/windows_platform.h"

#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>
#include <cfgmgr32.h>
#include <devpropdef.h>
// The USB headers have a USB_DEVICE_TYPE of their own (the bus speed of a
// device), unrelated to the node type of the public header.
#define USB_DEVICE_TYPE VORN_SYSTEM_USB_DEVICE_TYPE
#include <usbioctl.h>
#undef USB_DEVICE_TYPE
// The platform operation keeps its plain name; the macro would make it the
// narrow CreateFileA.
#undef CreateFile

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "scan/port_description.h"
#include "scan/reply.h"

namespace vorn {
namespace {

static_assert(sizeof(USB_WCHAR) == sizeof(WCHAR), "wide texts are WCHAR");
static_assert(sizeof(DevInfoList) == sizeof(HDEVINFO) && sizeof(Handle) == sizeof(HANDLE),
              "lists and handles pass through unchanged");

// SetupDiGetClassDevsW and CreateFileW arguments.
static_assert(kDigcfPresent == DIGCF_PRESENT && kDigcfDeviceInterface == DIGCF_DEVICEINTERFACE, "");
static_assert(kSpdrpDeviceDesc == SPDRP_DEVICEDESC && kSpdrpHardwareId == SPDRP_HARDWAREID &&
                  kSpdrpDriver == SPDRP_DRIVER, "");
static_assert(kRegSz == REG_SZ && kRegMultiSz == REG_MULTI_SZ, "");
static_assert(kGenericRead == GENERIC_READ && kGenericWrite == GENERIC_WRITE, "");
static_assert(kFileShareRead == FILE_SHARE_READ && kFileShareWrite == FILE_SHARE_WRITE, "");
static_assert(kOpenExisting == OPEN_EXISTING, "");

// Request codes.
static_assert(kIoctlUsbGetRootHubName == IOCTL_USB_GET_ROOT_HUB_NAME, "");
static_assert(kIoctlUsbGetNodeInformation == IOCTL_USB_GET_NODE_INFORMATION, "");
static_assert(kIoctlUsbGetNodeConnectionInformationEx == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, "");
static_assert(kIoctlUsbGetNodeConnectionDriverkeyName == IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, "");
static_assert(kIoctlUsbGetNodeConnectionName == IOCTL_USB_GET_NODE_CONNECTION_NAME, "");
static_assert(kIoctlUsbGetDescriptorFromNodeConnection == IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION, "");
static_assert(offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wValue) == kDescRequestValueOffset &&
                  offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wIndex) == kDescRequestIndexOffset &&
                  offsetof(USB_DESCRIPTOR_REQUEST, SetupPacket.wLength) == kDescRequestLengthOffset &&
                  offsetof(USB_DESCRIPTOR_REQUEST, Data) == kDescRequestDataOffset, "");
#ifdef IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2
static_assert(kIoctlUsbGetNodeConnectionInformationExV2 == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2, "");
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX_V2, Length) == kConnInfoV2LengthOffset &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION_EX_V2, SupportedUsbProtocols) ==
                      kConnInfoV2ProtocolsOffset &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION_EX_V2, Flags) == kConnInfoV2FlagsOffset &&
                  sizeof(USB_NODE_CONNECTION_INFORMATION_EX_V2) == kConnInfoV2Size, "");
#endif

// Error codes the scan and the other platforms use.
static_assert(kErrorFileNotFound == ERROR_FILE_NOT_FOUND && kErrorInvalidHandle == ERROR_INVALID_HANDLE &&
                  kErrorInvalidData == ERROR_INVALID_DATA && kErrorGenFailure == ERROR_GEN_FAILURE &&
                  kErrorInvalidParameter == ERROR_INVALID_PARAMETER &&
                  kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER &&
                  kErrorFilenameExcedRange == ERROR_FILENAME_EXCED_RANGE &&
                  kErrorNoMoreItems == ERROR_NO_MORE_ITEMS && kErrorNotFound == ERROR_NOT_FOUND &&
                  kErrorInvalidUserBuffer == ERROR_INVALID_USER_BUFFER &&
                  kErrorNoSuchDevice == static_cast<uint32_t>(ERROR_NO_SUCH_DEVINST),
              "");

// SetupAPI records.
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == kSpDeviceInterfaceDataSize &&
                  sizeof(SpDeviceInterfaceData) == kSpDeviceInterfaceDataSize, "");
static_assert(offsetof(SP_DEVICE_INTERFACE_DATA, InterfaceClassGuid) ==
                  offsetof(SpDeviceInterfaceData, InterfaceClassGuid) &&
                  offsetof(SP_DEVICE_INTERFACE_DATA, Flags) == offsetof(SpDeviceInterfaceData, Flags) &&
                  offsetof(SP_DEVICE_INTERFACE_DATA, Reserved) == offsetof(SpDeviceInterfaceData, Reserved),
              "");
static_assert(sizeof(SP_DEVINFO_DATA) == kSpDevinfoDataSize && sizeof(SpDevinfoData) == kSpDevinfoDataSize, "");
static_assert(offsetof(SP_DEVINFO_DATA, ClassGuid) == offsetof(SpDevinfoData, ClassGuid) &&
                  offsetof(SP_DEVINFO_DATA, DevInst) == offsetof(SpDevinfoData, DevInst) &&
                  offsetof(SP_DEVINFO_DATA, Reserved) == offsetof(SpDevinfoData, Reserved),
              "");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == kDetailCbSize, "");
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == kDetailDevicePathOffset, "");

// Hub and host-controller records.
static_assert(offsetof(USB_ROOT_HUB_NAME, RootHubName) == kRootHubNameOffset, "");
static_assert(offsetof(USB_NODE_INFORMATION, u.HubInformation.HubDescriptor.bNumberOfPorts) ==
                  kNodeInfoNumberOfPortsOffset, "");
static_assert(sizeof(USB_NODE_INFORMATION) == kNodeInfoSize, "");
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionIndex) == kConnInfoConnectionIndexOffset &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceDescriptor) ==
                      kConnInfoDeviceDescriptorOffset &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION_EX, CurrentConfigurationValue) ==
                      kConnInfoCurrentConfigurationValueOffset &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION_EX, Speed) == kConnInfoSpeedOffset &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceIsHub) == kConnInfoDeviceIsHubOffset &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceAddress) == kConnInfoDeviceAddressOffset &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION_EX, NumberOfOpenPipes) ==
                      kConnInfoNumberOfOpenPipesOffset &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus) ==
                      kConnInfoConnectionStatusOffset &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION_EX, PipeList) == kConnInfoFixedSize,
              "");
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION_EX) == kConnInfoFixedSize, "");
static_assert(sizeof(USB_CONNECTION_STATUS) == 4 && NoDeviceConnected == kNoDeviceConnected &&
                  DeviceConnected == kDeviceConnected, "");
static_assert(sizeof(USB_PIPE_INFO) == kPipeInfoSize, "");
static_assert(offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, ActualLength) == kConnNameActualLengthOffset &&
                  offsetof(USB_NODE_CONNECTION_DRIVERKEY_NAME, DriverKeyName) == kConnNameOffset, "");
static_assert(offsetof(USB_NODE_CONNECTION_NAME, ActualLength) == kConnNameActualLengthOffset &&
                  offsetof(USB_NODE_CONNECTION_NAME, NodeName) == kConnNameOffset, "");

HDEVINFO ToDevInfo(DevInfoList list) { return reinterpret_cast<HDEVINFO>(list); }
HANDLE ToHandle(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

// The scan's records and the system's have one layout (asserted above);
// they are copied rather than cast, so neither is read through the other's
// type.
SP_DEVINFO_DATA ToSystem(const SpDevinfoData& data) {
    SP_DEVINFO_DATA out;
    std::memcpy(&out, &data, sizeof out);
    return out;
}
void FromSystem(const SP_DEVINFO_DATA& data, SpDevinfoData* out) { std::memcpy(out, &data, sizeof *out); }

SP_DEVICE_INTERFACE_DATA ToSystem(const SpDeviceInterfaceData& data) {
    SP_DEVICE_INTERFACE_DATA out;
    std::memcpy(&out, &data, sizeof out);
    return out;
}
void FromSystem(const SP_DEVICE_INTERFACE_DATA& data, SpDeviceInterfaceData* out) {
    std::memcpy(out, &data, sizeof *out);
}

GUID ToSystem(const USB_GUID& guid) {
    GUID out;
    std::memcpy(&out, &guid, sizeof out);
    return out;
}

}  // namespace

bool WindowsPlatform::Result(bool ok) {
    if (!ok) m_lastError = static_cast<uint32_t>(::GetLastError());
    return ok;
}

DevInfoList WindowsPlatform::GetClassDevs(const USB_GUID& classGuid, uint32_t flags) {
    GUID guid = ToSystem(classGuid);
    HDEVINFO list = ::SetupDiGetClassDevsW(&guid, nullptr, nullptr, flags);
    Result(list != INVALID_HANDLE_VALUE);
    return reinterpret_cast<DevInfoList>(list);
}

bool WindowsPlatform::EnumDeviceInterfaces(DevInfoList list, const SpDevinfoData* devInfo,
                                           const USB_GUID& interfaceClassGuid, uint32_t index,
                                           SpDeviceInterfaceData* interfaceData) {
    SP_DEVINFO_DATA device;
    if (devInfo) device = ToSystem(*devInfo);
    SP_DEVICE_INTERFACE_DATA data = ToSystem(*interfaceData);
    GUID guid = ToSystem(interfaceClassGuid);
    bool ok = ::SetupDiEnumDeviceInterfaces(ToDevInfo(list), devInfo ? &device : nullptr, &guid, index, &data);
    FromSystem(data, interfaceData);
    return Result(ok);
}

bool WindowsPlatform::EnumDeviceInfo(DevInfoList list, uint32_t index, SpDevinfoData* devInfo) {
    SP_DEVINFO_DATA data = ToSystem(*devInfo);
    bool ok = ::SetupDiEnumDeviceInfo(ToDevInfo(list), index, &data);
    FromSystem(data, devInfo);
    return Result(ok);
}

bool WindowsPlatform::GetDeviceInterfaceDetail(DevInfoList list, const SpDeviceInterfaceData* interfaceData,
                                               void* detail, uint32_t detailSize, uint32_t* requiredSize,
                                               SpDevinfoData* devInfo) {
    SP_DEVICE_INTERFACE_DATA data = ToSystem(*interfaceData);
    SP_DEVINFO_DATA device;
    if (devInfo) device = ToSystem(*devInfo);
    DWORD required = 0;
    // The caller's block starts with cbSize already set; the system writes
    // the path after it and never more than detailSize bytes.
    bool ok = ::SetupDiGetDeviceInterfaceDetailW(ToDevInfo(list), &data,
                                                 static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(detail),
                                                 detailSize, &required, devInfo ? &device : nullptr);
    Result(ok);
    if (requiredSize) *requiredSize = static_cast<uint32_t>(required);
    if (devInfo) FromSystem(device, devInfo);
    return ok;
}

bool WindowsPlatform::GetDeviceRegistryProperty(DevInfoList list, const SpDevinfoData* devInfo, uint32_t property,
                                                uint32_t* regType, void* buffer, uint32_t bufferSize,
                                                uint32_t* requiredSize) {
    SP_DEVINFO_DATA device = ToSystem(*devInfo);
    DWORD type = 0;
    DWORD required = 0;
    bool ok = ::SetupDiGetDeviceRegistryPropertyW(ToDevInfo(list), &device, property, &type,
                                                  static_cast<PBYTE>(buffer), bufferSize, &required);
    Result(ok);
    if (regType) *regType = static_cast<uint32_t>(type);
    if (requiredSize) *requiredSize = static_cast<uint32_t>(required);
    return ok;
}

namespace {

// DEVPKEY_Device_BusReportedDeviceDesc: the product string the device gave
// the bus driver when it was enumerated.
const DEVPROPKEY kBusReportedDeviceDesc = {
    {0x540b947e, 0x8b40, 0x45bc, {0xa8, 0xa2, 0x6a, 0x0b, 0x89, 0x4c, 0xbd, 0xa2}}, 4};

// A text of the device, however long: read into a buffer of the common
// size, and once more with the size the system asks for when that is too
// small, up to the longest text a Windows string holds. `read` makes the
// call with a buffer and its size in bytes and reports the size needed.
template <typename Read>
std::wstring ReadDeviceText(Read read) {
    constexpr DWORD kFirstBytes = 512;
    constexpr DWORD kMostBytes = 32768 * sizeof(wchar_t);
    std::vector<unsigned char> buffer(kFirstBytes);
    DWORD required = 0;
    DWORD got = kFirstBytes;
    if (!read(buffer.data(), kFirstBytes, &required)) {
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || required <= kFirstBytes || required > kMostBytes) {
            return std::wstring();
        }
        buffer.assign(required, 0);
        got = required;
        if (!read(buffer.data(), got, &required)) return std::wstring();
    }
    // Up to the terminator, or to the end of what the buffer holds.
    const WideString text = ReadWideText(buffer.data(), got, 0);
    return std::wstring(text.begin(), text.end());
}

}  // namespace

// The texts the device reported for itself where Windows keeps them: the
// product as the bus-reported description (the driver's INF text,
// SPDRP_DEVICEDESC, only when there is none), the manufacturer as SPDRP_MFG,
// and the serial as the last part of the instance ID
// ("USB\VID_5A17&PID_C003\X3-000418") when the device has the UniqueID
// capability; without it that part is made up by Windows. Reads aside of
// the scan's requests: m_lastError is not touched.
bool WindowsPlatform::DescribeDevice(DevInfoList list, const SpDevinfoData* devInfo, DeviceDescription* description) {
    if (!devInfo || !description) return false;
    SP_DEVINFO_DATA device = ToSystem(*devInfo);
    auto property = [&](DWORD which) {
        return ReadDeviceText([&](unsigned char* buffer, DWORD size, DWORD* required) {
            DWORD type = 0;
            return ::SetupDiGetDeviceRegistryPropertyW(ToDevInfo(list), &device, which, &type, buffer, size,
                                                       required) &&
                   type == REG_SZ;
        });
    };
    auto assign = [](const std::wstring& text, WideString* out) { out->assign(text.begin(), text.end()); };

    std::wstring product = ReadDeviceText([&](unsigned char* buffer, DWORD size, DWORD* required) {
        DEVPROPTYPE type = 0;
        return ::SetupDiGetDevicePropertyW(ToDevInfo(list), &device, &kBusReportedDeviceDesc, &type, buffer, size,
                                           required, 0) &&
               type == DEVPROP_TYPE_STRING;
    });
    if (product.empty()) product = property(SPDRP_DEVICEDESC);
    assign(product, &description->product);
    assign(property(SPDRP_MFG), &description->manufacturer);

    DWORD capabilities = 0;
    DWORD type = 0;
    if (::SetupDiGetDeviceRegistryPropertyW(ToDevInfo(list), &device, SPDRP_CAPABILITIES, &type,
                                            reinterpret_cast<PBYTE>(&capabilities), sizeof capabilities, nullptr) &&
        type == REG_DWORD && (capabilities & CM_DEVCAP_UNIQUEID) != 0) {
        const std::wstring id = ReadDeviceText([&](unsigned char* buffer, DWORD size, DWORD* required) {
            DWORD units = 0;
            const bool ok = ::SetupDiGetDeviceInstanceIdW(ToDevInfo(list), &device, reinterpret_cast<PWSTR>(buffer),
                                                          size / sizeof(wchar_t), &units) != FALSE;
            *required = units * sizeof(wchar_t);
            return ok;
        });
        // Enumerator, device ID, instance: neither of the first two holds a
        // separator, the serial may.
        const std::size_t first = id.find(L'\\');
        const std::size_t second = first == std::wstring::npos ? first : id.find(L'\\', first + 1);
        if (second != std::wstring::npos) assign(id.substr(second + 1), &description->serial);
    }
    return !description->manufacturer.empty() || !description->product.empty() || !description->serial.empty();
}

namespace {

// The describing requests, straight to the hub driver; their failures are
// no scan's, so m_lastError stays.
class HubDriverRequests : public PortRequests {
public:
    explicit HubDriverRequests(HANDLE hub) : m_hub(hub) {}
    uint32_t Send(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                  uint32_t* returned) override {
        DWORD count = 0;
        if (!::DeviceIoControl(m_hub, code, const_cast<void*>(in), inSize, out, outSize, &count, nullptr)) {
            const DWORD error = ::GetLastError();
            return error != 0 ? static_cast<uint32_t>(error) : kErrorGenFailure;
        }
        *returned = static_cast<uint32_t>(count);
        return 0;
    }

private:
    HANDLE m_hub;
};

}  // namespace

// The link speed from IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2
// (Windows 8 and later; the hub driver of older ones refuses it), and for
// a hub its device and string descriptors, as USBView reads them.
bool WindowsPlatform::DescribePort(Handle hub, uint32_t connectionIndex, bool isHub,
                                   DeviceDescription* description) {
    HubDriverRequests requests(ToHandle(hub));
    return ReadPortDescription(requests, connectionIndex, isHub, description);
}

bool WindowsPlatform::DestroyDeviceInfoList(DevInfoList list) {
    return Result(::SetupDiDestroyDeviceInfoList(ToDevInfo(list)) != FALSE);
}

Handle WindowsPlatform::CreateFile(const USB_WCHAR* path, uint32_t access, uint32_t share, uint32_t disposition,
                                   uint32_t flagsAndAttributes) {
    HANDLE handle = ::CreateFileW(path, access, share, nullptr, disposition, flagsAndAttributes, nullptr);
    Result(handle != INVALID_HANDLE_VALUE);
    return reinterpret_cast<Handle>(handle);
}

bool WindowsPlatform::CloseHandle(Handle handle) { return Result(::CloseHandle(ToHandle(handle)) != FALSE); }

bool WindowsPlatform::DeviceIoControl(Handle handle, uint32_t ioControlCode, const void* inBuffer, uint32_t inSize,
                                      void* outBuffer, uint32_t outSize, uint32_t* bytesReturned) {
    DWORD returned = 0;
    // Synchronous: the handles are opened without FILE_FLAG_OVERLAPPED and
    // no OVERLAPPED is passed, so the call returns with the reply in place.
    // The input is only read; the API's type does not say so.
    bool ok = ::DeviceIoControl(ToHandle(handle), ioControlCode, const_cast<void*>(inBuffer), inSize, outBuffer,
                                outSize, &returned, nullptr) != FALSE;
    Result(ok);
    if (bytesReturned) *bytesReturned = static_cast<uint32_t>(returned);
    return ok;
}

}  // namespace vorn
