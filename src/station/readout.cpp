/*
 * Walks a finished scan's tree, fills one NodeFacts per node in the host's sink, and collects the
 * hub counts and the map's entries beside them. ReadTree drives a Reader in a fixed order: the
 * constructor indexes the map's hubs, then either Root or RootHubs walks the tree, then Finish
 * moves the result out, so it has to come last. Both walks meet in RootHub and Subtree, which give
 * each node its place and descend. CountPorts and BurnDevices do not touch the scan; they recurse
 * over the host's own nodes through Tree, under the same depth bound.
 */
#include "station/readout.h"

#include <cstddef>
#include <map>
#include <memory>
#include <utility>

#include "text/text_convert.h"
#include "walk/port_places.h"

namespace vorn {
namespace station {
namespace {

bool IsHub(int32_t type) { return type == USB_TYPE_HUB || type == USB_TYPE_ROOT_HUB; }

class Reader {
public:
    Reader(const HubMap& map, NodeSink& sink) : m_sink(sink) {
        // Seeds a null slot for each hub in the map: Subtree copies facts only into slots that
        // exist, and Finish can look up any non-null entry with at(), provided it gets this same
        // map.
        if (sink.KeepsMap()) {
            for (const auto& entry : map) {
                if (entry.second) m_mapped.emplace(entry.second, nullptr);
            }
        }
        m_roots = KeyedRootHubs(map);
        for (std::size_t i = 0; i < m_roots.size(); ++i) m_rootIndex.emplace(m_roots[i].node, i);
    }

    // The root and its host controllers: no ports, so no place; below a
    // controller only the root hubs the map holds.
    void Root(IUSBDevice* root) {
        NodeFacts& node = Read(root, nullptr, 0);
        for (uint32_t i = 0; i < node.childCount; ++i) {
            IUSBDevice* controller = root->GetChild(i);
            if (!controller) continue;
            // The reservation counts null children too, so it is an upper bound on the nodes added
            // below this one.
            NodeFacts& controllerNode = Read(controller, &node, node.childCount);
            for (uint32_t j = 0; j < controllerNode.childCount; ++j) {
                IUSBDevice* rootHub = controller->GetChild(j);
                if (rootHub) RootHub(rootHub, &controllerNode, controllerNode.childCount);
            }
        }
    }

    // The root hubs in the map's order, each at the top.
    void RootHubs() {
        for (const KeyedRootHub& rootHub : m_roots) RootHub(rootHub.node, nullptr, 0);
    }

    Readout Finish(const HubMap& map) {
        if (!m_sink.KeepsMap()) return std::move(m_readout);
        for (const auto& entry : map) {
            if (!entry.second) continue;
            MapEntry read{NarrowToUtf8(entry.first), {}};
            const NodeFacts* placed = m_mapped.at(entry.second).get();
            // A hub the walk never reached still has a null slot and is read here, with its place
            // fields at their defaults (port number 0, empty keys).
            read.node = placed ? *placed : ReadNode(entry.second);
            m_readout.hubs.push_back(std::move(read));
        }
        return std::move(m_readout);
    }

private:
    void RootHub(IUSBDevice* rootHub, NodeFacts* parent, uint32_t siblings) {
        auto found = m_rootIndex.find(rootHub);
        if (found == m_rootIndex.end()) return;
        PortPlace place;
        place.portKey = m_roots[found->second].key;
        place.shortKey = m_roots[found->second].shortKey;
        Subtree(rootHub, parent, siblings, place, 0);
    }

    void Subtree(IUSBDevice* device, NodeFacts* parent, uint32_t siblings, const PortPlace& place, int depth) {
        NodeFacts& node = Read(device, parent, siblings);
        // Has to follow Read, which assigns the whole NodeFacts and would wipe a place set
        // earlier.
        Place(place, node);
        if (IsHub(node.type)) {
            ++m_readout.hubsRead;
            auto mapped = m_mapped.find(device);
            // A copy, not a pointer, because the sink may move its node when a sibling is added
            // later. It is taken after Place so that it carries the port keys, and the first visit
            // wins.
            if (mapped != m_mapped.end() && !mapped->second) mapped->second.reset(new NodeFacts(node));
        }
        if (node.cause == USB_CAUSE_HUB_OPEN_FAILED || node.cause == USB_CAUSE_HUB_INFO_UNREADABLE) {
            // The counter is tested before it goes up, so only the first unreadable hub stores its
            // error code.
            if (m_readout.hubsUnreadable++ == 0) m_readout.firstHubError = node.causeDetail;
        }
        if (depth >= kMaxDepth) return;
        for (uint32_t i = 0; i < node.childCount; ++i) {
            IUSBDevice* child = device->GetChild(i);
            if (!child) continue;
            // The index also counts null children that were skipped, so a gap does not shift the
            // places of the ports after it.
            Subtree(child, &node, node.childCount, ChildPlace(place, node.hubNumber, node.devicePath, i), depth + 1);
        }
    }

    NodeFacts& Read(IUSBDevice* device, NodeFacts* parent, uint32_t siblings) {
        NodeFacts& node = m_sink.Add(parent, siblings);
        node = ReadNode(device);
        return node;
    }

    NodeSink& m_sink;
    Readout m_readout;
    std::vector<KeyedRootHub> m_roots;
    std::map<const IUSBDevice*, std::size_t> m_rootIndex;
    // The map's hubs, each with its facts once the walk reached it.
    std::map<const IUSBDevice*, std::unique_ptr<NodeFacts>> m_mapped;
};

// A hub below a port is counted by its own recursive call, not in the switch, so it is counted
// once. A root hub with an empty port, a burning port and a hub with two empty ports gives hubs 2,
// empty 3, burning 1.
void Count(const Tree& tree, const NodeFacts& hub, Summary& summary, int depth) {
    ++summary.hubs;
    if (depth >= kMaxDepth) return;
    for (std::size_t i = 0, n = tree.ChildCount(hub); i < n; ++i) {
        const NodeFacts& port = tree.Child(hub, i);
        switch (StateOf(port)) {
            case PortState::Empty: ++summary.empty; break;
            case PortState::Hub: Count(tree, port, summary, depth + 1); break;
            case PortState::Burning: ++summary.burning; break;
            case PortState::NotBurning: ++summary.notBurning; break;
            case PortState::NotConfigured: ++summary.notConfigured; break;
            case PortState::Device: ++summary.devices; break;
            case PortState::Error:
            case PortState::Unreadable: ++summary.errors; break;
        }
    }
}

// Adds a node before those below it, which gives the tree's order. The pointers hold only as long
// as the host keeps its nodes in place.
void FindBurn(const Tree& tree, const NodeFacts& node, std::vector<const NodeFacts*>& found, int depth) {
    if (node.type == USB_TYPE_BURN_DEVICE) found.push_back(&node);
    if (depth >= kMaxDepth) return;
    for (std::size_t i = 0, n = tree.ChildCount(node); i < n; ++i)
        FindBurn(tree, tree.Child(node, i), found, depth + 1);
}

}  // namespace

Summary CountPorts(const Tree& tree, const std::vector<const NodeFacts*>& rootHubs) {
    Summary summary;
    for (const NodeFacts* rootHub : rootHubs) Count(tree, *rootHub, summary, 0);
    return summary;
}

std::vector<const NodeFacts*> BurnDevices(const Tree& tree, const std::vector<const NodeFacts*>& rootHubs) {
    std::vector<const NodeFacts*> found;
    for (const NodeFacts* rootHub : rootHubs) FindBurn(tree, *rootHub, found, 0);
    return found;
}

Readout ReadTree(const HubMap& map, IUSBDevice* root, NodeSink& sink) {
    Reader reader(map, sink);
    if (root) {
        reader.Root(root);
    } else {
        reader.RootHubs();
    }
    return reader.Finish(map);
}

}  // namespace station
}  // namespace vorn
