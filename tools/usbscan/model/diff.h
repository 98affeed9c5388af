// What changed between two scans, port by port through the port key: the
// changes --watch, the dashboard and the broker tell, found by the
// station's diff (station/station_diff.h) that the C interface's watch
// shares, with the words a person reads.
#ifndef VORN_USBSCAN_DIFF_H
#define VORN_USBSCAN_DIFF_H

#include <cstdint>
#include <string>
#include <vector>

#include "model/snapshot.h"
#include "station/station_diff.h"

namespace usbscan {

// What a port holds, as far as a change is concerned.
using vorn::station::Holds;
using vorn::station::PortHolds;

// One change at one port between two scans. The node is the port as it is
// after the change, or as it was before for a port that is gone.
struct PortChange {
    std::string change;           // "burn-arrived", "hub-left", ... (docs/usbscan-watch.md)
    StationNode node;             // without children
    bool rootHub = false;         // the node is a root hub, not a port
    int32_t previousType = -1;    // the type before; -1: the port did not exist
    int32_t type = -1;            // the type after; -1: the port is gone
    // The same in the words of the tree (StateWord); "nothing" for none.
    std::string previousWord = "nothing";
    std::string word = "nothing";
    // The same as the JSON document names them (StateName); empty for none.
    std::string previousState;
    std::string state;
    // Why the port was in error before a -changed line, when it was.
    std::string previousErrorCause;
    // On a -changed line of a board that is still one: which of its facts
    // changed, for a person ("device 5 -> 9" for a board that enumerated
    // again on Linux, "serial was A", "new device path"); empty otherwise.
    std::string whatChanged;
    std::string underHub;         // key of the hub that arrived or left with it, if any
    // For a hub that arrived or left: what is, or was, below it.
    int burnDevicesBelow = 0;
    int otherDevicesBelow = 0;
    int hubsBelow = 0;
};

// The key a change is reported under: the port key, else its location.
using vorn::station::PortKeyOf;

// Every change from one scan to the next: first what left (in the earlier
// tree's order), then what arrived or changed (in the later tree's order);
// a hub's own line comes before the lines of what was below it.
std::vector<PortChange> DiffScans(const StationScan& before, const StationScan& after);

// A -changed change: the port holds what it held, in another way.
bool IsChanged(const PortChange& change);

}  // namespace usbscan

#endif  // VORN_USBSCAN_DIFF_H
