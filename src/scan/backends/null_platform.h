// A machine without USB host controllers: every list is empty.
#ifndef VORN_SCAN_BACKENDS_NULL_PLATFORM_H
#define VORN_SCAN_BACKENDS_NULL_PLATFORM_H

#include "scan/platform.h"

namespace vorn {

// Answers each request from memory, without asking the system. A list can be opened and destroyed,
// but enumerating it ends at once with kErrorNoMoreItems, even at index 0; the remaining requests
// fail with a code kept for GetLastError.
class NullPlatform : public UsbPlatform {
public:
    // Incremented before it is returned, so the first list is 1 and the next 2, never the initial
    // 0.
    DevInfoList GetClassDevs(const USB_GUID&, uint32_t) override { return ++m_lists; }
    bool EnumDeviceInterfaces(DevInfoList, const SpDevinfoData*, const USB_GUID&, uint32_t,
                              SpDeviceInterfaceData*) override {
        return Fail(kErrorNoMoreItems);
    }
    bool EnumDeviceInfo(DevInfoList, uint32_t, SpDevinfoData*) override { return Fail(kErrorNoMoreItems); }
    bool GetDeviceInterfaceDetail(DevInfoList, const SpDeviceInterfaceData*, void*, uint32_t, uint32_t*,
                                  SpDevinfoData*) override {
        return Fail(kErrorInvalidParameter);
    }
    bool GetDeviceRegistryProperty(DevInfoList, const SpDevinfoData*, uint32_t, uint32_t*, void*, uint32_t,
                                   uint32_t*) override {
        return Fail(kErrorInvalidParameter);
    }
    bool DestroyDeviceInfoList(DevInfoList) override { return true; }
    Handle CreateFile(const USB_WCHAR*, uint32_t, uint32_t, uint32_t, uint32_t) override {
        // Called only to record the error: its false is dropped, since failure here is told by
        // kInvalidHandle.
        Fail(kErrorFileNotFound);
        return kInvalidHandle;
    }
    bool CloseHandle(Handle) override { return Fail(kErrorInvalidHandle); }
    bool DeviceIoControl(Handle, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t*) override {
        return Fail(kErrorInvalidHandle);
    }
    uint32_t GetLastError() override { return m_lastError; }

private:
    // Lets a bool method record its error and fail in one statement. Successful calls leave the
    // old code standing, so it means something only right after a failure.
    bool Fail(uint32_t error) {
        m_lastError = error;
        return false;
    }
    DevInfoList m_lists = 0;
    uint32_t m_lastError = 0;
};

}  // namespace vorn

#endif  // VORN_SCAN_BACKENDS_NULL_PLATFORM_H
