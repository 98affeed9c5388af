#include "model/snapshot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "common/text.h"
#include "scan/target_device.h"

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
    if (IUSBDeviceDetails* details = IUSBDeviceDetails::Of(node)) {
        v.vendorId = details->GetVendorId();
        v.productId = details->GetProductId();
        v.hardwareId = NarrowToUtf8(details->GetHardwareId());
        v.manufacturer = NarrowToUtf8(details->GetManufacturer());
        v.product = NarrowToUtf8(details->GetProduct());
        v.serial = NarrowToUtf8(details->GetSerialNumber());
        v.cause = details->GetCause();
        v.causeDetail = details->GetCauseDetail();
        v.errorCause = CauseText(v.cause, v.causeDetail);
        v.linkSpeedKbps = details->GetLinkSpeedKbps();
    }
    return v;
}

// The library stops descending long before this; the bound keeps a host
// safe from any tree it is handed.
constexpr int kMaxDepth = 64;

// Where a node sits, handed down the tree: what its children need to know
// of the hub they are on.
using Place = vorn::PortPlace;

using Places = std::map<const IUSBDevice*, Place>;

void ApplyPlace(const Place& place, NodeView& v) {
    v.portNumber = place.portNumber;
    v.portKey = place.portKey;
    v.shortKey = place.shortKey;
    v.parentHubNumber = place.parentHubNumber;
    v.parentHubPath = place.parentHubPath;
}

NodeView ReadSubtree(IUSBDevice* node, const Place& place, int depth, ScanView& scan, Places& places) {
    NodeView v = ReadNode(node);
    places.emplace(node, place);
    ApplyPlace(place, v);
    if (IsHub(v.type)) ++scan.hubsShown;
    if (v.cause == USB_CAUSE_HUB_OPEN_FAILED || v.cause == USB_CAUSE_HUB_INFO_UNREADABLE) {
        if (scan.hubsUnreadable++ == 0) scan.firstHubError = v.causeDetail;
    }
    if (v.type == USB_TYPE_BURN_DEVICE) {
        BurnDeviceView d;
        d.location = v.location;
        d.hubNumber = v.hubNumber;
        d.portIndex = v.portIndex;
        d.hardwareId = v.name;
        d.devicePath = v.devicePath;
        d.classGuid = v.classGuid;
        d.portNumber = v.portNumber;
        d.portKey = v.portKey;
        d.shortKey = v.shortKey;
        d.parentHubNumber = v.parentHubNumber;
        d.parentHubPath = v.parentHubPath;
        d.serial = v.serial;
        d.manufacturer = v.manufacturer;
        d.product = v.product;
        scan.burnDevices.push_back(std::move(d));
    }
    if (depth >= kMaxDepth) return v;
    v.children.reserve(v.childCount);
    for (uint32_t i = 0; i < v.childCount; ++i) {
        IUSBDevice* child = node->GetChild(i);
        if (!child) continue;
        const Place childPlace = vorn::ChildPlace(place, v.hubNumber, v.devicePath, i);
        v.children.push_back(ReadSubtree(child, childPlace, depth + 1, scan, places));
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
std::vector<ControllerFailureView> ControllerFailures(const std::vector<vorn::LogEntry>& log, std::size_t roots) {
    std::vector<ControllerFailureView> failures;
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

void CountPorts(const NodeView& hub, Summary& summary, int depth) {
    ++summary.hubs;
    if (depth >= kMaxDepth) return;
    for (const NodeView& port : hub.children) {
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

}  // namespace

PortState StateOf(const NodeView& port) {
    switch (port.type) {
        case USB_TYPE_NO_DEVICE: return PortState::Empty;
        case USB_TYPE_HUB:
        case USB_TYPE_ROOT_HUB: return PortState::Hub;
        case USB_TYPE_BURN_DEVICE: return PortState::Burning;
        case USB_TYPE_OTHER_DEVICE: return port.TargetVendorNotBurning() ? PortState::NotBurning : PortState::Device;
        case USB_TYPE_ERROR: return port.cause == USB_CAUSE_NOT_CONFIGURED ? PortState::NotConfigured : PortState::Error;
        case USB_TYPE_UNCLASSIFIED: return PortState::Unreadable;
        default: return PortState::Error;
    }
}

namespace {
const struct {
    PortState state;
    const char* word;
    const char* name;
} kStateWords[] = {
    {PortState::Empty, "empty", "empty"},
    {PortState::Hub, "hub", "hub"},
    {PortState::Burning, "BURNING", "burning"},
    {PortState::NotBurning, "not burning", "notBurning"},
    {PortState::NotConfigured, "not configured", "notConfigured"},
    {PortState::Device, "device", "device"},
    {PortState::Error, "error", "error"},
    {PortState::Unreadable, "unreadable", "unreadable"},
};
}  // namespace

const char* StateWord(PortState state) {
    for (const auto& row : kStateWords) {
        if (row.state == state) return row.word;
    }
    return "error";
}

const char* StateName(PortState state) {
    for (const auto& row : kStateWords) {
        if (row.state == state) return row.name;
    }
    return "error";
}

Summary ScanView::Count() const {
    Summary summary;
    for (const RootHubView& root : roots) CountPorts(root.node, summary, 0);
    return summary;
}

bool NodeView::TargetVendorNotBurning() const {
    return vendorId == vorn::kTargetVendorId && type != USB_TYPE_BURN_DEVICE && type != USB_TYPE_HUB &&
           type != USB_TYPE_ROOT_HUB;
}

namespace {

// The meaning of a common Windows error code; null for another.
const char* ErrorCodeMeaning(int32_t code) {
    const char* meaning = nullptr;
    switch (static_cast<uint32_t>(code)) {
        case 1: meaning = "invalid function"; break;
        case 2: meaning = "file not found"; break;
        case 3: meaning = "path not found"; break;
        case 5: meaning = "access denied"; break;
        case 6: meaning = "invalid handle"; break;
        case 8: meaning = "not enough memory"; break;
        case 13: meaning = "invalid data"; break;
        case 31: meaning = "device not functioning"; break;
        case 87: meaning = "invalid parameter"; break;
        case 122: meaning = "insufficient buffer"; break;
        case 123: meaning = "invalid name"; break;
        case 206: meaning = "name too long"; break;
        case 1167: meaning = "device not connected"; break;
        default: break;
    }
    return meaning;
}

// "access denied", or "error 1234" for a code without a meaning here.
std::string ShortErrorCodeText(int32_t code) {
    const char* meaning = ErrorCodeMeaning(code);
    return meaning ? std::string(meaning) : "error " + std::to_string(code);
}

}  // namespace

std::string ErrorCodeText(int32_t code) {
    std::string text = "error " + std::to_string(code);
    if (const char* meaning = ErrorCodeMeaning(code)) text += std::string(" (") + meaning + ")";
    return text;
}

const char* CauseName(int32_t cause) {
    switch (cause) {
        case USB_CAUSE_NONE: return "none";
        case USB_CAUSE_CONNECTION_UNREADABLE: return "connectionUnreadable";
        case USB_CAUSE_CONNECTION_STATUS: return "connectionStatus";
        case USB_CAUSE_DRIVER_KEY_UNREADABLE: return "driverKeyUnreadable";
        case USB_CAUSE_HUB_NAME_UNREADABLE: return "hubNameUnreadable";
        case USB_CAUSE_NOT_CONFIGURED: return "notConfigured";
        case USB_CAUSE_HUB_OPEN_FAILED: return "hubOpenFailed";
        case USB_CAUSE_HUB_INFO_UNREADABLE: return "hubInfoUnreadable";
        case USB_CAUSE_HUB_NOT_SCANNED: return "hubNotScanned";
        case USB_CAUSE_DEVICE_LIST_UNAVAILABLE: return "deviceListUnavailable";
        case USB_CAUSE_DRIVER_KEY_UNCONVERTIBLE: return "driverKeyUnconvertible";
        case USB_CAUSE_DEVICE_NOT_FOUND: return "deviceNotFound";
        default: return "unknown";
    }
}

namespace {

// What a USB_CONNECTION_STATUS value past DeviceConnected means; null for
// one without a meaning of its own.
const char* ConnectionStatusMeaning(int32_t status) {
    static const char* const kStatus[] = {nullptr, nullptr, "enumeration failed", "general failure",
                                          "over-current", "not enough power", "not enough bandwidth",
                                          "hubs nested too deep", "in a legacy hub", "enumerating",
                                          "reset"};
    return status >= 2 && status <= 10 ? kStatus[status] : nullptr;
}

}  // namespace

std::string ShortCauseText(int32_t cause, int32_t detail) {
    switch (cause) {
        case USB_CAUSE_CONNECTION_STATUS:
            if (const char* meaning = ConnectionStatusMeaning(detail)) return meaning;
            break;
        case USB_CAUSE_HUB_OPEN_FAILED: return "not opened: " + ShortErrorCodeText(detail);
        case USB_CAUSE_HUB_INFO_UNREADABLE: return "unreadable: " + ShortErrorCodeText(detail);
        default: break;
    }
    return CauseText(cause, detail);
}

std::string CauseText(int32_t cause, int32_t detail) {
    switch (cause) {
        case USB_CAUSE_NONE: return std::string();
        case USB_CAUSE_CONNECTION_UNREADABLE: return "connection unreadable: " + ErrorCodeText(detail);
        case USB_CAUSE_CONNECTION_STATUS: {
            std::string text = "connection status " + std::to_string(static_cast<uint32_t>(detail));
            if (const char* meaning = ConnectionStatusMeaning(detail)) text += std::string(" (") + meaning + ")";
            return text;
        }
        case USB_CAUSE_DRIVER_KEY_UNREADABLE: return "driver key unreadable: " + ErrorCodeText(detail);
        case USB_CAUSE_HUB_NAME_UNREADABLE: return "a hub whose name is unreadable";
        case USB_CAUSE_NOT_CONFIGURED: return "burning-mode device without a configuration";
        case USB_CAUSE_HUB_OPEN_FAILED: return "hub could not be opened: " + ErrorCodeText(detail);
        case USB_CAUSE_HUB_INFO_UNREADABLE: return "hub unreadable: " + ErrorCodeText(detail);
        case USB_CAUSE_HUB_NOT_SCANNED: return "hub not scanned: nested too deep, or too many hubs";
        case USB_CAUSE_DEVICE_LIST_UNAVAILABLE: return "the device list could not be read";
        case USB_CAUSE_DRIVER_KEY_UNCONVERTIBLE: return "driver key not readable as text";
        case USB_CAUSE_DEVICE_NOT_FOUND: return "no present device has its driver key";
        default: return "cause " + std::to_string(cause);
    }
}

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

// Every node of a document carries one; formatted by hand, as printf's
// parsing of the pattern cost more than the rest of the node.
std::string GuidText(const USB_GUID& g) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string text = "{00000000-0000-0000-0000-000000000000}";
    auto put = [&](std::size_t at, uint32_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value >>= 4) text[at + static_cast<std::size_t>(i)] = kHex[value & 0xF];
    };
    put(1, g.Data1, 8);
    put(10, g.Data2, 4);
    put(15, g.Data3, 4);
    put(20, g.Data4[0], 2);
    put(22, g.Data4[1], 2);
    for (int i = 2; i < 8; ++i) put(25 + 2 * static_cast<std::size_t>(i - 2), g.Data4[i], 2);
    return text;
}

ScanView ReadScan(int32_t hubCount, const HubMap& map, const std::vector<vorn::LogEntry>& log) {
    ScanView scan;
    scan.hubCount = hubCount;
    std::vector<const IUSBDevice*> hubNodes;
    for (const auto& entry : map) {
        if (!entry.second) continue;
        scan.hubs.push_back({NarrowToUtf8(entry.first), ReadNode(entry.second)});
        hubNodes.push_back(entry.second);
    }
    const std::vector<IUSBDevice*> rootHubs = vorn::MappedRootHubs(map);
    Places places;
    std::vector<std::string> roots;
    for (IUSBDevice* rootHub : rootHubs) roots.push_back(NarrowToUtf8(rootHub->GetName()));
    roots = RootKeys(roots);
    const std::vector<std::string> shortRoots = vorn::ShortRootKeys(roots);
    for (std::size_t r = 0; r < rootHubs.size(); ++r) {
        IUSBDevice* rootHub = rootHubs[r];
        RootHubView root;
        Place place;
        place.portKey = roots[r];
        place.shortKey = shortRoots[r];
        root.node = ReadSubtree(rootHub, place, 0, scan, places);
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
        if (found != places.end()) ApplyPlace(found->second, scan.hubs[i].node);
    }
    for (const vorn::LogEntry& entry : log) {
        scan.log.push_back({entry.level, CleanUtf8(entry.text)});
        if (entry.level == LOG_ERROR && scan.errorLines++ == 0) scan.firstLoggedError = TrailingCode(entry.text);
    }
    scan.controllerFailures = ControllerFailures(log, scan.roots.size());
    scan.rootsScanned = scan.roots.size();
    return scan;
}

ScanView ScanOnce(IUSBDeviceManager* manager, vorn::LogCollector* logger) {
    logger->Clear();
    HubMap map;
    TreeGuard guard(manager, &map);
    int32_t hubCount = manager->ScanDevices(&map);
    return ReadScan(hubCount, map, logger->Entries());
}

}  // namespace usbscan
