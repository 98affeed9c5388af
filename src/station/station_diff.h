// What changed between two trees, port by port through the port key: the
// changes usbscan's --watch, dashboard and broker tell, and the C
// interface's watch hands over (vornusb_watch_next). Each host keeps its
// own tree of NodeFacts; the diff reads it through a Tree (station/readout.h).
#ifndef VORN_STATION_STATION_DIFF_H
#define VORN_STATION_STATION_DIFF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "station/readout.h"
#include "station/station.h"

namespace vorn {
namespace station {

// What a port holds, as far as a change is concerned.
enum class PortHolds { Nothing, Hub, BurnDevice, Device };
PortHolds Holds(int32_t type);

// The key a change is reported under: the port key, else its location.
std::string PortKeyOf(const NodeFacts& node);

// One change at one port. The node is the port as it is after the change,
// or as it was before for a port that is gone; before and after are the
// port in each tree (null where it was not, or is no more).
struct TreeChange {
    const char* change = "";      // "burn-arrived", "hub-left", ... (docs/usbscan-watch.md)
    const NodeFacts* node = nullptr;
    const NodeFacts* before = nullptr;
    const NodeFacts* after = nullptr;
    bool rootHub = false;         // the node is a root hub, not a port
    std::string underHub;         // key of the hub that arrived or left with it, if any
    // For a hub that arrived or left: what is, or was, below it.
    int burnDevicesBelow = 0;
    int otherDevicesBelow = 0;
    int hubsBelow = 0;
};

// Every change from one tree to the next, given by their root hubs: first
// what left (in the earlier tree's order), then what arrived or changed (in
// the later tree's order); a hub's own change comes before those of what
// was below it. The pointers point into the two trees.
std::vector<TreeChange> DiffTrees(const Tree& tree, const std::vector<const NodeFacts*>& beforeRoots,
                                  const std::vector<const NodeFacts*>& afterRoots);

// A -changed change: the port holds what it held, in another way.
bool IsChangedKind(const std::string& change);

}  // namespace station
}  // namespace vorn

#endif  // VORN_STATION_STATION_DIFF_H
