// Scans the machine's own platform (sysfs on Linux) REPEAT times and prints
// the result and the time of one scan: the library's side of the
// comparison with `lsusb -t` in bench/sysfs-vs-lsusb.sh. With SYSFS_ROOT it
// reads that folder instead of /sys, past any redirection of /sys.
//
//   sysfs_scan [REPEAT [SYSFS_ROOT]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "manager/usb_device_manager.h"
#if defined(VORN_HAVE_SYSFS_PLATFORM)
#include "scan/backends/sysfs_platform.h"
#endif

namespace {
class NullLogger : public IUSBLogger {
public:
    void Log(int, const USB_WCHAR*, ...) override {}
};

int Count(CUSBDevice* node) {
    int n = 1;
    for (CUSBDevice* child : node->GetChildren()) n += Count(child);
    return n;
}
}  // namespace

int main(int argc, char** argv) {
    const int repeat = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    NullLogger logger;
    std::unique_ptr<vorn::UsbPlatform> platform;
#if defined(VORN_HAVE_SYSFS_PLATFORM)
    if (argc > 2) platform.reset(new vorn::LinuxSysfsPlatform(argv[2]));
#endif
    if (!platform) platform = vorn::CreateNativePlatform();
    CUSBDeviceManager manager(platform.get());
    manager.Initialize(&logger);
    std::vector<double> times;
    int32_t hubs = 0;
    int nodes = 0;
    for (int i = 0; i < repeat; ++i) {
        HubMap map;
        const auto start = std::chrono::steady_clock::now();
        hubs = manager.ScanDevices(&map);
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        nodes = Count(manager.RootDevice());
        map.clear();
        manager.ReleaseDevices();
    }
    std::sort(times.begin(), times.end());
    std::printf("hubs %d nodes %d scan_ms_median %.3f scan_ms_min %.3f\n", hubs, nodes, times[times.size() / 2],
                times.front());
    return 0;
}
