#include "model/snapshot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/text.h"
#include "scan/target_device.h"

namespace usbscan {
namespace {

// Where a node sits, handed down the tree: what its children need to know
// of the hub they are on.
using Place = vorn::PortPlace;

using Places = std::map<const IUSBDevice*, Place>;

bool IsHub(int32_t type) { return type == USB_TYPE_HUB || type == USB_TYPE_ROOT_HUB; }

StationNode ReadNode(IUSBDevice* node) {
    StationNode v;
    static_cast<vorn::station::NodeFacts&>(v) = vorn::station::ReadNode(node);
    return v;
}

StationNode ReadSubtree(IUSBDevice* node, const Place& place, int depth, StationScan& scan, Places& places) {
    StationNode v = ReadNode(node);
    places.emplace(node, place);
    vorn::station::Place(place, v);
    if (IsHub(v.type)) ++scan.hubsShown;
    if (v.cause == USB_CAUSE_HUB_OPEN_FAILED || v.cause == USB_CAUSE_HUB_INFO_UNREADABLE) {
        if (scan.hubsUnreadable++ == 0) scan.firstHubError = v.causeDetail;
    }
    if (depth >= vorn::station::kMaxDepth) return v;
    v.children.reserve(v.childCount);
    for (uint32_t i = 0; i < v.childCount; ++i) {
        IUSBDevice* child = node->GetChild(i);
        if (!child) continue;
        const Place childPlace = vorn::ChildPlace(place, v.hubNumber, v.devicePath, i);
        v.children.push_back(ReadSubtree(child, childPlace, depth + 1, scan, places));
    }
    return v;
}

// The error code that ends a line such as "Get hub info failed, 122\n";
// 0 when it ends otherwise.
int32_t TrailingCode(const std::string& line) {
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
    std::size_t start = end;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9' && end - start < 9) --start;
    if (start == end || start < 2 || line.compare(start - 2, 2, ", ") != 0) return 0;
    return static_cast<int32_t>(std::stol(line.substr(start, end - start)));
}

bool StartsWith(const std::string& text, const char* head, std::string* rest) {
    const std::size_t n = std::strlen(head);
    if (text.compare(0, n, head) != 0) return false;
    *rest = text.substr(n);
    while (!rest->empty() && (rest->back() == '\n' || rest->back() == '\r')) rest->pop_back();
    return true;
}

int32_t CodeIn(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

// The controllers that reached no root hub, from the lines the scan logs
// for each controller in turn: "Host: ", "DevPath:", then a root hub or
// the failure that stopped it.
std::vector<ControllerFailure> ControllerFailures(const std::vector<vorn::LogEntry>& log, std::size_t roots) {
    std::vector<ControllerFailure> failures;
    bool open = false, pathRead = false;
    std::string description;
    std::size_t rootsSeen = 0;
    auto begin = [&](bool described, const std::string& text) {
        open = true;
        pathRead = false;
        description = described ? text : std::string();
    };
    auto fail = [&](const std::string& reason) {
        failures.push_back({description, reason, rootsSeen < roots ? rootsSeen : roots});
        open = false;
    };
    for (const vorn::LogEntry& entry : log) {
        // Every line looked for starts with one of these; a line that starts
        // with any other ASCII character keeps it when cleaned, so only
        // those and lines that start otherwise are cleaned and compared.
        const unsigned char first = entry.text.empty() ? 0 : static_cast<unsigned char>(entry.text[0]);
        if (first < 0x80 && std::strchr("HDGo-", first) == nullptr) continue;
        const std::string text = CleanUtf8(entry.text);
        std::string rest;
        if (StartsWith(text, "Host: ", &rest)) {
            begin(true, rest);
        } else if (StartsWith(text, "DevPath:", &rest)) {
            if (!open || pathRead) begin(false, rest);
            pathRead = true;
        } else if (StartsWith(text, "Get host interface detail failed, ", &rest)) {
            if (!open || pathRead) begin(false, rest);
            fail("its interface could not be read: " + ErrorCodeText(CodeIn(rest)));
        } else if (StartsWith(text, "open host controller failed, ", &rest)) {
            if (!open) begin(false, rest);
            fail("could not be opened: " + ErrorCodeText(CodeIn(rest)));
        } else if (StartsWith(text, "Get root hub name failed", &rest)) {
            if (!open) begin(false, rest);
            fail("its root hub did not give its name");
        } else if (StartsWith(text, "-->Roothub:", &rest)) {
            ++rootsSeen;
            open = false;
        }
    }
    return failures;
}

void CountPorts(const StationNode& hub, Summary& summary, int depth) {
    ++summary.hubs;
    if (depth >= vorn::station::kMaxDepth) return;
    for (const StationNode& port : hub.children) {
        switch (StateOf(port)) {
            case PortState::Empty: ++summary.empty; break;
            case PortState::Hub: CountPorts(port, summary, depth + 1); break;
            case PortState::Burning: ++summary.burning; break;
            case PortState::NotBurning: ++summary.notBurning; break;
            case PortState::NotConfigured: ++summary.notConfigured; break;
            case PortState::Device: ++summary.devices; break;
            case PortState::Error:
            case PortState::Unreadable: ++summary.errors; break;
        }
    }
}

void IndexBurn(const StationNode& node, std::vector<const StationNode*>& list, int depth) {
    if (node.type == USB_TYPE_BURN_DEVICE) list.push_back(&node);
    if (depth >= vorn::station::kMaxDepth) return;
    for (const StationNode& child : node.children) IndexBurn(child, list, depth + 1);
}

}  // namespace

StationScan::StationScan(const StationScan& other) : ScanFacts(other) { IndexBurnDevices(); }

StationScan& StationScan::operator=(const StationScan& other) {
    if (this != &other) {
        static_cast<ScanFacts&>(*this) = other;
        IndexBurnDevices();
    }
    return *this;
}

void StationScan::IndexBurnDevices() {
    burnDevices.clear();
    for (const RootHub& root : roots) IndexBurn(root.node, burnDevices, 0);
}

Summary StationScan::Count() const {
    Summary summary;
    for (const RootHub& root : roots) CountPorts(root.node, summary, 0);
    return summary;
}

StationScan ReadScan(int32_t hubCount, const HubMap& map, const std::vector<vorn::LogEntry>& log) {
    StationScan scan;
    scan.hubCount = hubCount;
    std::vector<const IUSBDevice*> hubNodes;
    for (const auto& entry : map) {
        if (!entry.second) continue;
        scan.hubs.push_back({NarrowToUtf8(entry.first), ReadNode(entry.second)});
        hubNodes.push_back(entry.second);
    }
    Places places;
    for (const vorn::station::KeyedRootHub& rootHub : vorn::station::KeyedRootHubs(map)) {
        RootHub root;
        Place place;
        place.portKey = rootHub.key;
        place.shortKey = rootHub.shortKey;
        root.node = ReadSubtree(rootHub.node, place, 0, scan, places);
        // The root hub's location is its host controller's description
        // followed by "/P0".
        root.hostController = root.node.location;
        const std::string suffix = "/P0";
        if (root.hostController.size() >= suffix.size() &&
            root.hostController.compare(root.hostController.size() - suffix.size(), suffix.size(), suffix) == 0) {
            root.hostController.resize(root.hostController.size() - suffix.size());
        }
        scan.roots.push_back(std::move(root));
    }
    // The map's entries sit where the tree has them; one the tree does not
    // reach has no place.
    for (std::size_t i = 0; i < scan.hubs.size(); ++i) {
        auto found = places.find(hubNodes[i]);
        if (found != places.end()) vorn::station::Place(found->second, scan.hubs[i].node);
    }
    for (const vorn::LogEntry& entry : log) {
        scan.log.push_back({entry.level, CleanUtf8(entry.text)});
        if (entry.level == LOG_ERROR && scan.errorLines++ == 0) scan.firstLoggedError = TrailingCode(entry.text);
    }
    scan.controllerFailures = ControllerFailures(log, scan.roots.size());
    scan.rootsScanned = scan.roots.size();
    scan.IndexBurnDevices();
    return scan;
}

StationScan ScanOnce(IUSBDeviceManager* manager, vorn::LogCollector* logger) {
    logger->Clear();
    HubMap map;
    vorn::station::TreeRelease release(*manager, map);
    int32_t hubCount = manager->ScanDevices(&map);
    return ReadScan(hubCount, map, logger->Entries());
}

}  // namespace usbscan
