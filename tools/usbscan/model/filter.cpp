#include "model/filter.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "common/text.h"

namespace usbscan {
namespace {

// The read-out's own bound (station/station.h): no tree here is deeper.
using vorn::station::kMaxDepth;

bool IsHub(const StationNode& node) { return node.type == USB_TYPE_HUB || node.type == USB_TYPE_ROOT_HUB; }

// --hub takes the port key in either form.
bool IsKey(const StationNode& node, const std::string& key) {
    return node.portKey == key || (!node.shortKey.empty() && node.shortKey == key);
}

class Pruner {
public:
    explicit Pruner(const Filter& filter) : m_filter(filter) {}

    // The node with what the filter keeps below it; false when nothing of
    // it stays.
    bool Prune(const StationNode& node, bool inside, int depth, StationNode* out) {
        inside = inside || (IsHub(node) && !m_filter.hubKey.empty() && IsKey(node, m_filter.hubKey));
        std::vector<StationNode> kept;
        if (IsHub(node) && depth < kMaxDepth) {
            for (const StationNode& child : node.children) {
                StationNode pruned;
                if (Prune(child, inside, depth + 1, &pruned)) kept.push_back(std::move(pruned));
            }
        }
        if (kept.empty() && !Matches(node, inside)) return false;
        *out = node;
        out->children = std::move(kept);
        keys.insert(node.portKey);
        return true;
    }

    std::set<std::string> keys;  // of every node kept

private:
    bool Matches(const StationNode& node, bool inside) const {
        if (!m_filter.hubKey.empty() && !inside) return false;
        if (m_filter.burning && node.type != USB_TYPE_BURN_DEVICE) return false;
        if (m_filter.vendorId >= 0) {
            if (node.vendorId != m_filter.vendorId) return false;
            if (m_filter.productId >= 0 && node.productId != m_filter.productId) return false;
        }
        return true;
    }

    const Filter& m_filter;
};

bool FindHub(const StationNode& node, const std::string& key, int depth) {
    if (!IsHub(node)) return false;
    if (IsKey(node, key)) return true;
    if (depth >= kMaxDepth) return false;
    for (const StationNode& child : node.children) {
        if (FindHub(child, key, depth + 1)) return true;
    }
    return false;
}

}  // namespace

std::string Filter::Describe() const {
    std::string text;
    auto add = [&text](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
    if (burning) add("--burning");
    if (!hubKey.empty()) add("--hub " + hubKey);
    if (vendorId >= 0) add("--vid " + Hex4(vendorId) + (productId >= 0 ? ":" + Hex4(productId) : std::string()));
    return text;
}

bool ParseVidPid(const std::string& text, int32_t* vendorId, int32_t* productId) {
    auto hex4 = [](const std::string& part, int32_t* value) {
        if (part.size() != 4) return false;
        int32_t v = 0;
        for (char c : part) {
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            v = v * 16 + digit;
        }
        *value = v;
        return true;
    };
    const std::size_t colon = text.find(':');
    int32_t vendor = -1, product = -1;
    if (!hex4(text.substr(0, colon), &vendor)) return false;
    if (colon != std::string::npos && !hex4(text.substr(colon + 1), &product)) return false;
    *vendorId = vendor;
    *productId = product;
    return true;
}

bool HasHub(const StationScan& scan, const std::string& key) {
    for (const RootHub& root : scan.roots) {
        if (FindHub(root.node, key, 0)) return true;
    }
    return false;
}

StationScan ApplyFilter(StationScan scan, const Filter& filter) {
    if (!filter.Active()) return scan;  // moved out, not copied
    // The scan's view with its lists pruned: everything the scan tells of
    // itself (its counts, its log and first error, what it could not look
    // at, the devices no hub reached) stays as the whole scan had it.
    scan.filter = filter.Describe();
    Pruner pruner(filter);
    std::vector<RootHub> roots = std::move(scan.roots);
    scan.roots.clear();
    // Where each root hub of the scan lands among those kept: a controller
    // that could not be opened keeps its place before the next one kept.
    std::vector<std::size_t> keptBefore;
    for (const RootHub& root : roots) {
        keptBefore.push_back(scan.roots.size());
        RootHub kept;
        kept.hostController = root.hostController;
        if (pruner.Prune(root.node, false, 0, &kept.node)) scan.roots.push_back(std::move(kept));
    }
    // Boards may sit behind a controller that could not be opened: it stays
    // in every view but one hub's, whose subtree it cannot hide anything of.
    if (filter.hubKey.empty()) {
        for (ControllerFailure& failure : scan.controllerFailures) {
            failure.beforeRoot =
                failure.beforeRoot < keptBefore.size() ? keptBefore[failure.beforeRoot] : scan.roots.size();
        }
    } else {
        scan.controllerFailures.clear();
    }
    auto notKept = [&pruner](const std::string& key) { return pruner.keys.count(key) == 0; };
    scan.hubs.erase(std::remove_if(scan.hubs.begin(), scan.hubs.end(),
                                   [&](const HubEntry& hub) { return notKept(hub.node.portKey); }),
                    scan.hubs.end());
    scan.IndexBurnDevices();
    return scan;
}

}  // namespace usbscan
