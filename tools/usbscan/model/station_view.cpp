#include "model/station_view.h"

#include <set>

namespace usbscan {
namespace {

// The read-out's own bound (station/station.h): no tree here is deeper.
using vorn::station::kMaxDepth;

bool IsHub(const StationNode& node) { return node.type == USB_TYPE_HUB || node.type == USB_TYPE_ROOT_HUB; }

// The file may name a place by its port key or by its short key (the one
// a shell takes unquoted on Windows).
const StationHub* HubOf(const StationFile& file, const std::string& key, const std::string& shortKey) {
    const StationHub* hub = file.Hub(key);
    return hub || shortKey.empty() ? hub : file.Hub(shortKey);
}
const StationPort* PortOf(const StationFile& file, const std::string& key, const std::string& shortKey) {
    const StationPort* port = file.Port(key);
    return port || shortKey.empty() ? port : file.Port(shortKey);
}
bool BelongsOf(const StationFile& file, const std::string& key, const std::string& shortKey) {
    return file.Belongs(key) || (!shortKey.empty() && file.Belongs(shortKey));
}

class Layer {
public:
    Layer(const StationFile& file, StationView* view) : m_file(file), m_view(view) {}

    // Labels the node and what stays below it; takes out the ports outside
    // the station.
    void Node(StationNode& node, int depth) {
        for (const std::string* key : {&node.portKey, &node.shortKey}) {
            if (key->empty()) continue;
            m_present.insert(*key);
            if (IsHub(node)) m_hubsPresent.insert(*key);
        }
        if (IsHub(node)) {
            if (const StationHub* hub = HubOf(m_file, node.portKey, node.shortKey)) node.label = hub->label;
        }
        if (node.label.empty()) {
            if (const StationPort* port = PortOf(m_file, node.portKey, node.shortKey)) {
                node.label = port->label;
                if (port->expected && m_file.Belongs(port->key)) Slot(node);
            }
        }
        if (depth >= kMaxDepth) return;
        std::vector<StationNode> kept;
        for (StationNode& child : node.children) {
            if (!child.portKey.empty() && !BelongsOf(m_file, child.portKey, child.shortKey)) {
                Outside(child, depth + 1);
                continue;
            }
            Node(child, depth + 1);
            kept.push_back(std::move(child));
        }
        node.children = std::move(kept);
    }

    // A whole subtree hidden: counted apart.
    void Outside(const StationNode& node, int depth) {
        ++m_view->outsidePorts;
        if (node.type != USB_TYPE_NO_DEVICE && !IsHub(node)) ++m_view->outsideDevices;
        if (depth >= kMaxDepth) return;
        for (const StationNode& child : node.children) Outside(child, depth + 1);
    }

    bool Present(const std::string& key) const { return m_present.count(key) != 0; }
    bool HubPresent(const std::string& key) const { return m_hubsPresent.count(key) != 0; }

private:
    void Slot(StationNode& node) {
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

void ApplyStation(const StationFile& file, StationScan* scan) {
    if (!file.Loaded()) return;
    StationView& view = scan->station;
    view = StationView();
    view.loaded = true;
    view.name = file.name;
    view.slots = static_cast<int32_t>(file.ExpectedSlots());
    Layer layer(file, &view);
    std::vector<RootHub> roots;
    for (RootHub& root : scan->roots) {
        if (!root.node.portKey.empty() && !BelongsOf(file, root.node.portKey, root.node.shortKey)) {
            layer.Outside(root.node, 0);
            --view.outsidePorts;  // the root hub is no port
            continue;
        }
        layer.Node(root.node, 0);
        roots.push_back(std::move(root));
    }
    scan->roots = std::move(roots);
    // The map and the boards: what stays in the tree, labelled alike.
    std::vector<HubEntry> hubs;
    for (HubEntry& entry : scan->hubs) {
        if (!layer.Present(entry.node.portKey)) continue;
        if (const StationHub* hub = HubOf(file, entry.node.portKey, entry.node.shortKey)) entry.node.label = hub->label;
        hubs.push_back(std::move(entry));
    }
    scan->hubs = std::move(hubs);
    // The boards are nodes of the tree, labelled above: found again in
    // what stays of it.
    scan->IndexBurnDevices();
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
