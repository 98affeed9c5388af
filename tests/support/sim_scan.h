// Runs the scan on a simulated topology and keeps what a test looks at:
// the result, the host's map, the formatted log and the platform's account.
#ifndef VORN_TESTS_SIM_SCAN_H
#define VORN_TESTS_SIM_SCAN_H

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "manager/usb_device_manager.h"
#include "log_collector.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"

namespace vorn {
namespace testing {

// "I text" or "E text" per line, so expected logs read as they print.
std::vector<std::string> LogLines(const std::vector<LogEntry>& entries);

// Whether node texts are UTF-8: always outside Windows, and on Windows when
// the ANSI code page is UTF-8. Cases that pin non-ASCII narrow texts ask.
bool NarrowIsUtf8();

class SimScan {
public:
    explicit SimScan(const std::string& topologyJson);
    explicit SimScan(sim::Topology topology);
    // Releases the tree; a test that wants to see the account afterwards
    // calls Release itself.
    ~SimScan();

    int32_t Scan();
    // Empties the map, releases the tree and returns the account.
    sim::Account Release();

    CUSBDevice* Root() { return manager.RootDevice(); }
    // The node reached from the root by child indices.
    CUSBDevice* Node(std::initializer_list<uint32_t> path);
    std::vector<std::string> Log() const { return LogLines(logger.Entries()); }

    sim::SimPlatform platform;
    CUSBDeviceManager manager;
    LogCollector logger;
    HubMap map;
    int32_t result = -1;
};

// Counts the nodes of a subtree by type.
int CountType(CUSBDevice* node, USB_DEVICE_TYPE type);

}  // namespace testing
}  // namespace vorn

#endif  // VORN_TESTS_SIM_SCAN_H
