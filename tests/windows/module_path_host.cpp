// A host of VornUsbScanX3.dll as the package's README has it, which says
// what Initialize reported and whether the scan ran after it: the DLL
// placed at a path of MAX_PATH characters or more cannot read its own
// module path in full.
#include <VornUsbScanX3.h>

#include <cstdio>

namespace {
struct Quiet : IUSBLogger {
    void Log(int, const USB_WCHAR*, ...) override {}
};
}  // namespace

int main() {
    Quiet logger;
    IUSBDeviceManager* manager = IUSBDeviceManager::Instance();
    const bool ok = manager->Initialize(&logger);
    HubMap hubs;
    const int32_t count = manager->ScanDevices(&hubs);
    hubs.clear();
    manager->ReleaseDevices();
    manager->Exit();
    std::printf("Initialize %s, scan %d\n", ok ? "true" : "false", static_cast<int>(count));
    return 0;
}
