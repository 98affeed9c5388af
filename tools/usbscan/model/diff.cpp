/*
 * Turns the station diff's raw results into PortChange records that stand on their own, with the
 * words a person reads. DiffScans runs the diff over the roots of both scans and hands each result
 * to MakeChange, which copies the node and puts the facts before and after into words. For a board
 * present on both sides, BoardDifference adds which facts differ.
 */
#include "model/diff.h"

#include <map>
#include <string>
#include <vector>

namespace usbscan {
namespace {

// The device number of a Linux device node, "/dev/bus/usb/001/009": 9;
// -1 for any other path.
long DeviceNumber(const std::string& path) {
    const std::string head = "/dev/bus/usb/";
    // The 7 is three bus digits, a slash and three device digits, so the index reads below stay in
    // range.
    if (path.size() != head.size() + 7 || path.compare(0, head.size(), head) != 0 || path[head.size() + 3] != '/')
        return -1;
    long number = 0;
    for (std::size_t i = head.size(); i < path.size(); ++i) {
        if (i == head.size() + 3) continue;
        if (path[i] < '0' || path[i] > '9') return -1;
        // Bus digits are checked but not counted: "001/009" gives 9, not 1009.
        if (i > head.size() + 3) number = number * 10 + (path[i] - '0');
    }
    return number;
}

// Which facts of a board differ between two scans, in a few words.
std::string BoardDifference(const vorn::station::NodeFacts& before, const vorn::station::NodeFacts& after) {
    std::vector<std::string> parts;
    if (before.devicePath != after.devicePath) {
        const long was = DeviceNumber(before.devicePath), now = DeviceNumber(after.devicePath);
        // Numbers are shown only when both paths parse; otherwise -1 would end up in the text.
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

PortChange MakeChange(const vorn::station::TreeChange& found) {
    PortChange change;
    change.change = found.change;
    change.node = static_cast<const StationNode&>(*found.node);
    // The copy brings the whole subtree along; a change tells of one port only.
    change.node.children.clear();
    change.rootHub = found.rootHub;
    const vorn::station::NodeFacts* before = found.before;
    const vorn::station::NodeFacts* after = found.after;
    change.previousType = before ? before->type : -1;
    change.type = after ? after->type : -1;
    change.underHub = found.underHub;
    // With no facts on a side, its word stays "nothing" and its state empty, which
    // FailingPorts::Observe reads as no port there.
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
    change.burnDevicesBelow = found.burnDevicesBelow;
    change.otherDevicesBelow = found.otherDevicesBelow;
    change.hubsBelow = found.hubsBelow;
    return change;
}

}  // namespace

std::vector<PortChange> DiffScans(const StationScan& before, const StationScan& after) {
    // These results hold pointers, so MakeChange copies what they point to while both scans are
    // still alive.
    const std::vector<vorn::station::TreeChange> found = vorn::station::DiffTrees(StationTree(), RootsOf(before), RootsOf(after));
    std::vector<PortChange> changes;
    changes.reserve(found.size());
    for (const vorn::station::TreeChange& change : found) changes.push_back(MakeChange(change));
    return changes;
}

bool IsChanged(const PortChange& c) { return vorn::station::IsChangedKind(c.change); }

}  // namespace usbscan
