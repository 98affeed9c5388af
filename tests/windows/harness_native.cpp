// The native twin of the DLL harness: the same cases, scanned by the scan
// code linked in, straight on the simulated platform.
#include "harness_cases.h"
#include "manager/usb_device_manager.h"
#include "sim/windows_view.h"

namespace {

using namespace vorn;
using namespace vorn::harness;

class NativeSide : public Side {
public:
    Outcome Scan(Stack& stack, const Injection& injection) override {
        InjectRequests(*stack.sim, injection);
        stack.sim->FailAllocation(injection.kind == Injection::FailBlock ? injection.n : ~uint64_t(0));
        Outcome outcome;
        LogCollector logger;
        {
            sim::WindowsView platform(stack.platform());
            CUSBDeviceManager manager(&platform);
            manager.Initialize(&logger);
            HubMap map;
            outcome.result = manager.ScanDevices(&map);
            outcome.requests = stack.sim->CallCount();
            outcome.allocations = stack.sim->AllocationCount();
            Render(map, &outcome);
            map.clear();
            manager.ReleaseDevices();
        }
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
