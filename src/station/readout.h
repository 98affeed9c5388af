// The one read-out of a finished scan's tree, for every host beside the
// DLL (usbscan, the C interface): which nodes a host shows, each read once
// (ReadNode) and placed (Place), what the scan could not look at, and the
// map's entries. The host keeps the nodes in its own shape (a NodeSink);
// the walk, its null guard and its depth bound are here alone. The scan
// itself and the library's own walk stay the manager's; this only reads
// what they left. The counts and the burn list are read back from the
// host's nodes (a Tree), as the host may have left some out since.
#ifndef VORN_STATION_READOUT_H
#define VORN_STATION_READOUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VornUsbScanX3.h"
#include "station/station.h"

namespace vorn {
namespace station {

// Where the read-out puts the nodes it reads: the host's own. Add hands
// out a new node below parent (null for one at the top), which the
// read-out fills in before it adds any node below it. A node handed out
// must stay where it is while nodes are added below it; it may move when
// a sibling is added after it (a vector of children).
class NodeSink {
public:
    virtual ~NodeSink() = default;
    // siblings: how many nodes parent may get in all (its GetChildCount),
    // for a host that reserves room; 0 at the top.
    virtual NodeFacts& Add(NodeFacts* parent, uint32_t siblings) = 0;
    // Whether the host shows the map's entries (Readout::hubs); one that
    // does not is spared reading them.
    virtual bool KeepsMap() const { return false; }
};

// A hub map's entry as read: its key (UTF-8) and its hub's facts, placed
// where the tree has the hub; one the read-out does not reach has no place.
struct MapEntry {
    std::string key;
    NodeFacts node;
};

// What the read-out found beside the nodes it handed to the sink.
struct Readout {
    int32_t hubsRead = 0;        // root hubs and hubs among the nodes
    // Nodes of hubs that could not be opened or read (on Windows most
    // often: not run as administrator), and the first one's error code.
    int32_t hubsUnreadable = 0;
    int32_t firstHubError = 0;
    std::vector<MapEntry> hubs;  // the map's entries in key order, for a sink that KeepsMap
};

// Reads what a scan left in the map. The nodes are every root hub the map
// holds (KeyedRootHubs: hub-number order, which is the tree's) with
// everything below it, to kMaxDepth levels below the root hub. A root hub
// the map does not hold (its device path repeats an earlier hub's key) is
// left out with everything below it, so that no node below a root hub
// lacks a port key.
//
// root: null for a host that reaches the tree through the map alone (the
// root hubs are then the top nodes); the scan's root for a host that shows
// the whole tree (the root, then each host controller, then the mapped
// root hubs below their own controller).
Readout ReadTree(const HubMap& map, IUSBDevice* root, NodeSink& sink);

// A host's tree as the station reads it back: the nodes a NodeSink took,
// in whatever shape the host keeps them.
class Tree {
public:
    virtual ~Tree() = default;
    virtual std::size_t ChildCount(const NodeFacts& node) const = 0;
    virtual const NodeFacts& Child(const NodeFacts& node, std::size_t index) const = 0;
};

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
Summary CountPorts(const Tree& tree, const std::vector<const NodeFacts*>& rootHubs);

// The nodes holding a burning-mode device at or below the root hubs, in
// the tree's order: the host's own nodes, not copies.
std::vector<const NodeFacts*> BurnDevices(const Tree& tree, const std::vector<const NodeFacts*>& rootHubs);

}  // namespace station
}  // namespace vorn

#endif  // VORN_STATION_READOUT_H
