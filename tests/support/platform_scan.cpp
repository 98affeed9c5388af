/*
 * Runs one complete scan on the given platform and turns the outcome into plain strings. The
 * manager, logger and map live for that one call; the tree is walked depth first, two spaces of
 * indent per level, and everything is copied into the report before the devices are released.
 */
#include "platform_scan.h"

#include "manager/usb_device_manager.h"
#include "log_collector.h"
#include "sim/sim_topology.h"
#include "sim_scan.h"

namespace vorn {
namespace testing {
namespace {

void Render(CUSBDevice* node, int depth, std::vector<std::string>* lines) {
    std::string line(static_cast<std::size_t>(depth) * 2, ' ');
    line += "type=" + std::to_string(static_cast<int>(node->GetType()));
    line += " name=\"" + node->GetName() + "\" path=\"" + node->GetDevicePath() + "\"";
    line += " location=\"" + node->GetLocation() + "\" hub=" + std::to_string(node->GetHubNumber());
    line += " port=" + std::to_string(node->GetPortIndex()) + " flags=" + std::to_string(node->GetFlags());
    line += " guid=" + sim::GuidToString(*node->GetClassGuid());
    lines->push_back(line);
    for (CUSBDevice* child : node->GetChildren()) Render(child, depth + 1, lines);
}

}  // namespace

ScanReport ScanThrough(UsbPlatform& platform) {
    ScanReport report;
    CUSBDeviceManager manager(&platform);
    LogCollector logger;
    manager.Initialize(&logger);
    HubMap map;
    report.result = manager.ScanDevices(&map);
    report.log = LogLines(logger.Entries());
    if (manager.RootDevice()) Render(manager.RootDevice(), 0, &report.tree);
    for (const auto& entry : map) {
        report.map.push_back(entry.first + " -> " + entry.second->GetLocation());
    }
    // The map's values point at nodes of the tree, so it is emptied before the manager releases
    // them; the report holds strings and outlives both.
    map.clear();
    manager.ReleaseDevices();
    return report;
}

}  // namespace testing
}  // namespace vorn
