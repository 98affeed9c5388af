// A platform as the library's Windows backend reads it, over any other
// (the simulated one): what Windows does not tell is left out, so a scan
// natively shows what the DLL shows on Windows.
#ifndef VORN_SIM_WINDOWS_VIEW_H
#define VORN_SIM_WINDOWS_VIEW_H

#include "scan/platform.h"

namespace vorn {
namespace sim {

// The platform as the DLL's Windows backend can read it: the requests as
// they are, a device's texts as Windows keeps them, what a hub's port tells
// through the newer requests (a SuperSpeed link, a hub's descriptors), but
// no exact link speed beyond those and nothing more of a hub (what Linux
// tells through sysfs).
class WindowsView : public UsbPlatform {
public:
    explicit WindowsView(UsbPlatform& inner) : m_inner(inner) {}

    DevInfoList GetClassDevs(const USB_GUID& classGuid, uint32_t flags) override {
        return m_inner.GetClassDevs(classGuid, flags);
    }
    bool EnumDeviceInterfaces(DevInfoList list, const SpDevinfoData* devInfo, const USB_GUID& guid, uint32_t index,
                              SpDeviceInterfaceData* data) override {
        return m_inner.EnumDeviceInterfaces(list, devInfo, guid, index, data);
    }
    bool EnumDeviceInfo(DevInfoList list, uint32_t index, SpDevinfoData* devInfo) override {
        return m_inner.EnumDeviceInfo(list, index, devInfo);
    }
    bool GetDeviceInterfaceDetail(DevInfoList list, const SpDeviceInterfaceData* data, void* detail, uint32_t size,
                                  uint32_t* required, SpDevinfoData* devInfo) override {
        return m_inner.GetDeviceInterfaceDetail(list, data, detail, size, required, devInfo);
    }
    bool GetDeviceRegistryProperty(DevInfoList list, const SpDevinfoData* devInfo, uint32_t property,
                                   uint32_t* regType, void* buffer, uint32_t size, uint32_t* required) override {
        return m_inner.GetDeviceRegistryProperty(list, devInfo, property, regType, buffer, size, required);
    }
    bool DestroyDeviceInfoList(DevInfoList list) override { return m_inner.DestroyDeviceInfoList(list); }
    Handle CreateFile(const USB_WCHAR* path, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t flags) override {
        return m_inner.CreateFile(path, access, share, disposition, flags);
    }
    bool CloseHandle(Handle handle) override { return m_inner.CloseHandle(handle); }
    bool DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                         uint32_t* returned) override {
        return m_inner.DeviceIoControl(handle, code, in, inSize, out, outSize, returned);
    }
    uint32_t GetLastError() override { return m_inner.GetLastError(); }
    bool DescribeDevice(DevInfoList list, const SpDevinfoData* devInfo, DeviceDescription* description) override {
        if (!m_inner.DescribeDevice(list, devInfo, description)) return false;
        description->speedKbps = 0;
        return !description->manufacturer.empty() || !description->product.empty() || !description->serial.empty();
    }
    bool DescribePort(Handle hub, uint32_t connectionIndex, bool isHub, DeviceDescription* description) override {
        return m_inner.DescribePort(hub, connectionIndex, isHub, description);
    }

private:
    UsbPlatform& m_inner;
};

}  // namespace sim
}  // namespace vorn

#endif  // VORN_SIM_WINDOWS_VIEW_H
