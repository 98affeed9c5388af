// The native twin of the DLL harness: the same cases, scanned by the scan
// code linked in, straight on the simulated platform.
#include "harness_cases.h"
#include "manager/usb_device_manager.h"

namespace {

using namespace vorn;
using namespace vorn::harness;

// The platform as the DLL's Windows backend can read it: the requests as
// they are, a device's texts as Windows keeps them, but no exact link speed
// beside the connection's Speed code and nothing of a hub beyond its name
// (what Linux tells through sysfs).
class WindowsView : public UsbPlatform {
public:
    // Keeps a reference, not a copy: the wrapped platform has to outlive this view.
    explicit WindowsView(UsbPlatform& inner) : m_inner(inner) {}

    // From here to GetLastError each call goes straight through, with its arguments,
    // out-parameters and result unchanged, so wrapping adds no requests and hides no failures.
    // Only DescribeDevice alters an answer.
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
    // The view keeps no error code of its own. When DescribeDevice turns a success into false,
    // this still gives whatever the inner platform holds.
    uint32_t GetLastError() override { return m_inner.GetLastError(); }
    bool DescribeDevice(DevInfoList list, const SpDevinfoData* devInfo, DeviceDescription* description) override {
        if (!m_inner.DescribeDevice(list, devInfo, description)) return false;
        // Zeroed before the check below, so a speed alone can't make a description count as found.
        description->speedKbps = 0;
        // One non-empty text is enough. A device with a speed of 480000 and three empty texts ends
        // with speed 0 and false, though the description has been written to by then.
        return !description->manufacturer.empty() || !description->product.empty() || !description->serial.empty();
    }

private:
    UsbPlatform& m_inner;
};

class NativeSide : public Side {
public:
    Outcome Scan(Stack& stack, const Injection& injection) override {
        InjectRequests(*stack.sim, injection);
        // Set on every scan, whatever the kind: FailBlock with n = 3 passes 3, any other kind
        // passes 2^64 - 1, a number no run's allocations reach.
        stack.sim->FailAllocation(injection.kind == Injection::FailBlock ? injection.n : ~uint64_t(0));
        Outcome outcome;
        // Declared outside the block because the manager is given its address and must be gone
        // before it.
        LogCollector logger;
        {
            // Declared before the manager, so it is destroyed after it.
            WindowsView platform(stack.platform());
            CUSBDeviceManager manager(&platform);
            manager.Initialize(&logger);
            HubMap map;
            outcome.result = manager.ScanDevices(&map);
            // Both counts are read right after the scan, before rendering and release could add to
            // them.
            outcome.requests = stack.sim->CallCount();
            outcome.allocations = stack.sim->AllocationCount();
            Render(map, &outcome);
            // The map is rendered first, then emptied, so it holds no entries when ReleaseDevices
            // runs.
            map.clear();
            manager.ReleaseDevices();
        }
        // Read once the block has destroyed map, manager and view, so lists, handles and blocks
        // still counted here outlived the whole scan and its release.
        const sim::Account account = stack.sim->GetAccount();
        outcome.log = logger.Entries();
        outcome.lists = account.lists;
        outcome.handles = account.handles;
        outcome.blocks = account.blocks;
        outcome.misuses = account.misuses;
        return outcome;
    }
};

}  // namespace

int main(int argc, char** argv) {
    NativeSide side;
    return Run(argc, argv, side, "native");
}
