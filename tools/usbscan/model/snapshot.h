// What one scan found, read out of the library's tree the way any host
// reads it: the hub map, then IUSBDevice operations only. Copied into plain
// values so that the tree can be released before anything is printed.
#ifndef VORN_USBSCAN_SNAPSHOT_H
#define VORN_USBSCAN_SNAPSHOT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VornUsbScanX3.h"
#include "log_collector.h"
#include "walk/port_places.h"

namespace usbscan {

struct NodeView {
    int32_t type = 0;            // USB_DEVICE_TYPE value as the node holds it
    std::string name;            // UTF-8 (NarrowToUtf8)
    std::string devicePath;      // UTF-8
    std::string location;        // UTF-8
    int32_t hubNumber = 0;
    int32_t portIndex = 0;
    uint32_t flags = 0;
    USB_GUID classGuid{};
    uint32_t childCount = 0;     // GetChildCount
    std::vector<NodeView> children;  // filled for the tree only

    // What usbscan adds to the library's view of a node.
    int32_t portNumber = 0;       // the physical port, from 1 as printed on hubs; 0 for a root hub
    // Unique on the machine and stable across rescans: the root hub's key
    // (RootKey), then "-" and the 1-based ports on the way down joined by
    // ".", e.g. "5-2.3"; a root hub's key is its RootKey alone.
    std::string portKey;
    // The same with a root key that no shell splits (vorn::ShortRootKeys):
    // what --hub takes unquoted on Windows.
    std::string shortKey;
    int32_t parentHubNumber = 0;  // the own hub number of the hub the port is on; 0 for a root hub
    std::string parentHubPath;    // that hub's device path, UTF-8; empty for a root hub
    int32_t vendorId = -1;        // idVendor of the attached device; -1 when none is known
    int32_t productId = -1;       // idProduct; -1 when none is known
    std::string product;          // the device's product name, UTF-8; empty when none is reported
    std::string manufacturer;     // UTF-8; empty when none is reported
    std::string serial;           // UTF-8; empty when none is reported
    std::string errorCause;       // why a port or hub is not what it seems (CauseText); empty when fine
    std::string hardwareId;       // the first hardware ID of the device on the port, whatever its type
    int32_t cause = 0;            // USB_DEVICE_CAUSE as the library tells it
    int32_t causeDetail = 0;      // the error code or status that goes with it
    int32_t linkSpeedKbps = 0;    // the link's speed; 0 when the platform told none
    // The vendor's and model's names in udev's hardware database (Linux,
    // where it is installed), for devices that name themselves poorly.
    std::string vendorName;
    std::string modelName;

    // A device of the burning-mode device's vendor that is not in burning
    // mode: one of our boards in its normal mode.
    bool TargetVendorNotBurning() const;
};

struct RootHubView {
    std::string hostController;  // the root hub's location without its "/P0"
    NodeView node;               // with its whole subtree
};

// A host controller that the scan found but could not reach a root hub
// through (it could not be opened, or did not name its root hub), as the
// library's log tells it: it has no node a host can reach.
struct ControllerFailureView {
    std::string description;     // UTF-8; empty when it could not be read
    std::string reason;          // "could not be opened: error 5 (access denied)"
    std::size_t beforeRoot = 0;  // its place: before this index of ScanView::roots
};

// What a port holds, in the words the tree, the watch and the summary
// share. One table (StateWord) names them.
enum class PortState { Empty, Hub, Burning, NotBurning, NotConfigured, Device, Error, Unreadable };
PortState StateOf(const NodeView& port);
// "empty", "hub", "BURNING", "not burning", "not configured", "device",
// "error", "unreadable".
const char* StateWord(PortState state);
// The same as a JSON name: "empty", "hub", "burning", "notBurning", ...
const char* StateName(PortState state);

// The counts a person checks first, over the ports of a tree.
struct Summary {
    int32_t hubs = 0;          // root hubs and hubs
    int32_t burning = 0;
    int32_t notBurning = 0;    // the maker's boards in their normal mode
    int32_t notConfigured = 0; // burning-mode boards without a configuration
    int32_t devices = 0;       // every other device
    int32_t empty = 0;
    int32_t errors = 0;        // ports in error, or unreadable
};

struct HubEntryView {
    std::string key;             // the map's key, UTF-8
    NodeView node;               // without children
};

struct BurnDeviceView {
    std::string location;
    int32_t hubNumber = 0;
    int32_t portIndex = 0;
    std::string hardwareId;      // the node's name
    std::string devicePath;
    USB_GUID classGuid{};
    int32_t portNumber = 0;
    std::string portKey;
    std::string shortKey;
    int32_t parentHubNumber = 0;
    std::string parentHubPath;
    std::string serial;
    std::string manufacturer;
    std::string product;
};

struct LogLineView {
    int level;
    std::string text;            // UTF-8, line end included
};

struct ScanView {
    int32_t hubCount = 0;               // ScanDevices' result
    int32_t hubsShown = 0;              // hubs reached from the map's root hubs
    std::vector<HubEntryView> hubs;     // the map, in key order
    std::vector<RootHubView> roots;     // root hubs in hub-number order
    std::vector<BurnDeviceView> burnDevices;  // in tree order
    std::vector<LogLineView> log;
    int errorLines = 0;                 // LOG_ERROR lines among them
    int32_t firstLoggedError = 0;       // the error code the first one ends with, if any
    // Hubs in the tree that could not be opened or read (on Windows most
    // often: not run as administrator), and the first one's error code.
    int32_t hubsUnreadable = 0;
    int32_t firstHubError = 0;
    std::vector<ControllerFailureView> controllerFailures;
    // Devices the machine lists that no hub's port reached ("3-4 0781:5581
    // SanDisk Ultra"); filled where usbscan can ask the system (Linux).
    std::vector<std::string> unreached;
    // Set when a filter left parts of the tree out: what it was.
    std::string filter;
    // Root hubs the scan reached, before any filter left some out.
    std::size_t rootsScanned = 0;

    Summary Count() const;

    // The scan could not look where boards may be: hubs unreadable, or
    // errors and not one root hub reached (a filter that shows none does
    // not make it so).
    bool CouldNotLook() const {
        return hubsUnreadable > 0 || (roots.empty() && rootsScanned == 0 && errorLines > 0);
    }

    // Hubs the scan counted that cannot be reached through the map (a
    // root hub whose device path repeats an earlier hub's key).
    int32_t HubsNotShown() const { return hubCount > hubsShown ? hubCount - hubsShown : 0; }
};

// Reads everything a scan left in the map (and below its root hubs).
ScanView ReadScan(int32_t hubCount, const HubMap& map, const std::vector<vorn::LogEntry>& log);

// Runs one scan in the host's calling order and copies out what it found;
// the map is emptied and the tree released before this returns, also when
// the scan throws.
ScanView ScanOnce(IUSBDeviceManager* manager, vorn::LogCollector* logger);

// The first part of every port key below a root hub (walk/port_places.h).
using vorn::RootKey;
using vorn::RootKeys;

// What the library's cause says, for a person: "connection status 4
// (over-current)", "hub could not be opened: error 5 (access denied)".
std::string CauseText(int32_t cause, int32_t detail);
// The same in fewer words where a line is short: "over-current", "not
// opened: access denied" (a hub's, after the word hub).
std::string ShortCauseText(int32_t cause, int32_t detail);
// The cause's name in the JSON document: "hubOpenFailed", ...
const char* CauseName(int32_t cause);
// A Windows error code with its meaning where it is a common one.
std::string ErrorCodeText(int32_t code);

const char* TypeName(int32_t type);
std::string GuidText(const USB_GUID& guid);

}  // namespace usbscan

#endif  // VORN_USBSCAN_SNAPSHOT_H
