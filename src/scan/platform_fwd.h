// The platform's names for code that holds a platform or passes its handles
// on without calling it (the manager's declaration): the handle types, and
// the classes declared. Their operations and layouts are in platform.h.
#ifndef VORN_SCAN_PLATFORM_FWD_H
#define VORN_SCAN_PLATFORM_FWD_H

#include <cstdint>

namespace vorn {

// An opaque device-information list; platform.h has the invalid value.
using DevInfoList = std::uintptr_t;
// An opaque file handle; platform.h has the invalid value.
using Handle = std::uintptr_t;

struct DeviceDescription;
class UsbPlatform;

}  // namespace vorn

#endif  // VORN_SCAN_PLATFORM_FWD_H
