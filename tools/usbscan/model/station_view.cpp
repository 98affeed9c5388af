#include "model/station_view.h"

#include <set>

namespace usbscan {
namespace {

constexpr int kMaxDepth = 64;  // as deep as the scan's own views go

bool IsHub(const NodeView& node) { return node.type == USB_TYPE_HUB || node.type == USB_TYPE_ROOT_HUB; }

class Layer {
public:
    Layer(const StationFile& file, StationView* view) : m_file(file), m_view(view) {}

    // Labels the node and what stays below it; takes out the ports outside
    // the station.
    void Node(NodeView& node, int depth) {
        if (!node.portKey.empty()) m_present.insert(node.portKey);
        if (IsHub(node)) m_hubsPresent.insert(node.portKey);
        if (IsHub(node)) {
            if (const StationHub* hub = m_file.Hub(node.portKey)) node.label = hub->label;
        }
        if (node.label.empty()) {
            if (const StationPort* port = m_file.Port(node.portKey)) {
                node.label = port->label;
                if (port->expected && m_file.Belongs(port->key)) Slot(node);
            }
        }
        if (depth >= kMaxDepth) return;
        std::vector<NodeView> kept;
        for (NodeView& child : node.children) {
            if (!child.portKey.empty() && !m_file.Belongs(child.portKey)) {
                Outside(child, depth + 1);
                continue;
            }
            Node(child, depth + 1);
            kept.push_back(std::move(child));
        }
        node.children = std::move(kept);
    }

    // A whole subtree hidden: counted apart.
    void Outside(const NodeView& node, int depth) {
        ++m_view->outsidePorts;
        if (node.type != USB_TYPE_NO_DEVICE && !IsHub(node)) ++m_view->outsideDevices;
        if (depth >= kMaxDepth) return;
        for (const NodeView& child : node.children) Outside(child, depth + 1);
    }

    bool Present(const std::string& key) const { return m_present.count(key) != 0; }
    bool HubPresent(const std::string& key) const { return m_hubsPresent.count(key) != 0; }

private:
    void Slot(NodeView& node) {
        if (node.type == USB_TYPE_BURN_DEVICE) ++m_view->slotsBurning;
        if (node.type == USB_TYPE_NO_DEVICE) {
            node.waiting = true;
            ++m_view->slotsWaiting;
        }
    }

    const StationFile& m_file;
    StationView* m_view;
    std::set<std::string> m_present;
    std::set<std::string> m_hubsPresent;
};

}  // namespace

std::string ParentKey(const std::string& portKey) {
    const std::size_t cut = portKey.find_last_of(".-");
    return cut == std::string::npos ? std::string() : portKey.substr(0, cut);
}

void ApplyStation(const StationFile& file, ScanView* scan) {
    if (!file.Loaded()) return;
    StationView& view = scan->station;
    view = StationView();
    view.loaded = true;
    view.name = file.name;
    view.slots = static_cast<int32_t>(file.ExpectedSlots());
    Layer layer(file, &view);
    std::vector<RootHubView> roots;
    for (RootHubView& root : scan->roots) {
        if (!root.node.portKey.empty() && !file.Belongs(root.node.portKey)) {
            layer.Outside(root.node, 0);
            --view.outsidePorts;  // the root hub is no port
            continue;
        }
        layer.Node(root.node, 0);
        roots.push_back(std::move(root));
    }
    scan->roots = std::move(roots);
    // The map and the boards: what stays in the tree, labelled alike.
    std::vector<HubEntryView> hubs;
    for (HubEntryView& entry : scan->hubs) {
        if (!layer.Present(entry.node.portKey)) continue;
        if (const StationHub* hub = file.Hub(entry.node.portKey)) entry.node.label = hub->label;
        hubs.push_back(std::move(entry));
    }
    scan->hubs = std::move(hubs);
    std::vector<BurnDeviceView> boards;
    for (BurnDeviceView& board : scan->burnDevices) {
        if (!layer.Present(board.portKey)) continue;
        if (const StationPort* port = file.Port(board.portKey)) board.label = port->label;
        boards.push_back(std::move(board));
    }
    scan->burnDevices = std::move(boards);
    // The hubs of the file that are not there, and the slots that went
    // with them.
    for (const StationHub& hub : file.hubs) {
        if (!file.Belongs(hub.key) || layer.HubPresent(hub.key)) continue;
        MissingHubView missing;
        missing.key = hub.key;
        missing.label = hub.label;
        for (const StationPort& port : file.ports) {
            if (port.expected && file.Belongs(port.key) && ParentKey(port.key) == hub.key) ++missing.slots;
        }
        view.missingHubs.push_back(std::move(missing));
    }
    // A slot of the layout that is not in the tree at all (its hub gone,
    // named in the file or not) waits as an empty one does.
    for (const StationPort& port : file.ports) {
        if (port.expected && file.Belongs(port.key) && !layer.Present(port.key)) ++view.slotsWaiting;
    }
}

std::string StationSummaryText(const StationView& station) {
    if (!station.loaded) return std::string();
    std::string text = station.name.empty() ? std::string("Station") : "Station " + station.name;
    if (station.slots > 0) {
        text += ": " + std::to_string(station.slotsBurning) + " of " + std::to_string(station.slots) +
                (station.slots == 1 ? " slot" : " slots") + " burning";
        if (station.slotsWaiting > 0) text += ", " + std::to_string(station.slotsWaiting) + " waiting";
    }
    if (!station.missingHubs.empty()) {
        text += station.slots > 0 ? "; missing: " : ": missing: ";
        for (std::size_t i = 0; i < station.missingHubs.size(); ++i) {
            const MissingHubView& hub = station.missingHubs[i];
            text += (i ? ", " : "") + (hub.label.empty() ? hub.key : hub.label);
        }
    }
    text += ".";
    if (station.outsidePorts > 0) {
        text += " Outside the station (not shown): " + std::to_string(station.outsideDevices) +
                (station.outsideDevices == 1 ? " device" : " devices") + " on " +
                std::to_string(station.outsidePorts) + (station.outsidePorts == 1 ? " port." : " ports.");
    }
    return text;
}

}  // namespace usbscan
