/*
 * Holds a simulated platform, the manager scanning it, the logger and the host's map together, so
 * a test can scan, look at the tree and then release it. Construction also saves the topology when
 * a dump folder is set.
 */
#include "sim_scan.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vorn {
namespace testing {

bool NarrowIsUtf8() {
#if defined(_WIN32)
    return GetACP() == CP_UTF8;
#else
    return true;
#endif
}

std::vector<std::string> LogLines(const std::vector<LogEntry>& entries) {
    std::vector<std::string> lines;
    for (const LogEntry& entry : entries) {
        lines.push_back(std::string(entry.level == LOG_ERROR ? "E " : entry.level == LOG_INFO ? "I " : "? ") +
                        entry.text);
    }
    return lines;
}

SimScan::SimScan(const std::string& topologyJson) : SimScan(sim::ParseTopology(topologyJson, "test")) {}

namespace {

// Every topology a test scans, kept as a file when VORN_TOPOLOGY_DUMP names
// a folder: the Windows harness scans them all again through the DLL.
void Dump(const sim::Topology& topology) {
    const char* folder = std::getenv("VORN_TOPOLOGY_DUMP");
    if (!folder || !*folder) return;
    const std::string text = sim::WriteTopology(topology);
    uint64_t hash = 1469598103934665603ull;
    // The file is named after a hash of its text, so scanning the same topology again rewrites one
    // file instead of adding another.
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx.json", static_cast<unsigned long long>(hash));
    if (std::FILE* file = std::fopen((std::string(folder) + name).c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
    }
}

}  // namespace

SimScan::SimScan(sim::Topology topology) : platform(std::move(topology)), manager(&platform) {
    // The parameter was moved from in the initializer list, so the topology is read back from the
    // platform.
    Dump(platform.topology());
    manager.Initialize(&logger);
}

// After a test's own Release this runs the release a second time, on a map already empty.
SimScan::~SimScan() { Release(); }

int32_t SimScan::Scan() {
    result = manager.ScanDevices(&map);
    return result;
}

sim::Account SimScan::Release() {
    map.clear();
    manager.ReleaseDevices();
    return platform.GetAccount();
}

CUSBDevice* SimScan::Node(std::initializer_list<uint32_t> path) {
    CUSBDevice* node = Root();
    for (uint32_t index : path) {
        // The check covers a missing root as well as an index past the last child; an empty path
        // gives the root itself.
        if (!node || index >= node->GetChildren().size()) return nullptr;
        node = node->GetChildren()[index];
    }
    return node;
}

int CountType(CUSBDevice* node, USB_DEVICE_TYPE type) {
    if (!node) return 0;
    int count = node->GetType() == type ? 1 : 0;
    for (CUSBDevice* child : node->GetChildren()) count += CountType(child, type);
    return count;
}

}  // namespace testing
}  // namespace vorn
