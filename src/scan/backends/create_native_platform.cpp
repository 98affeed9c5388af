// The one place that chooses the machine's platform.
#include "scan/platform.h"

#if defined(_WIN32)
#include "scan/backends/windows_platform.h"
#elif defined(__linux__) && defined(VORN_HAVE_SYSFS_PLATFORM)
#include "scan/backends/sysfs_platform.h"
#else
#include "scan/backends/null_platform.h"
#endif

namespace vorn {

// Builds the one backend that the preprocessor picked for this build and hands its ownership to
// the caller. Linux without VORN_HAVE_SYSFS_PLATFORM lands in the last branch, so a scan there
// runs but finds nothing.
std::unique_ptr<UsbPlatform> CreateNativePlatform() {
#if defined(_WIN32)
    return std::unique_ptr<UsbPlatform>(new WindowsPlatform());
#elif defined(__linux__) && defined(VORN_HAVE_SYSFS_PLATFORM)
    return std::unique_ptr<UsbPlatform>(new LinuxSysfsPlatform());
#else
    return std::unique_ptr<UsbPlatform>(new NullPlatform());
#endif
}

}  // namespace vorn
