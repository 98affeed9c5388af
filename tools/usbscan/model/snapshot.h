// What one scan found, read out of the library's tree the way any host
// reads it (the hub map, then IUSBDevice operations only) by the station's
// read-out (station/readout.h), into plain values of usbscan's shape, so
// that the tree can be released before anything is printed.
#ifndef VORN_USBSCAN_SNAPSHOT_H
#define VORN_USBSCAN_SNAPSHOT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VornUsbScanX3.h"
#include "log_collector.h"
#include "station/readout.h"
#include "station/station.h"
#include "walk/port_places.h"

namespace usbscan {

// A node as the station reads it (every fact of it, station/station.h),
// and its children where the tree is read.
struct StationNode : vorn::station::NodeFacts {
    std::vector<StationNode> children;  // filled for the tree only

    // What the station file calls it (model/station_view.h): a hub's label
    // for a hub, a slot's for a port; empty without one.
    std::string label;
    // An empty port that is a slot of the station's expected layout.
    bool waiting = false;
    // A watch's count of the port's recent faults (model/failing.h), and
    // whether they make it a port that keeps failing.
    int32_t faults = 0;
    bool failing = false;
    long failingWindowSeconds = 0;

    // A device of the burning-mode device's vendor that is not in burning
    // mode: one of our boards in its normal mode.
    bool TargetVendorNotBurning() const { return vorn::station::TargetVendorNotBurning(*this); }
};

struct RootHub {
    std::string hostController;  // the root hub's location without its "/P0"
    StationNode node;            // with its whole subtree
};

// A host controller that the scan found but could not reach a root hub
// through (it could not be opened, or did not name its root hub), as the
// library's log tells it: it has no node a host can reach.
struct ControllerFailure {
    std::string description;     // UTF-8; empty when it could not be read
    std::string reason;          // "could not be opened: error 5 (access denied)"
    std::size_t beforeRoot = 0;  // its place: before this index of StationScan::roots
};

// What a port holds, in the words the tree, the watch, the summary and
// the document share: the station's state table.
using vorn::station::PortState;
using vorn::station::StateName;
using vorn::station::StateOf;
using vorn::station::StateWord;

// The counts a person checks first, over the ports of a tree.
using vorn::station::Summary;

struct HubEntry {
    std::string key;             // the map's key, UTF-8
    StationNode node;            // without children
};

struct LogLine {
    int level;
    std::string text;            // UTF-8, line end included
};

// A hub the station file names that the scan did not find: shown as
// missing, with the slots of the layout that are on it.
struct MissingHubView {
    std::string key;
    std::string label;
    int32_t slots = 0;
};

// What the station file adds to a scan (model/station_view.h). Without a
// station file nothing of it is set, and nothing of it is shown.
struct StationView {
    bool loaded = false;
    std::string name;
    int32_t slots = 0;          // slots of the expected layout
    int32_t slotsBurning = 0;   // of them: a board in burning mode there
    int32_t slotsWaiting = 0;   // of them: nothing there, or their hub missing
    std::vector<MissingHubView> missingHubs;
    // Ports outside the station: hidden from every view, counted here.
    int32_t outsidePorts = 0;
    int32_t outsideDevices = 0;
    // Every slot of the layout holds a board in burning mode, and every
    // hub of the file is there.
    bool LayoutComplete() const { return missingHubs.empty() && slotsBurning == slots; }
};

// What a scan found, but for the index into its tree (StationScan).
struct ScanFacts {
    int32_t hubCount = 0;               // ScanDevices' result
    int32_t hubsShown = 0;              // hubs reached from the map's root hubs
    std::vector<HubEntry> hubs;         // the map, in key order
    std::vector<RootHub> roots;         // root hubs in hub-number order
    std::vector<LogLine> log;
    int errorLines = 0;                 // LOG_ERROR lines among them
    int32_t firstLoggedError = 0;       // the error code the first one ends with, if any
    // Hubs in the tree that could not be opened or read (on Windows most
    // often: not run as administrator), and the first one's error code.
    int32_t hubsUnreadable = 0;
    int32_t firstHubError = 0;
    std::vector<ControllerFailure> controllerFailures;
    // Devices the machine lists that no hub's port reached ("3-4 0781:5581
    // SanDisk Ultra"); filled where usbscan can ask the system (Linux).
    std::vector<std::string> unreached;
    // Set when a filter left parts of the tree out: what it was.
    std::string filter;
    // Root hubs the scan reached, before any filter left some out.
    std::size_t rootsScanned = 0;
    StationView station;
    // The keys of the ports that keep failing (model/failing.h), in tree order.
    std::vector<std::string> failingPorts;
};

struct StationScan : ScanFacts {
    // The ports holding a burning-mode device, in tree order: nodes of
    // roots itself, not copies (IndexBurnDevices finds them; a copy of the
    // scan finds its own, a move keeps the nodes where they are).
    std::vector<const StationNode*> burnDevices;

    StationScan() = default;
    StationScan(const StationScan& other);
    StationScan& operator=(const StationScan& other);
    StationScan(StationScan&&) = default;
    StationScan& operator=(StationScan&&) = default;

    Summary Count() const;
    void IndexBurnDevices();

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

// The scan's tree as the station reads it back (station/readout.h).
class StationTree : public vorn::station::Tree {
public:
    std::size_t ChildCount(const vorn::station::NodeFacts& node) const override {
        return static_cast<const StationNode&>(node).children.size();
    }
    const vorn::station::NodeFacts& Child(const vorn::station::NodeFacts& node, std::size_t index) const override {
        return static_cast<const StationNode&>(node).children[index];
    }
};
std::vector<const vorn::station::NodeFacts*> RootsOf(const StationScan& scan);

// Reads everything a scan left in the map (and below its root hubs).
StationScan ReadScan(int32_t hubCount, const HubMap& map, const std::vector<vorn::LogEntry>& log);

// Runs one scan in the host's calling order and copies out what it found;
// the map is emptied and the tree released before this returns, also when
// the scan throws.
StationScan ScanOnce(IUSBDeviceManager* manager, vorn::LogCollector* logger);

// The first part of every port key below a root hub (walk/port_places.h).
using vorn::RootKey;
using vorn::RootKeys;

// The station's cause table and texts, and the names of types and GUIDs.
using vorn::station::CauseName;
using vorn::station::CauseText;
using vorn::station::ErrorCodeText;
using vorn::station::GuidText;
using vorn::station::ShortCauseText;
using vorn::station::TypeName;

}  // namespace usbscan

#endif  // VORN_USBSCAN_SNAPSHOT_H
