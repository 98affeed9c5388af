// usbscan --watch and --wait: rescans when the machine says something
// changed, and writes what changed at which port (model/diff.h) as lines.
#ifndef VORN_USBSCAN_WATCH_H
#define VORN_USBSCAN_WATCH_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/diff.h"
#include "model/snapshot.h"
#include "terminal/watch_lines.h"
#include "common/stop_signal.h"
#include "watch/watch_events.h"

namespace usbscan {

// Now, as the lines of a watch give it: UTC, ISO 8601 with milliseconds.
std::string NowText();

// Scans once; false with *error when nothing could be scanned (a topology
// file being rewritten, say), and the watch goes on with the last scan.
using ScanFunction = std::function<bool(StationScan* scan, std::string* error)>;

struct WatchSetup {
    EventSource* source = nullptr;
    StopSignal* stop = nullptr;
    ScanFunction scan;
    long settleMs = 250;
    long timeoutMs = -1;                          // -1: until stopped
    std::function<std::string()> clock = NowText; // the time of a line
    // Set: the change lines for a person (RenderChangeShort) in place of
    // the full ones; not with JSON.
    bool shortLines = false;
    ShortLineStyle shortStyle;
    std::function<std::string()> localClock = LocalTimeText;
    std::function<bool(const std::string&)> out;  // standard output; false: write failed
    std::function<void(const std::string&)> note; // one message for standard error
    // --wait: what is present and the time left, after every scan and at
    // least once a second.
    std::function<void(const StationScan& last, long leftMs)> status;
    // --wait: set, what is waited for in place of the count of boards.
    std::function<bool(const StationScan& scan)> reached;
    // Called at least every tickMs while the watch waits (a terminal view
    // looks at the terminal's size there).
    std::function<void()> tick;
    long tickMs = 200;
    // Told of every rescan that changed something, after its lines were
    // written: the scan as it is now, its changes and the time of the lines.
    // Front-ends beside the standard output (the dashboard, a broker) hang
    // here.
    std::function<void(const StationScan& scan, const std::vector<PortChange>& changes, const std::string& time)>
        changed;
};

enum class WatchEnd { Stopped, TimedOut, WriteFailed };

// After the first scan (printed by the caller): rescans on every settled
// change and writes one line per change, until stopped or timed out.
WatchEnd RunWatch(const WatchSetup& setup, StationScan first, bool json);

enum class WaitEnd { Reached, TimedOut, Stopped };

// --wait: rescans on every settled change until at least count burning-mode
// devices are present (or setup.reached says so); *last is the last scan.
WaitEnd WaitForBurnDevices(const WatchSetup& setup, long count, StationScan* last);

}  // namespace usbscan

#endif  // VORN_USBSCAN_WATCH_H
