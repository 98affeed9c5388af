// Owners for what the platform hands out, so every path of a scan step
// releases its list and its handle, unwinding included.
#ifndef VORN_SCAN_PLATFORM_OWNERS_H
#define VORN_SCAN_PLATFORM_OWNERS_H

#include "scan/platform.h"

namespace vorn {

class DevInfoListOwner {
public:
    DevInfoListOwner(UsbPlatform& platform, DevInfoList list) : m_platform(platform), m_list(list) {}
    ~DevInfoListOwner() {
        if (m_list != kInvalidDevInfo) m_platform.DestroyDeviceInfoList(m_list);
    }
    DevInfoListOwner(const DevInfoListOwner&) = delete;
    DevInfoListOwner& operator=(const DevInfoListOwner&) = delete;
    DevInfoList get() const { return m_list; }

private:
    UsbPlatform& m_platform;
    DevInfoList m_list;
};

class HandleOwner {
public:
    HandleOwner(UsbPlatform& platform, Handle handle) : m_platform(platform), m_handle(handle) {}
    ~HandleOwner() {
        if (m_handle != kInvalidHandle) m_platform.CloseHandle(m_handle);
    }
    HandleOwner(const HandleOwner&) = delete;
    HandleOwner& operator=(const HandleOwner&) = delete;
    Handle get() const { return m_handle; }

private:
    UsbPlatform& m_platform;
    Handle m_handle;
};

}  // namespace vorn

#endif  // VORN_SCAN_PLATFORM_OWNERS_H
