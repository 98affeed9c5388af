// Where every port of a scan sits, as a host names it: the port's number on
// its hub, a key for it that is unique on the machine and the same in every
// scan while the hardware stays, and the hub it is on. Read from the tree
// through IUSBDevice alone, so usbscan and the C interface, which both read
// a tree the way a host does, tell the same facts. Not part of the DLL.
#ifndef VORN_WALK_PORT_PLACES_H
#define VORN_WALK_PORT_PLACES_H

#include <cstdint>
#include <string>
#include <vector>

#include "VornUsbScanX3.h"

namespace vorn {

struct PortPlace {
    int32_t portNumber = 0;       // 1-based position among its hub's children; 0 for a root hub
    // The root hub's key (RootKeys), then "-" and the 1-based ports on the
    // way down joined by ".", e.g. "5-2.3"; a root hub's key is its root key
    // alone. Empty below a root hub that has no key.
    std::string portKey;
    // The same with a short root key that no shell splits (ShortRootKeys):
    // "5-2.3" stays, "ROOT_HUB30#4&2a6d1c3b&0&0-3" becomes "re361747b-3".
    std::string shortKey;
    int32_t parentHubNumber = 0;  // the own hub number of the hub the port is on; 0 for a root hub
    std::string parentHubPath;    // that hub's device path, UTF-8; empty for a root hub
};

// The place of the child at index of a hub (or port) whose own place,
// hub number and UTF-8 device path are given.
PortPlace ChildPlace(const PortPlace& hub, int32_t hubNumber, const std::string& hubPath, uint32_t index);

// The first part of every port key below a root hub: the bus number for a
// Linux root hub ("usb5" gives "5"), the name without its "USB#" and
// interface class otherwise. RootKeys falls back to the whole name for
// root hubs whose short forms repeat. Names and keys are UTF-8.
std::string RootKey(const std::string& rootHubName);
std::vector<std::string> RootKeys(const std::vector<std::string>& rootHubNames);

// The root keys as a shell passes them unquoted (cmd.exe, PowerShell, sh):
// a key of letters, digits and "_" alone stays; any other becomes "r" and
// eight hex digits of a hash of it (FNV-1a), the same in every scan while
// the key stays. Two that would be the same get ".N" (their position, from
// 1) appended.
std::vector<std::string> ShortRootKeys(const std::vector<std::string>& rootKeys);

// The root hubs a host reaches through the map: its root-hub values in
// hub-number order (which is the tree's order). A root hub whose device
// path repeats an earlier hub's key is not among them.
std::vector<IUSBDevice*> MappedRootHubs(const HubMap& map);

}  // namespace vorn

#endif  // VORN_WALK_PORT_PLACES_H
