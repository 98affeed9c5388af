/*
 * Runs one USB scan through the library and copies what it found into views for the rest of the
 * program. ScanOnce clears the log, scans into a hub map and hands both to ReadScan, which copies
 * the map's hubs, then walks down from the root hubs, and last copies the log. ReadSubtree adds to
 * the scan's hub count and burn device list along the way. The library's tree has to stay alive
 * until that copy is complete.
 */
#include "snapshot.h"

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace usbscan {
namespace {

bool IsHub(int32_t type) { return type == USB_TYPE_HUB || type == USB_TYPE_ROOT_HUB; }

NodeView ReadNode(IUSBDevice* node) {
    NodeView v;
    v.type = node->GetType();
    v.name = NarrowToUtf8(node->GetName());
    v.devicePath = NarrowToUtf8(node->GetDevicePath());
    v.location = NarrowToUtf8(node->GetLocation());
    v.hubNumber = node->GetHubNumber();
    v.portIndex = node->GetPortIndex();
    // Setting no bit reads the whole flag word without changing it.
    v.flags = node->SetFlags(0);
    const USB_GUID* guid = node->GetClassGuid();
    if (guid) v.classGuid = *guid;
    v.childCount = node->GetChildCount();
    return v;
}

// The library stops descending long before this; the bound keeps a host
// safe from any tree it is handed.
constexpr int kMaxDepth = 64;

// Records a node before its children, so burnDevices comes out in tree order. The hub count
// includes the root hub itself.
NodeView ReadSubtree(IUSBDevice* node, int depth, ScanView& scan) {
    NodeView v = ReadNode(node);
    if (IsHub(v.type)) ++scan.hubsShown;
    if (v.type == USB_TYPE_BURN_DEVICE) {
        scan.burnDevices.push_back({v.location, v.hubNumber, v.portIndex, v.name, v.devicePath, v.classGuid});
    }
    // A node at the bound is still copied and counted, only its children are left out. childCount
    // can therefore exceed children.size(), as it also can when GetChild gives null.
    if (depth >= kMaxDepth) return v;
    for (uint32_t i = 0; i < v.childCount; ++i) {
        IUSBDevice* child = node->GetChild(i);
        if (child) v.children.push_back(ReadSubtree(child, depth + 1, scan));
    }
    return v;
}

// Releases the tree however the scan ends: the map first, since its values
// point into the tree.
class TreeGuard {
public:
    TreeGuard(IUSBDeviceManager* manager, HubMap* map) : m_manager(manager), m_map(map) {}
    ~TreeGuard() {
        m_map->clear();
        m_manager->ReleaseDevices();
    }
    TreeGuard(const TreeGuard&) = delete;
    TreeGuard& operator=(const TreeGuard&) = delete;

private:
    IUSBDeviceManager* m_manager;
    HubMap* m_map;
};

}  // namespace

const char* TypeName(int32_t type) {
    switch (type) {
        case USB_TYPE_UNCLASSIFIED: return "USB_TYPE_UNCLASSIFIED";
        case USB_TYPE_ROOT: return "USB_TYPE_ROOT";
        case USB_TYPE_NO_DEVICE: return "USB_TYPE_NO_DEVICE";
        case USB_TYPE_HOST_CONTROLLER: return "USB_TYPE_HOST_CONTROLLER";
        case USB_TYPE_HUB: return "USB_TYPE_HUB";
        case USB_TYPE_ROOT_HUB: return "USB_TYPE_ROOT_HUB";
        case USB_TYPE_BURN_DEVICE: return "USB_TYPE_BURN_DEVICE";
        case USB_TYPE_OTHER_DEVICE: return "USB_TYPE_OTHER_DEVICE";
        case USB_TYPE_ERROR: return "USB_TYPE_ERROR";
        default: return "USB_TYPE_UNKNOWN";
    }
}

std::string GuidText(const USB_GUID& g) {
    // The text takes 38 characters (32 digits, 4 dashes, 2 braces) and a terminating zero: 39 of
    // the 40 bytes.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), static_cast<unsigned>(g.Data2), static_cast<unsigned>(g.Data3),
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

ScanView ReadScan(int32_t hubCount, const HubMap& map, const std::vector<vorn::LogEntry>& log) {
    ScanView scan;
    scan.hubCount = hubCount;
    std::vector<IUSBDevice*> rootHubs;
    for (const auto& entry : map) {
        if (!entry.second) continue;
        // Hubs from the map are listed here without their children, whether or not a root hub
        // leads to them; hubsShown counts only what the walk below reaches, so the two can differ.
        scan.hubs.push_back({NarrowToUtf8(entry.first), ReadNode(entry.second)});
        if (entry.second->GetType() == USB_TYPE_ROOT_HUB) rootHubs.push_back(entry.second);
    }
    // Ordered by hub number; the stable sort keeps the map's order where two numbers are equal.
    std::stable_sort(rootHubs.begin(), rootHubs.end(),
                     [](IUSBDevice* a, IUSBDevice* b) { return a->GetHubNumber() < b->GetHubNumber(); });
    for (IUSBDevice* rootHub : rootHubs) {
        RootHubView root;
        root.node = ReadSubtree(rootHub, 0, scan);
        // The root hub's location is its host controller's description
        // followed by "/P0".
        root.hostController = root.node.location;
        // "Controller A/P0" becomes "Controller A"; a location without the suffix stays whole.
        const std::string suffix = "/P0";
        if (root.hostController.size() >= suffix.size() &&
            root.hostController.compare(root.hostController.size() - suffix.size(), suffix.size(), suffix) == 0) {
            root.hostController.resize(root.hostController.size() - suffix.size());
        }
        scan.roots.push_back(std::move(root));
    }
    for (const vorn::LogEntry& entry : log) {
        scan.log.push_back({entry.level, CleanUtf8(entry.text)});
        if (entry.level == LOG_ERROR) ++scan.errorLines;
    }
    return scan;
}

ScanView ScanOnce(IUSBDeviceManager* manager, vorn::RecordingLogger* logger) {
    // Without this, errors logged by an earlier scan would be counted again in errorLines.
    logger->Clear();
    HubMap map;
    // Declared after the map, so it is destroyed while the map still exists, and before the scan,
    // so an exception there releases the tree too. The returned view is built before either goes.
    TreeGuard guard(manager, &map);
    int32_t hubCount = manager->ScanDevices(&map);
    return ReadScan(hubCount, map, logger->Entries());
}

}  // namespace usbscan
