/*
 * Feeds the tests two kinds of scan: topology files run through the simulated platform and the
 * real device manager, and one tree assembled by hand. The file helpers find and read the inputs.
 * The fixture skips platform and manager, filling a hub map itself and passing it to ReadScan, so
 * malformed texts reach the renderers.
 */
#include "usbscan_support.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_collector.h"
#include "manager/usb_device_manager.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"

namespace usbscan_test {

// Binary mode keeps line ends as stored; a file that cannot be opened gives an empty string, not
// an error.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

const std::string kSourceDir = std::string(USBSCAN_GOLDEN_DIR) + "/../../..";

usbscan::StationScan ScanTopology(const std::string& path) {
    vorn::sim::SimPlatform platform(vorn::sim::LoadTopologyFile(path));
    CUSBDeviceManager manager(&platform);
    vorn::LogCollector logger;
    manager.Initialize(&logger);
    return usbscan::ScanOnce(&manager, &logger);
}

// Loading is the filter: a TopologyError drops the file, any other exception reaches the test.
// Sorting is needed because directory order is unspecified.
std::vector<std::string> EveryTopology() {
    std::vector<std::string> paths;
    for (const char* dir : {"/examples", "/tests/usbscan/topologies", "/tests/fixtures/sysfs"}) {
        for (const auto& entry : std::filesystem::directory_iterator(kSourceDir + dir)) {
            if (entry.path().extension() != ".json") continue;
            try {
                vorn::sim::LoadTopologyFile(entry.path().string());
            } catch (const vorn::sim::TopologyError&) {
                continue;  // the malformed ones
            }
            paths.push_back(entry.path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

void HandBuiltTree::SetUp() {
    rootHub.SetType(USB_TYPE_ROOT_HUB);
    rootHub.SetName("hub\xff\xfe" "name");
    // The explicit length keeps the text after the embedded zero: 7 bytes, the zero, then 4 more.
    rootHub.SetDevicePath(std::string("\\\\.\\hub\0tail", 12));
    // 0xC3 opens a two-byte sequence that "(" cannot complete.
    rootHub.GetLocationPath()->ResetToText("Bad\xc3(UTF-8\x1b[31m");
    rootHub.GetLocationPath()->AppendNumber(0);
    rootHub.SetHubNumber(1);
    // A stray continuation byte, then a valid encoding of the control character U+0085.
    const char* names[] = {"USB\\VID_5A17&PID_C003\x80\t", "USB\\VID_5A17&PID_C003\xc2\x85"};
    for (int i = 0; i < 2; ++i) {
        CUSBDevice* port = new CUSBDevice(USB_TYPE_BURN_DEVICE);
        port->SetParent(&rootHub);
        port->SetDeviceInfo(names[i], std::string("\\\\?\\dev\n\xed\xa0\x80", 10), USB_GUID{});
        // Copies the hub's finished path, so the hub's own number must be appended before this
        // loop.
        port->CopyLocation(rootHub.GetLocationPath());
        port->GetLocationPath()->AppendNumber(i);
        port->SetHubNumber(1);
        port->SetPortIndex(i);
        rootHub.AddChild(port);
    }
    rootHub.SetFlags(USB_FLAG_BURN_DEVICE_ATTACHED);
    map[rootHub.GetDevicePath()] = &rootHub;
    // Comes last, since the scan is read from the finished tree; the log text holds a four-byte
    // sequence cut after two.
    scan = usbscan::ReadScan(1, map, {{LOG_INFO, "odd \xf0\x9f line\n"}});
}

}  // namespace usbscan_test
