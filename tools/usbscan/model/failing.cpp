#include "model/failing.h"

#include "common/text.h"

namespace usbscan {

bool IsBoardState(const std::string& state) {
    return state == "burning" || state == "notBurning" || state == "notConfigured";
}

bool IsFaultState(const std::string& state) { return state == "error" || state == "unreadable"; }

bool IsNewFault(const std::string& before, const std::string& after) {
    return IsFaultState(after) && !IsFaultState(before);
}

namespace {

bool IsHub(const StationNode& node) { return node.type == USB_TYPE_HUB || node.type == USB_TYPE_ROOT_HUB; }

}  // namespace

void FailingPorts::Observe(const std::string& portKey, const std::string& change, const std::string& before,
                           const std::string& after, int64_t ms) {
    bool fault = IsNewFault(before, after);
    // A board that went with its hub, or came with it, left no port behind
    // (the state after or before is none): unplugging a hub is no fault of
    // the ports under it, however often it happens.
    if (EndsWith(change, "-left") && IsBoardState(before) && !after.empty()) m_left[portKey] = ms;
    if (EndsWith(change, "-arrived") && IsBoardState(after) && !before.empty()) {
        auto left = m_left.find(portKey);
        if (left != m_left.end() && ms - left->second <= m_rule.reenumerateSeconds * int64_t{1000}) fault = true;
    }
    std::deque<int64_t>& faults = m_faults[portKey];
    if (fault) faults.push_back(ms);
    // Only the window is kept, and of it no more than the flag needs to
    // tell: memory stays flat however long the watch runs.
    const int64_t from = ms - m_rule.windowSeconds * int64_t{1000};
    while (!faults.empty() && faults.front() < from) faults.pop_front();
    while (faults.size() > static_cast<std::size_t>(m_rule.faults) * 4 + 16) faults.pop_front();
    if (faults.empty()) m_faults.erase(portKey);
}

int FailingPorts::Faults(const std::string& portKey, int64_t ms) const {
    auto it = m_faults.find(portKey);
    if (it == m_faults.end()) return 0;
    const int64_t from = ms - m_rule.windowSeconds * int64_t{1000};
    int n = 0;
    for (int64_t at : it->second) n += at >= from && at <= ms;
    return n;
}

void FailingPorts::Rescan(StationScan* scan, int64_t ms) {
    if (m_haveLast) {
        for (const PortChange& c : DiffScans(m_last, *scan)) {
            Observe(PortKeyOf(c.node), c.change, c.previousState, c.state, ms);
        }
    }
    m_last = *scan;
    m_haveLast = true;
    // The board-left times of ports long quiet go as well.
    for (auto it = m_left.begin(); it != m_left.end();) {
        it = ms - it->second > m_rule.reenumerateSeconds * int64_t{1000} ? m_left.erase(it) : std::next(it);
    }
    scan->failingPorts.clear();
    for (RootHub& root : scan->roots) Mark(root.node, ms, 0, scan);
}

void FailingPorts::Mark(StationNode& node, int64_t ms, int depth, StationScan* scan) const {
    const int faults = Faults(PortKeyOf(node), ms);
    node.faults = faults;
    node.failing = faults >= m_rule.faults;
    node.failingWindowSeconds = m_rule.windowSeconds;
    if (node.failing) scan->failingPorts.push_back(PortKeyOf(node));
    if (!IsHub(node) || depth >= vorn::station::kMaxDepth) return;
    for (StationNode& child : node.children) Mark(child, ms, depth + 1, scan);
}

std::string FailingText(int faults, long windowSeconds) {
    const std::string window = windowSeconds % 3600 == 0 ? std::to_string(windowSeconds / 3600) + " h"
                               : windowSeconds % 60 == 0 ? std::to_string(windowSeconds / 60) + " min"
                                                         : std::to_string(windowSeconds) + " s";
    return std::to_string(faults) + (faults == 1 ? " fault" : " faults") + " in " + window;
}

}  // namespace usbscan
