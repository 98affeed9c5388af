// The platform operations a scan needs, shaped after the Windows device
// setup interface and the USB host-controller and hub driver requests.
//
// The scan steps talk to nothing else. The Windows implementation passes the
// calls straight to SetupAPI and DeviceIoControl; the others (sysfs, the
// simulation) answer them with the same results and byte layouts, so the scan
// code cannot tell them apart.
#ifndef VORN_SCAN_PLATFORM_H
#define VORN_SCAN_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "VornUsbScanX3.h"
#include "scan/platform_fwd.h"

namespace vorn {

// kInvalidDevInfo plays the role of INVALID_HANDLE_VALUE returned by
// SetupDiGetClassDevsW.
constexpr DevInfoList kInvalidDevInfo = ~static_cast<DevInfoList>(0);

// kInvalidHandle plays INVALID_HANDLE_VALUE for a file handle.
constexpr Handle kInvalidHandle = ~static_cast<Handle>(0);

// SetupDiGetClassDevsW flags.
constexpr uint32_t kDigcfPresent = 0x02;
constexpr uint32_t kDigcfDeviceInterface = 0x10;

// Registry properties read by the scan.
constexpr uint32_t kSpdrpDeviceDesc = 0;
constexpr uint32_t kSpdrpHardwareId = 1;
constexpr uint32_t kSpdrpDriver = 9;

// Registry value types reported with a property.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegMultiSz = 7;

// CreateFileW arguments used by the scan.
constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kFileShareRead = 0x1;
constexpr uint32_t kFileShareWrite = 0x2;
constexpr uint32_t kOpenExisting = 3;

// DeviceIoControl codes. The root-hub-name request (to a host controller)
// and the node-information request (to a hub) share one code.
constexpr uint32_t kIoctlUsbGetRootHubName = 0x220408;
constexpr uint32_t kIoctlUsbGetNodeInformation = 0x220408;
constexpr uint32_t kIoctlUsbGetNodeConnectionInformationEx = 0x220448;
constexpr uint32_t kIoctlUsbGetNodeConnectionDriverkeyName = 0x220420;
constexpr uint32_t kIoctlUsbGetNodeConnectionName = 0x220414;
// Sent only to describe a port's device (UsbPlatform::DescribePort), never
// as one of the scan's requests.
constexpr uint32_t kIoctlUsbGetNodeConnectionInformationExV2 = 0x22045C;
constexpr uint32_t kIoctlUsbGetDescriptorFromNodeConnection = 0x220410;

// Windows error codes that the scan and the implementations report.
constexpr uint32_t kErrorInvalidFunction = 1;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorInvalidData = 13;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kErrorNoMoreItems = 259;
constexpr uint32_t kErrorDeviceNotConnected = 1167;
constexpr uint32_t kErrorNotFound = 1168;
constexpr uint32_t kErrorInvalidUserBuffer = 1784;
constexpr uint32_t kErrorCantResolveFilename = 1921;
constexpr uint32_t kErrorNoSuchDevice = 0xE000020Bu;

// Record layouts, packed, as the Windows headers give them for 32-bit code.
// Only the fields named here are read or written by the scan.

// SP_DEVICE_INTERFACE_DATA (cbSize 28 on 32-bit Windows).
struct SpDeviceInterfaceData {
    uint32_t cbSize;
    USB_GUID InterfaceClassGuid;
    uint32_t Flags;
    std::uintptr_t Reserved;  // the platform's own reference to the interface
};

// SP_DEVINFO_DATA (cbSize 28 on 32-bit Windows).
struct SpDevinfoData {
    uint32_t cbSize;
    USB_GUID ClassGuid;
    uint32_t DevInst;
    std::uintptr_t Reserved;  // the platform's own reference to the device
};

// The sizes SetupAPI checks cbSize against. 64-bit Windows (the C
// interface's 64-bit build) pads both records to a pointer's alignment;
// every other build, the simulated and Linux platforms included, takes the
// 32-bit sizes, which is what the topologies and tests are written for.
#if defined(_WIN64)
constexpr uint32_t kSpDeviceInterfaceDataSize = 32;
constexpr uint32_t kSpDevinfoDataSize = 32;
#else
constexpr uint32_t kSpDeviceInterfaceDataSize = 28;
constexpr uint32_t kSpDevinfoDataSize = 28;
#endif

// SP_DEVICE_INTERFACE_DETAIL_DATA_W: cbSize (6 on 32-bit Windows, 8 on
// 64-bit), then the terminated wide DevicePath.
#if defined(_WIN64)
constexpr uint32_t kDetailCbSize = 8;
#else
constexpr uint32_t kDetailCbSize = 6;
#endif
constexpr std::size_t kDetailDevicePathOffset = 4;

// USB_ROOT_HUB_NAME: ActualLength, then RootHubName.
constexpr std::size_t kRootHubNameOffset = 4;
constexpr std::size_t kRootHubNameRecordSize = 6;  // sizeof(USB_ROOT_HUB_NAME)
// USB_NODE_INFORMATION: NodeType, then USB_HUB_DESCRIPTOR whose
// bNumberOfPorts is at byte 6 of the record.
constexpr std::size_t kNodeInfoNumberOfPortsOffset = 6;
constexpr std::size_t kNodeInfoSize = 76;
// USB_NODE_CONNECTION_INFORMATION_EX, packed.
constexpr std::size_t kConnInfoConnectionIndexOffset = 0;
constexpr std::size_t kConnInfoDeviceDescriptorOffset = 4;
constexpr std::size_t kConnInfoCurrentConfigurationValueOffset = 22;
constexpr std::size_t kConnInfoSpeedOffset = 23;
constexpr std::size_t kConnInfoDeviceIsHubOffset = 24;
constexpr std::size_t kConnInfoDeviceAddressOffset = 25;
constexpr std::size_t kConnInfoNumberOfOpenPipesOffset = 27;
constexpr std::size_t kConnInfoConnectionStatusOffset = 31;
constexpr std::size_t kConnInfoFixedSize = 35;
constexpr std::size_t kPipeInfoSize = 11;
constexpr std::size_t kConnInfoRequestSize = kConnInfoFixedSize + 30 * kPipeInfoSize;  // 365
// USB_NODE_CONNECTION_DRIVERKEY_NAME and USB_NODE_CONNECTION_NAME:
// ConnectionIndex, ActualLength, then the name.
constexpr std::size_t kConnNameActualLengthOffset = 4;
constexpr std::size_t kConnNameOffset = 8;
constexpr std::size_t kConnectionNameRecordSize = 10;  // sizeof(USB_NODE_CONNECTION_NAME)

// USB_NODE_CONNECTION_INFORMATION_EX_V2: ConnectionIndex, Length (of the
// whole record), SupportedUsbProtocols (USB_PROTOCOLS), Flags.
constexpr std::size_t kConnInfoV2LengthOffset = 4;
constexpr std::size_t kConnInfoV2ProtocolsOffset = 8;
constexpr std::size_t kConnInfoV2FlagsOffset = 12;
constexpr std::size_t kConnInfoV2Size = 16;
constexpr uint32_t kUsbProtocol110 = 0x1;
constexpr uint32_t kUsbProtocol200 = 0x2;
constexpr uint32_t kUsbProtocol300 = 0x4;
// USB_NODE_CONNECTION_INFORMATION_EX_V2_FLAGS.
constexpr uint32_t kV2OperatingAtSuperSpeed = 0x1;
constexpr uint32_t kV2SuperSpeedCapable = 0x2;
constexpr uint32_t kV2OperatingAtSuperSpeedPlus = 0x4;
constexpr uint32_t kV2SuperSpeedPlusCapable = 0x8;
// USB_DESCRIPTOR_REQUEST: ConnectionIndex, the setup packet (bmRequest,
// bRequest, wValue, wIndex, wLength), then the descriptor's bytes.
constexpr std::size_t kDescRequestValueOffset = 6;
constexpr std::size_t kDescRequestIndexOffset = 8;
constexpr std::size_t kDescRequestLengthOffset = 10;
constexpr std::size_t kDescRequestDataOffset = 12;

// Hubs are opened by their symbolic names in the device namespace.
constexpr char kDeviceNamespacePrefix[] = "\\\\.\\";

// Connection status values.
constexpr uint32_t kNoDeviceConnected = 0;
constexpr uint32_t kDeviceConnected = 1;

// {3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}
extern const USB_GUID kGuidDevinterfaceUsbHostController;
// {A5DCBF10-6530-11D2-901F-00C04FB951ED}
extern const USB_GUID kGuidDevinterfaceUsbDevice;
// {36FC9E60-C465-11CF-8056-444553540000}, the setup class of USB devices.
extern const USB_GUID kGuidClassUsb;

bool GuidEqual(const USB_GUID& a, const USB_GUID& b);

// What a device or hub tells of itself beyond the scan's requests (its
// string descriptors, or what the platform keeps of them), for a person to
// tell devices apart.
struct DeviceDescription {
    std::basic_string<USB_WCHAR> manufacturer;
    std::basic_string<USB_WCHAR> product;
    std::basic_string<USB_WCHAR> serial;
    // idVendor and idProduct, where the platform has them beside the
    // hardware ID or hub name the scan reads (-1: not told).
    int32_t vendorId = -1;
    int32_t productId = -1;
    // The link speed in kbit/s where the platform knows it more exactly
    // than the connection information's Speed code does (0: not told).
    int32_t speedKbps = 0;
};

// The connection information's Speed code (USB_DEVICE_SPEED) as kbit/s;
// 0 for a code it does not know.
int32_t SpeedCodeKbps(uint8_t code);
// The nearest Speed code of a link speed: what a connection information
// record says of it.
uint8_t SpeedCodeOf(int32_t kbps);

// The operations. Each returns what its Windows namesake returns; on failure
// the code for GetLastError is the implementation's to keep.
class UsbPlatform {
public:
    virtual ~UsbPlatform() = default;

    // SetupDiGetClassDevsW(classGuid, no enumerator, no window, flags).
    virtual DevInfoList GetClassDevs(const USB_GUID& classGuid, uint32_t flags) = 0;
    // SetupDiEnumDeviceInterfaces; devInfo may be null (the whole list).
    virtual bool EnumDeviceInterfaces(DevInfoList list, const SpDevinfoData* devInfo,
                                      const USB_GUID& interfaceClassGuid, uint32_t index,
                                      SpDeviceInterfaceData* interfaceData) = 0;
    // SetupDiEnumDeviceInfo.
    virtual bool EnumDeviceInfo(DevInfoList list, uint32_t index, SpDevinfoData* devInfo) = 0;
    // SetupDiGetDeviceInterfaceDetailW. detail may be null with detailSize 0
    // to ask for the size needed in *requiredSize (the call then fails).
    virtual bool GetDeviceInterfaceDetail(DevInfoList list, const SpDeviceInterfaceData* interfaceData,
                                          void* detail, uint32_t detailSize, uint32_t* requiredSize,
                                          SpDevinfoData* devInfo) = 0;
    // SetupDiGetDeviceRegistryPropertyW.
    virtual bool GetDeviceRegistryProperty(DevInfoList list, const SpDevinfoData* devInfo,
                                           uint32_t property, uint32_t* regType, void* buffer,
                                           uint32_t bufferSize, uint32_t* requiredSize) = 0;
    // SetupDiDestroyDeviceInfoList.
    virtual bool DestroyDeviceInfoList(DevInfoList list) = 0;
    // CreateFileW(path, access, share, no security, disposition, flags, no template).
    virtual Handle CreateFile(const USB_WCHAR* path, uint32_t access, uint32_t share,
                              uint32_t disposition, uint32_t flagsAndAttributes) = 0;
    // CloseHandle.
    virtual bool CloseHandle(Handle handle) = 0;
    // DeviceIoControl, synchronous (no OVERLAPPED).
    virtual bool DeviceIoControl(Handle handle, uint32_t ioControlCode, const void* inBuffer,
                                 uint32_t inSize, void* outBuffer, uint32_t outSize,
                                 uint32_t* bytesReturned) = 0;
    // GetLastError.
    virtual uint32_t GetLastError() = 0;

    // The texts of the device at devInfo of list. Not one of the requests
    // above, and not a request of the scan's order: a platform answers it
    // from what it keeps of the device, and leaves its last-error code as
    // it was. False (here, for every device) when it knows none.
    virtual bool DescribeDevice(DevInfoList list, const SpDevinfoData* devInfo, DeviceDescription* description) {
        (void)list;
        (void)devInfo;
        (void)description;
        return false;
    }
    // What the hub opened at `hub` tells of itself, asked right after the
    // open succeeded and before any request to it; like DescribeDevice, not
    // a request, and the last-error code stays. False when it knows none.
    virtual bool DescribeHub(Handle hub, DeviceDescription* description) {
        (void)hub;
        (void)description;
        return false;
    }
    // What the hub opened at `hub` tells of the device on its port
    // connectionIndex beyond the connection information: its link speed
    // where the connection information's Speed code says less (SuperSpeed
    // read as high speed), and for a hub on the port (`isHub`) its IDs and
    // texts. Asked after the connection information found a device there;
    // like DescribeDevice, not a request, and the last-error code stays.
    // False when it knows none.
    virtual bool DescribePort(Handle hub, uint32_t connectionIndex, bool isHub, DeviceDescription* description) {
        (void)hub;
        (void)connectionIndex;
        (void)isHub;
        (void)description;
        return false;
    }
};

// The machine's own platform: Windows' real one, sysfs on Linux, none
// (no host controllers) elsewhere.
std::unique_ptr<UsbPlatform> CreateNativePlatform();

}  // namespace vorn

#endif  // VORN_SCAN_PLATFORM_H
