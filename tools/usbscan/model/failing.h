// Ports that keep failing: a port with repeated faults within a window
// (the station file's `failing`, with defaults) is flagged on its node, so
// that the tree, the watch, the JSON document and the dashboard mark it.
// A fault is a change that puts the port in error or makes it unreadable
// (over-current, an enumeration that failed), or a board that comes back
// within a few seconds of leaving (it re-enumerates; a person swapping
// boards takes longer).
#ifndef VORN_USBSCAN_MODEL_FAILING_H
#define VORN_USBSCAN_MODEL_FAILING_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "model/diff.h"
#include "model/snapshot.h"
#include "model/station_file.h"

namespace usbscan {

class FailingPorts {
public:
    explicit FailingPorts(const FailingRule& rule) : m_rule(rule) {}

    // One change at a port, at ms (since 1970): from a watch, or read back
    // from the history. before and after are the port's states as the JSON
    // document names them (empty: nothing there).
    void Observe(const std::string& portKey, const std::string& change, const std::string& before,
                 const std::string& after, int64_t ms);
    // A watch's rescan: its changes since the scan before (none for the
    // first), then the marks on the nodes of the ports that keep failing.
    void Rescan(StationScan* scan, int64_t ms);
    // The faults within the window before ms; 0 when none.
    int Faults(const std::string& portKey, int64_t ms) const;

    const FailingRule& rule() const { return m_rule; }

private:
    void Mark(StationNode& node, int64_t ms, int depth, StationScan* scan) const;

    FailingRule m_rule;
    std::map<std::string, std::deque<int64_t>> m_faults;  // per port, oldest first, within the window
    std::map<std::string, int64_t> m_left;                // when a board last left each port
    StationScan m_last;
    bool m_haveLast = false;
};

// The port states (as the JSON document names them) that hold one of our
// boards, and those of a port at fault; what the history's reports count
// by the same rules.
bool IsBoardState(const std::string& state);
bool IsFaultState(const std::string& state);
// A change that puts the port at fault (not another cause of a fault it
// was at already).
bool IsNewFault(const std::string& before, const std::string& after);

// "4 faults in 60 min" for the lines that flag a port.
std::string FailingText(int faults, long windowSeconds);

}  // namespace usbscan

#endif  // VORN_USBSCAN_MODEL_FAILING_H
