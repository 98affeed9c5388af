// usbscan --watch and --wait: rescans when the machine says something
// changed, and tells what changed at which port, comparing two scans port
// by port through the port key.
#ifndef VORN_USBSCAN_WATCH_H
#define VORN_USBSCAN_WATCH_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "snapshot.h"
#include "watch_events.h"

namespace usbscan {

// What a port holds, as far as a change is concerned.
enum class PortHolds { Nothing, Hub, BurnDevice, Device };
PortHolds Holds(int32_t type);

// One change at one port between two scans. The node is the port as it is
// after the change, or as it was before for a port that is gone.
struct PortChange {
    std::string change;           // "burn-arrived", "hub-left", ... (docs/usbscan-watch.md)
    NodeView node;                // without children
    bool rootHub = false;         // the node is a root hub, not a port
    int32_t previousType = -1;    // the type before; -1: the port did not exist
    int32_t type = -1;            // the type after; -1: the port is gone
    // The same in the words of the tree (StateWord); "nothing" for none.
    std::string previousWord = "nothing";
    std::string word = "nothing";
    // The same as the JSON document names them (StateName); empty for none.
    std::string previousState;
    std::string state;
    // Why the port was in error before a -changed line, when it was.
    std::string previousErrorCause;
    std::string underHub;         // key of the hub that arrived or left with it, if any
    // For a hub that arrived or left: what is, or was, below it.
    int burnDevicesBelow = 0;
    int otherDevicesBelow = 0;
    int hubsBelow = 0;
};

// The key a change is reported under: the port key, else its location.
std::string PortKeyOf(const NodeView& node);

// Every change from one scan to the next: first what left (in the earlier
// tree's order), then what arrived or changed (in the later tree's order);
// a hub's own line comes before the lines of what was below it.
std::vector<PortChange> DiffScans(const ScanView& before, const ScanView& after);

// One line of --watch: the time (UTC, ISO 8601 with milliseconds), the
// change, the port key, the port number, the parent hub and what the port
// holds. RenderChangeJson is the same as one JSON object (JSON Lines).
std::string RenderChangeLine(const PortChange& change, const std::string& time);
// The same for a person at a terminal: one short line in the tree's words
// and colours, that fits `width` columns: the local time, what happened,
// where (hub key and port), what is there, the serial, and how many boards
// are in burning mode now.
struct ShortLineStyle {
    bool colour = false;
    std::size_t width = 80;
};
std::string RenderChangeShort(const PortChange& change, const std::string& localTime, int burningNow,
                              const ShortLineStyle& style);
// "14:03:27": the time of day here.
std::string LocalTimeText();
std::string RenderChangeJson(const PortChange& change, const std::string& time);
// The first JSON line of a watch: the scan's whole document, on one line.
std::string RenderScanJsonLine(const ScanView& scan, const std::string& time);

std::string NowText();

// Scans once; false with *error when nothing could be scanned (a topology
// file being rewritten, say), and the watch goes on with the last scan.
using ScanFunction = std::function<bool(ScanView* scan, std::string* error)>;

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
    std::function<void(const ScanView& last, long leftMs)> status;
    // --wait: set, what is waited for in place of the count of boards.
    std::function<bool(const ScanView& scan)> reached;
    // Told of every rescan that changed something, after its lines were
    // written: the scan as it is now, its changes and the time of the lines.
    // Front-ends beside the standard output (the dashboard, a broker) hang
    // here.
    std::function<void(const ScanView& scan, const std::vector<PortChange>& changes, const std::string& time)> changed;
};

// Waits for the next change worth a rescan: an event, then quiet for the
// settle time (a burst gives one wake; a burst that never ends is cut off
// after kMaxBurstSettles settle times, or when limitMs runs out). Event,
// Stop, or Timeout when limitMs (negative: none) passed before any event.
constexpr int kMaxBurstSettles = 10;
Wake WaitForChange(EventSource& source, long settleMs, long limitMs);

enum class WatchEnd { Stopped, TimedOut, WriteFailed };

// After the first scan (printed by the caller): rescans on every settled
// change and writes one line per change, until stopped or timed out.
WatchEnd RunWatch(const WatchSetup& setup, ScanView first, bool json);

enum class WaitEnd { Reached, TimedOut, Stopped };

// --wait: rescans on every settled change until at least count burning-mode
// devices are present (or setup.reached says so); *last is the last scan.
WaitEnd WaitForBurnDevices(const WatchSetup& setup, long count, ScanView* last);

}  // namespace usbscan

#endif  // VORN_USBSCAN_WATCH_H
