// The scan against a platform an input controls: the input builds a
// topology for the simulated platform and then decides, request by request,
// whether the platform answers truly, fails with an error code, or answers
// and then scribbles over its reply (names without terminators, counts and
// statuses of any value, sizes that lie). After every scan the tree must be
// sound through IUSBDevice, the result must count its hubs, every map value
// must be a hub of it, and nothing the platform handed out may be left open.
//
// Input: two bytes (little endian) give the length of the topology part,
// which follows; the rest decides the requests in order. Once it runs out,
// every request is answered truly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "manager/usb_device_manager.h"
#include "log_collector.h"
#include "scan/reply.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "text/text_convert.h"
#include "tree_check.h"

#include "scan_input.h"

namespace {

using namespace vorn;
using namespace vorn::sim;
using namespace vorn::fuzzinput;

[[noreturn]] void Fault(const std::string& what) {
    std::fprintf(stderr, "scan_fuzzer: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Parts parts = Split(data, size);
    SimPlatform sim(Builder(parts.topology).Build());
    FuzzPlatform platform(sim, parts.calls);
    LogCollector logger;
    CUSBDeviceManager manager(&platform);
    manager.Initialize(&logger);

    // Now and then the host's map already holds a key the scan will meet.
    HubMap map;
    CUSBDevice stranger(USB_TYPE_HUB);
    const bool prefilled = size > 2 && (data[size - 1] & 0x0F) == 0x0F;
    if (prefilled) map["\\\\.\\RH1"] = &stranger;

    const int32_t result = manager.ScanDevices(&map);
    if (prefilled) {
        if (map.at("\\\\.\\RH1") != &stranger) Fault("a key the host held was replaced");
        map.erase("\\\\.\\RH1");
    }
    const std::string fault = testing::CheckScan(manager.RootDevice(), map, result, !prefilled);
    if (!fault.empty()) Fault(fault);
    for (const LogEntry& line : logger.Entries()) {
        if (line.text.empty() || line.text.back() != '\n') Fault("a log line does not end in a line end");
    }
    map.clear();
    manager.ReleaseDevices();
    const Account account = sim.GetAccount();
    if (!account.Clean()) Fault(account.Describe());
    return 0;
}
