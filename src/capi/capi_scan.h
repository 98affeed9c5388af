// A scan as the C interface hands it out: shared by the scan calls
// (vornusbscan.cpp) and the watch (vornusb_watch.cpp).
#ifndef VORN_CAPI_CAPI_SCAN_H
#define VORN_CAPI_CAPI_SCAN_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "station/readout.h"
#include "station/station.h"
#include "vornusbscan.h"

// A node as the station reads it (station/station.h), with its links.
struct vornusb_node : vorn::station::NodeFacts {
    const vornusb_node* parent = nullptr;
    std::vector<const vornusb_node*> children;
    std::string classGuidText;  // GuidText of classGuid, handed out as it stays
};

struct vornusb_scan {
    int32_t hubCount = 0;
    std::deque<vornusb_node> nodes;  // addresses stay as nodes are added; the first is the root
    std::vector<const vornusb_node*> burnDevices;
};

namespace vorn {
namespace capi {

// The C tree as the station reads it back (station/readout.h).
class CTree : public station::Tree {
public:
    std::size_t ChildCount(const station::NodeFacts& node) const override {
        return static_cast<const vornusb_node&>(node).children.size();
    }
    const station::NodeFacts& Child(const station::NodeFacts& node, std::size_t index) const override {
        return *static_cast<const vornusb_node&>(node).children[index];
    }
};

// The root hubs: the host controllers' children.
std::vector<const station::NodeFacts*> RootHubs(const vornusb_scan& scan);

}  // namespace capi
}  // namespace vorn

#endif  // VORN_CAPI_CAPI_SCAN_H
