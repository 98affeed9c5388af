// The machine's own platform on Windows: SetupAPI, CreateFileW and the USB
// host-controller and hub requests through DeviceIoControl, called as they
// are, synchronously. The Windows headers stay inside the implementation.
#ifndef VORN_SCAN_BACKENDS_WINDOWS_PLATFORM_H
#define VORN_SCAN_BACKENDS_WINDOWS_PLATFORM_H

#include "scan/platform.h"

namespace vorn {

class WindowsPlatform : public UsbPlatform {
public:
    WindowsPlatform() = default;
    WindowsPlatform(const WindowsPlatform&) = delete;
    WindowsPlatform& operator=(const WindowsPlatform&) = delete;

    DevInfoList GetClassDevs(const USB_GUID& classGuid, uint32_t flags) override;
    bool EnumDeviceInterfaces(DevInfoList list, const SpDevinfoData* devInfo,
                              const USB_GUID& interfaceClassGuid, uint32_t index,
                              SpDeviceInterfaceData* interfaceData) override;
    bool EnumDeviceInfo(DevInfoList list, uint32_t index, SpDevinfoData* devInfo) override;
    bool GetDeviceInterfaceDetail(DevInfoList list, const SpDeviceInterfaceData* interfaceData,
                                  void* detail, uint32_t detailSize, uint32_t* requiredSize,
                                  SpDevinfoData* devInfo) override;
    bool GetDeviceRegistryProperty(DevInfoList list, const SpDevinfoData* devInfo, uint32_t property,
                                   uint32_t* regType, void* buffer, uint32_t bufferSize,
                                   uint32_t* requiredSize) override;
    bool DestroyDeviceInfoList(DevInfoList list) override;
    Handle CreateFile(const USB_WCHAR* path, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t flagsAndAttributes) override;
    bool CloseHandle(Handle handle) override;
    bool DeviceIoControl(Handle handle, uint32_t ioControlCode, const void* inBuffer, uint32_t inSize,
                         void* outBuffer, uint32_t outSize, uint32_t* bytesReturned) override;
    // The code the system gave for the last call of this platform that
    // failed, taken at once, so nothing run in between (a handle closed by
    // an owner, the host's logger) can change it.
    uint32_t GetLastError() override { return m_lastError; }
    bool DescribeDevice(DevInfoList list, const SpDevinfoData* devInfo, DeviceDescription* description) override;
    bool DescribePort(Handle hub, uint32_t connectionIndex, bool isHub, DeviceDescription* description) override;

private:
    bool Result(bool ok);

    uint32_t m_lastError = 0;
};

}  // namespace vorn

#endif  // VORN_SCAN_BACKENDS_WINDOWS_PLATFORM_H
