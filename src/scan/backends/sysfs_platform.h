// The machine's USB topology as Linux shows it in sysfs, answered in the
// shape of the Windows device setup interface and hub driver requests.
//
// One host controller per USB bus (the root hub usbN stands for it), hubs
// named and opened by their sysfs device names ("usb5", "5-2"), ports found
// by the kernel's naming of children ("5-2" port 4 is "5-2.4"), devices by
// their attributes. docs/linux-sysfs.md maps every request to its facts.
//
// Every attribute is untrusted: a missing, unreadable, malformed or
// out-of-range value, or a device gone between two reads, fails the request
// that needed it with the Windows error code the Windows platform gives for
// that kind of failure. Nothing outside the sysfs root is ever opened.
#ifndef VORN_SCAN_BACKENDS_SYSFS_PLATFORM_H
#define VORN_SCAN_BACKENDS_SYSFS_PLATFORM_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scan/platform.h"

namespace vorn {

class LinuxSysfsPlatform : public UsbPlatform {
public:
    // sysfsRoot: where sysfs is mounted ("/sys"; umockdev redirects it), or
    // a directory laid out like it.
    explicit LinuxSysfsPlatform(std::string sysfsRoot = "/sys");
    ~LinuxSysfsPlatform() override;
    LinuxSysfsPlatform(const LinuxSysfsPlatform&) = delete;
    LinuxSysfsPlatform& operator=(const LinuxSysfsPlatform&) = delete;

    DevInfoList GetClassDevs(const USB_GUID& classGuid, uint32_t flags) override;
    bool EnumDeviceInterfaces(DevInfoList list, const SpDevinfoData* devInfo, const USB_GUID& interfaceClassGuid,
                              uint32_t index, SpDeviceInterfaceData* interfaceData) override;
    bool EnumDeviceInfo(DevInfoList list, uint32_t index, SpDevinfoData* devInfo) override;
    bool GetDeviceInterfaceDetail(DevInfoList list, const SpDeviceInterfaceData* interfaceData, void* detail,
                                  uint32_t detailSize, uint32_t* requiredSize, SpDevinfoData* devInfo) override;
    bool GetDeviceRegistryProperty(DevInfoList list, const SpDevinfoData* devInfo, uint32_t property,
                                   uint32_t* regType, void* buffer, uint32_t bufferSize,
                                   uint32_t* requiredSize) override;
    bool DestroyDeviceInfoList(DevInfoList list) override;
    Handle CreateFile(const USB_WCHAR* path, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t flagsAndAttributes) override;
    bool CloseHandle(Handle handle) override;
    bool DeviceIoControl(Handle handle, uint32_t ioControlCode, const void* inBuffer, uint32_t inSize,
                         void* outBuffer, uint32_t outSize, uint32_t* bytesReturned) override;
    uint32_t GetLastError() override { return m_lastError; }
    bool DescribeDevice(DevInfoList list, const SpDevinfoData* devInfo, DeviceDescription* description) override;

    // Lists and handles handed out and not yet given back.
    std::size_t OpenLists() const { return m_lists.size(); }
    std::size_t OpenHandles() const { return m_handles.size(); }

    // The class of the objects behind lists and handles; public only so
    // that the implementation's helpers can name them.
    struct Entry;
    struct List;
    struct OpenDevice;

private:
    bool Fail(uint32_t error);
    const List* FindList(DevInfoList list);
    const Entry* FindEntry(const List& list, std::uintptr_t reserved);

    std::string m_root;
    std::map<DevInfoList, std::unique_ptr<List>> m_lists;
    std::map<Handle, std::unique_ptr<OpenDevice>> m_handles;
    DevInfoList m_nextList = 0x1000;
    Handle m_nextHandle = 0x100;
    uint32_t m_lastError = 0;
};

}  // namespace vorn

#endif  // VORN_SCAN_BACKENDS_SYSFS_PLATFORM_H
