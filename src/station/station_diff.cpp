#include "station/station_diff.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "VornUsbScanX3.h"

namespace vorn {
namespace station {
namespace {

// A tree's ports (and root hubs) by key; the first of a repeated key wins,
// as it does in the hub map.
using PortIndex = std::map<std::string, const NodeFacts*>;

void IndexPorts(const Tree& tree, const NodeFacts& node, PortIndex& index, int depth) {
    index.emplace(PortKeyOf(node), &node);
    if (depth >= kMaxDepth) return;
    for (std::size_t i = 0, n = tree.ChildCount(node); i < n; ++i) IndexPorts(tree, tree.Child(node, i), index, depth + 1);
}

PortIndex IndexTree(const Tree& tree, const std::vector<const NodeFacts*>& roots) {
    PortIndex index;
    for (const NodeFacts* root : roots) IndexPorts(tree, *root, index, 0);
    return index;
}

const NodeFacts* Find(const PortIndex& index, const std::string& key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

void CountBelow(const Tree& tree, const NodeFacts& hub, TreeChange& change, int depth) {
    if (depth >= kMaxDepth) return;
    for (std::size_t i = 0, n = tree.ChildCount(hub); i < n; ++i) {
        const NodeFacts& port = tree.Child(hub, i);
        switch (Holds(port.type)) {
            case PortHolds::BurnDevice: ++change.burnDevicesBelow; break;
            case PortHolds::Device: ++change.otherDevicesBelow; break;
            case PortHolds::Hub:
                ++change.hubsBelow;
                CountBelow(tree, port, change, depth + 1);
                break;
            case PortHolds::Nothing: break;
        }
    }
}

const char* Named(PortHolds holds, bool arrived) {
    switch (holds) {
        case PortHolds::Hub: return arrived ? "hub-arrived" : "hub-left";
        case PortHolds::BurnDevice: return arrived ? "burn-arrived" : "burn-left";
        default: return arrived ? "device-arrived" : "device-left";
    }
}

class Differ {
public:
    Differ(const Tree& tree, const std::vector<const NodeFacts*>& before, const std::vector<const NodeFacts*>& after)
        : m_tree(tree), m_before(before), m_after(after), m_beforeIndex(IndexTree(tree, before)),
          m_afterIndex(IndexTree(tree, after)) {}

    std::vector<TreeChange> Run() {
        for (const NodeFacts* root : m_before) Left(*root, true, std::string(), 0);
        for (const NodeFacts* root : m_after) Arrived(*root, true, std::string(), 0);
        return std::move(m_changes);
    }

private:
    void Add(const char* what, const NodeFacts& node, bool rootHub, const NodeFacts* before, const NodeFacts* after,
             const std::string& underHub) {
        TreeChange change;
        change.change = what;
        change.node = &node;
        change.before = before;
        change.after = after;
        change.rootHub = rootHub;
        change.underHub = underHub;
        if (Holds(node.type) == PortHolds::Hub) CountBelow(m_tree, node, change, 0);
        m_changes.push_back(std::move(change));
    }

    // What the earlier tree held and the later one no longer holds there.
    void Left(const NodeFacts& node, bool rootHub, const std::string& underHub, int depth) {
        const std::string key = PortKeyOf(node);
        const PortHolds was = Holds(node.type);
        const NodeFacts* after = Find(m_afterIndex, key);
        const PortHolds now = after ? Holds(after->type) : PortHolds::Nothing;
        bool left = was != PortHolds::Nothing &&
                    (now == PortHolds::Nothing || (was == PortHolds::Hub) != (now == PortHolds::Hub));
        if (left) Add(Named(was, false), node, rootHub, &node, after, underHub);
        if (was != PortHolds::Hub || depth >= kMaxDepth) return;
        const std::string below = left ? key : underHub;
        for (std::size_t i = 0, n = m_tree.ChildCount(node); i < n; ++i)
            Left(m_tree.Child(node, i), false, below, depth + 1);
    }

    // What the later tree holds that the earlier one did not, or not so.
    void Arrived(const NodeFacts& node, bool rootHub, const std::string& underHub, int depth) {
        const std::string key = PortKeyOf(node);
        const PortHolds now = Holds(node.type);
        const NodeFacts* before = Find(m_beforeIndex, key);
        const PortHolds was = before ? Holds(before->type) : PortHolds::Nothing;
        bool arrived = now != PortHolds::Nothing &&
                       (was == PortHolds::Nothing || (was == PortHolds::Hub) != (now == PortHolds::Hub));
        if (arrived) {
            Add(Named(now, true), node, rootHub, before, &node, underHub);
        } else if (now == PortHolds::Hub && was == PortHolds::Hub) {
            // A hub that could be read and now cannot (or the other way, or
            // for another reason): what is below it may not say so.
            if (before->cause != node.cause || before->causeDetail != node.causeDetail)
                Add("hub-changed", node, rootHub, before, &node, underHub);
        } else if (now != PortHolds::Nothing && now != PortHolds::Hub) {
            // The same device still there, but another one, or in another
            // state: the fields the field table marks. A port that stays in
            // error but for another reason has changed too: the reason is
            // what a person acts on.
            const bool burn = now == PortHolds::BurnDevice || was == PortHolds::BurnDevice;
            const bool changed =
                was != now || FieldsDiffer(*before, node, burn ? kBurnDeviceChange : kDeviceChange);
            if (changed) Add(burn ? "burn-changed" : "device-changed", node, rootHub, before, &node, underHub);
        }
        if (now != PortHolds::Hub || depth >= kMaxDepth) return;
        const std::string below = arrived ? key : underHub;
        for (std::size_t i = 0, n = m_tree.ChildCount(node); i < n; ++i)
            Arrived(m_tree.Child(node, i), false, below, depth + 1);
    }

    const Tree& m_tree;
    const std::vector<const NodeFacts*>& m_before;
    const std::vector<const NodeFacts*>& m_after;
    PortIndex m_beforeIndex, m_afterIndex;
    std::vector<TreeChange> m_changes;
};

}  // namespace

PortHolds Holds(int32_t type) {
    switch (type) {
        case USB_TYPE_NO_DEVICE: return PortHolds::Nothing;
        case USB_TYPE_HUB:
        case USB_TYPE_ROOT_HUB: return PortHolds::Hub;
        case USB_TYPE_BURN_DEVICE: return PortHolds::BurnDevice;
        default: return PortHolds::Device;  // other, error, unclassified, unknown values
    }
}

std::string PortKeyOf(const NodeFacts& node) { return node.portKey.empty() ? node.location : node.portKey; }

std::vector<TreeChange> DiffTrees(const Tree& tree, const std::vector<const NodeFacts*>& beforeRoots,
                                  const std::vector<const NodeFacts*>& afterRoots) {
    return Differ(tree, beforeRoots, afterRoots).Run();
}

bool IsChangedKind(const std::string& change) {
    return change == "burn-changed" || change == "device-changed" || change == "hub-changed";
}

}  // namespace station
}  // namespace vorn
