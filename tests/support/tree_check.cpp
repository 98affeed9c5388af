/*
 * Walks a scanned tree once, parents before children, and checks each node's links, type, texts,
 * location and numbering against what its position demands. The walk gathers the hubs and their
 * paths on the way, and CheckScan then compares these with the scan's result and the host's map.
 * The first fault stops everything and is returned as text. RenderTree is a separate walk that
 * judges nothing and prints the tree for comparison.
 */
#include "tree_check.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

namespace vorn {
namespace testing {
namespace {

bool IsHub(USB_DEVICE_TYPE type) { return type == USB_TYPE_HUB || type == USB_TYPE_ROOT_HUB; }

bool IsKnownType(int32_t type) {
    return type == USB_TYPE_UNCLASSIFIED || type == USB_TYPE_ROOT || type == USB_TYPE_NO_DEVICE ||
           type == USB_TYPE_HOST_CONTROLLER || type == USB_TYPE_HUB || type == USB_TYPE_ROOT_HUB ||
           type == USB_TYPE_BURN_DEVICE || type == USB_TYPE_OTHER_DEVICE || type == USB_TYPE_ERROR;
}

struct Checker {
    std::set<IUSBDevice*> hubs;
    // Kept apart from the hub pointers because two hubs may report the same path: they count as
    // two in the result but share one map key.
    std::set<std::string> hubPaths;
    int32_t hubNumber = 0;
    std::string fault;

    // Returning false lets a check fail and leave Visit in one statement; the callers up the tree
    // pass that false on without adding a fault.
    bool Fail(const std::string& what, CUSBDevice* node) {
        if (fault.empty()) fault = what + " (at '" + node->GetLocation() + "')";
        return false;
    }

    // parentType: what the node hangs under; depth guards a cyclic tree.
    bool Visit(CUSBDevice* node, CUSBDevice* parent, int32_t index, int depth) {
        if (depth > 1000) return Fail("the tree is deeper than any scan makes it", node);
        IUSBDevice* asHost = node;
        const int32_t type = asHost->GetType();
        if (!IsKnownType(type)) return Fail("unknown node type " + std::to_string(type), node);
        if (node->GetParent() != parent) return Fail("parent link does not lead to the parent", node);
        const USB_DEVICE_TYPE parentType = parent ? parent->GetType() : USB_TYPE_ROOT;
        if (!parent && type != USB_TYPE_ROOT) return Fail("the root is not of type root", node);
        if (parent) {
            // Three placements are allowed: controllers under the root, root hubs under
            // controllers, and the remaining types, apart from the root type, under a hub or root
            // hub.
            bool placed = (type == USB_TYPE_HOST_CONTROLLER && parentType == USB_TYPE_ROOT) ||
                          (type == USB_TYPE_ROOT_HUB && parentType == USB_TYPE_HOST_CONTROLLER) ||
                          (type != USB_TYPE_ROOT && type != USB_TYPE_HOST_CONTROLLER && type != USB_TYPE_ROOT_HUB &&
                           IsHub(parentType));
            if (!placed) return Fail("a node of type " + std::to_string(type) + " under one of type " +
                                         std::to_string(parentType), node);
        }
        // Every text a host may read must be whole.
        const std::string& name = asHost->GetName();
        const std::string& path = asHost->GetDevicePath();
        // A strlen beyond size() means that the terminator is missing. A zero inside the text
        // makes strlen shorter and passes.
        if (std::strlen(name.c_str()) > name.size() || std::strlen(path.c_str()) > path.size()) {
            return Fail("a text is not terminated", node);
        }
        const std::string location = asHost->GetLocation();
        // Locations grow by zero-based child position: below a controller located at "X", the root
        // hub is "X/P0" and its third child "X/P0/P2".
        if (parent && parentType != USB_TYPE_ROOT) {
            std::string expected = parent->GetLocation() + "/P" + std::to_string(index);
            if (location != expected) return Fail("location '" + location + "' is not '" + expected + "'", node);
        } else if (type == USB_TYPE_HOST_CONTROLLER && location != name) {
            return Fail("a host controller's location is not its name", node);
        } else if (type == USB_TYPE_ROOT && !location.empty()) {
            return Fail("the root has a location", node);
        }

        const uint32_t count = asHost->GetChildCount();
        if (count != node->GetChildren().size()) return Fail("child count differs from the children", node);
        if (asHost->GetChild(count) != nullptr) return Fail("a child past the last is not null", node);
        const bool container = type == USB_TYPE_ROOT || type == USB_TYPE_HOST_CONTROLLER || IsHub(node->GetType());
        if (!container && count != 0) return Fail("a leaf has children", node);
        if (type == USB_TYPE_HOST_CONTROLLER && count > 1) return Fail("a host controller has two root hubs", node);

        if (IsHub(node->GetType())) {
            hubs.insert(node);
            hubPaths.insert(path);
            // A hub takes its number before its children are visited, so the numbers run from 1 in
            // depth-first order across all controllers.
            if (asHost->GetHubNumber() != ++hubNumber) return Fail("hub numbers are not in visiting order", node);
        } else if (container) {
            if (asHost->GetHubNumber() != 0) return Fail("the root or a host controller has a hub number", node);
        } else {
            // A leaf carries the latest number given, which need not be its parent's: under root
            // hub 1, a leaf that follows a nested hub 2 must say 2.
            if (asHost->GetHubNumber() != hubNumber) return Fail("a leaf's hub number is not the last one given", node);
            if (asHost->GetPortIndex() != index) return Fail("a leaf's port index is not its position", node);
        }
        bool burnChild = false;
        for (uint32_t i = 0; i < count; ++i) {
            IUSBDevice* child = asHost->GetChild(i);
            if (child != node->GetChildren()[i]) return Fail("GetChild differs from the children", node);
            // Direct children alone count; a burning device deeper down sets the flag on its own
            // parent, not here.
            burnChild = burnChild || child->GetType() == USB_TYPE_BURN_DEVICE;
            if (!Visit(node->GetChildren()[i], node, static_cast<int32_t>(i), depth + 1)) return false;
        }
        if (asHost->TestFlags(USB_FLAG_BURN_DEVICE_ATTACHED) != (burnChild ? 1 : 0)) {
            return Fail("the burning-device flag does not match the children", node);
        }
        return true;
    }
};

void Render(std::ostringstream& out, CUSBDevice* node, int depth) {
    IUSBDevice* d = node;
    const unsigned char* guid = reinterpret_cast<const unsigned char*>(d->GetClassGuid());
    char hex[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[32], hence 33 chars.
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", guid[i]);
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << d->GetType() << " '" << d->GetName() << "' '"
        << d->GetDevicePath() << "' @" << d->GetLocation() << " hub " << d->GetHubNumber() << " port "
        << d->GetPortIndex() << " flags " << d->TestFlags(~0u) << " guid " << hex << " children "
        << d->GetChildCount() << "\n";
    for (CUSBDevice* child : node->GetChildren()) Render(out, child, depth + 1);
}

}  // namespace

std::string CheckScan(CUSBDevice* root, const HubMap& map, int32_t result, bool mapWasEmpty) {
    if (!root) return "no tree is held";
    Checker checker;
    // The index of -1 is not compared with anything, since the root has no parent and is no leaf.
    if (!checker.Visit(root, nullptr, -1, 0)) return checker.fault;
    // Root hubs count too, so one root hub with one hub below it needs a result of 2. A negative
    // result cannot match and is reported here.
    if (result != static_cast<int32_t>(checker.hubs.size())) {
        return "result " + std::to_string(result) + " but " + std::to_string(checker.hubs.size()) + " hubs";
    }
    for (const auto& entry : map) {
        // Membership is checked by pointer first, so a value that is not in this tree is reported
        // without being dereferenced.
        if (checker.hubs.count(entry.second) == 0) return "map value for '" + entry.first + "' is not a hub of this tree";
        if (entry.second->GetDevicePath() != entry.first) return "map key '" + entry.first + "' is not its hub's path";
    }
    // A map that held entries beforehand may keep more keys than this tree has paths, so the sizes
    // are compared just for one that began empty.
    if (mapWasEmpty && map.size() != checker.hubPaths.size()) {
        return "the map has " + std::to_string(map.size()) + " keys for " + std::to_string(checker.hubPaths.size()) +
               " hub paths";
    }
    return "";
}

std::string RenderTree(CUSBDevice* root) {
    std::ostringstream out;
    if (root) Render(out, root, 0);
    return out.str();
}

}  // namespace testing
}  // namespace vorn
