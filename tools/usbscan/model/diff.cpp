#include "model/diff.h"

#include <map>
#include <string>
#include <vector>

namespace usbscan {
namespace {

// A scan's ports (and root hubs) by key; the first of a repeated key wins,
// as it does in the hub map.
using PortIndex = std::map<std::string, const StationNode*>;

void IndexPorts(const StationNode& node, PortIndex& index, int depth) {
    index.emplace(PortKeyOf(node), &node);
    if (depth >= 64) return;
    for (const StationNode& child : node.children) IndexPorts(child, index, depth + 1);
}

PortIndex IndexScan(const StationScan& scan) {
    PortIndex index;
    for (const RootHub& root : scan.roots) IndexPorts(root.node, index, 0);
    return index;
}

PortHolds HoldsAt(const PortIndex& index, const std::string& key) {
    auto it = index.find(key);
    return it == index.end() ? PortHolds::Nothing : Holds(it->second->type);
}

const StationNode* Find(const PortIndex& index, const std::string& key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

void CountBelow(const StationNode& hub, PortChange& change, int depth) {
    if (depth >= 64) return;
    for (const StationNode& port : hub.children) {
        switch (Holds(port.type)) {
            case PortHolds::BurnDevice: ++change.burnDevicesBelow; break;
            case PortHolds::Device: ++change.otherDevicesBelow; break;
            case PortHolds::Hub:
                ++change.hubsBelow;
                CountBelow(port, change, depth + 1);
                break;
            case PortHolds::Nothing: break;
        }
    }
}

// The device number of a Linux device node, "/dev/bus/usb/001/009": 9;
// -1 for any other path.
long DeviceNumber(const std::string& path) {
    const std::string head = "/dev/bus/usb/";
    if (path.size() != head.size() + 7 || path.compare(0, head.size(), head) != 0 || path[head.size() + 3] != '/')
        return -1;
    long number = 0;
    for (std::size_t i = head.size(); i < path.size(); ++i) {
        if (i == head.size() + 3) continue;
        if (path[i] < '0' || path[i] > '9') return -1;
        if (i > head.size() + 3) number = number * 10 + (path[i] - '0');
    }
    return number;
}

// Which facts of a board differ between two scans, in a few words.
std::string BoardDifference(const StationNode& before, const StationNode& after) {
    std::vector<std::string> parts;
    if (before.devicePath != after.devicePath) {
        const long was = DeviceNumber(before.devicePath), now = DeviceNumber(after.devicePath);
        parts.push_back(was >= 0 && now >= 0 ? "device " + std::to_string(was) + " -> " + std::to_string(now)
                                             : std::string("new device path"));
    }
    if (before.serial != after.serial) {
        // The line shows the serial now; what it was is the news.
        parts.push_back(before.serial.empty() ? std::string("new serial")
                                              : "serial was " + before.serial);
    }
    if (before.name != after.name) parts.push_back("hardware ID " + after.name);
    std::string text;
    for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
    return text;
}

PortChange MakeChange(const char* what, const StationNode& node, bool rootHub, const StationNode* before,
                      const StationNode* after, const std::string& underHub) {
    PortChange change;
    change.change = what;
    change.node = node;
    change.node.children.clear();
    change.rootHub = rootHub;
    change.previousType = before ? before->type : -1;
    change.type = after ? after->type : -1;
    change.underHub = underHub;
    if (before) {
        change.previousWord = StateWord(StateOf(*before));
        change.previousState = StateName(StateOf(*before));
        if (after) change.previousErrorCause = before->errorCause;
    }
    if (after) {
        change.word = StateWord(StateOf(*after));
        change.state = StateName(StateOf(*after));
    }
    if (before && after && Holds(before->type) == PortHolds::BurnDevice && Holds(after->type) == PortHolds::BurnDevice)
        change.whatChanged = BoardDifference(*before, *after);
    if (Holds(node.type) == PortHolds::Hub) CountBelow(node, change, 0);
    return change;
}

const char* Named(PortHolds holds, bool arrived) {
    switch (holds) {
        case PortHolds::Hub: return arrived ? "hub-arrived" : "hub-left";
        case PortHolds::BurnDevice: return arrived ? "burn-arrived" : "burn-left";
        default: return arrived ? "device-arrived" : "device-left";
    }
}

// The same device still there, but another one, or in another state: the
// fields the station's field table marks. A port that stays in error but
// for another reason has changed too: the reason is what a person acts on.
bool BurnDeviceDiffers(const StationNode& a, const StationNode& b) {
    return vorn::station::FieldsDiffer(a, b, vorn::station::kBurnDeviceChange);
}

bool DeviceDiffers(const StationNode& a, const StationNode& b) {
    return vorn::station::FieldsDiffer(a, b, vorn::station::kDeviceChange);
}

class Differ {
public:
    Differ(const StationScan& before, const StationScan& after)
        : m_before(before), m_after(after), m_beforeIndex(IndexScan(before)), m_afterIndex(IndexScan(after)) {}

    std::vector<PortChange> Run() {
        for (const RootHub& root : m_before.roots) Left(root.node, true, std::string(), 0);
        for (const RootHub& root : m_after.roots) Arrived(root.node, true, std::string(), 0);
        return std::move(m_changes);
    }

private:
    // What the earlier tree held and the later one no longer holds there.
    void Left(const StationNode& node, bool rootHub, const std::string& underHub, int depth) {
        const std::string key = PortKeyOf(node);
        const PortHolds was = Holds(node.type);
        const PortHolds now = HoldsAt(m_afterIndex, key);
        bool left = was != PortHolds::Nothing &&
                    (now == PortHolds::Nothing || (was == PortHolds::Hub) != (now == PortHolds::Hub));
        if (left) m_changes.push_back(MakeChange(Named(was, false), node, rootHub, &node, Find(m_afterIndex, key), underHub));
        if (was != PortHolds::Hub || depth >= 64) return;
        const std::string below = left ? key : underHub;
        for (const StationNode& child : node.children) Left(child, false, below, depth + 1);
    }

    // What the later tree holds that the earlier one did not, or not so.
    void Arrived(const StationNode& node, bool rootHub, const std::string& underHub, int depth) {
        const std::string key = PortKeyOf(node);
        const PortHolds now = Holds(node.type);
        const StationNode* before = Find(m_beforeIndex, key);
        const PortHolds was = before ? Holds(before->type) : PortHolds::Nothing;
        bool arrived = now != PortHolds::Nothing &&
                       (was == PortHolds::Nothing || (was == PortHolds::Hub) != (now == PortHolds::Hub));
        if (arrived) {
            m_changes.push_back(MakeChange(Named(now, true), node, rootHub, before, &node, underHub));
        } else if (now == PortHolds::Hub && was == PortHolds::Hub) {
            // A hub that could be read and now cannot (or the other way, or
            // for another reason): what is below it may not say so.
            if (before->cause != node.cause || before->causeDetail != node.causeDetail)
                m_changes.push_back(MakeChange("hub-changed", node, rootHub, before, &node, underHub));
        } else if (now != PortHolds::Nothing && now != PortHolds::Hub) {
            const bool burn = now == PortHolds::BurnDevice || was == PortHolds::BurnDevice;
            const bool changed = was != now || (burn ? BurnDeviceDiffers(*before, node) : DeviceDiffers(*before, node));
            if (changed)
                m_changes.push_back(
                    MakeChange(burn ? "burn-changed" : "device-changed", node, rootHub, before, &node, underHub));
        }
        if (now != PortHolds::Hub || depth >= 64) return;
        const std::string below = arrived ? key : underHub;
        for (const StationNode& child : node.children) Arrived(child, false, below, depth + 1);
    }

    const StationScan& m_before;
    const StationScan& m_after;
    PortIndex m_beforeIndex, m_afterIndex;
    std::vector<PortChange> m_changes;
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

std::string PortKeyOf(const StationNode& node) { return node.portKey.empty() ? node.location : node.portKey; }

std::vector<PortChange> DiffScans(const StationScan& before, const StationScan& after) {
    return Differ(before, after).Run();
}

bool IsChanged(const PortChange& c) {
    return c.change == "burn-changed" || c.change == "device-changed" || c.change == "hub-changed";
}

}  // namespace usbscan
