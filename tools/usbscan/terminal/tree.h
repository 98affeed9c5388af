// The scan for a terminal: the tree for a person (-v, -vv), and one
// tab-separated line per burning-mode device (--burn-only). The JSON
// document is the model's (model/json.h).
#ifndef VORN_USBSCAN_TREE_H
#define VORN_USBSCAN_TREE_H

#include <cstddef>
#include <string>

#include "model/snapshot.h"

namespace usbscan {

struct TreeStyle {
    bool colour = false;
    bool ascii = false;       // "|-" and "`-" instead of line glyphs
    // 0: one line per occupied port; 1: and its location text (a board's
    // device path); 2: everything the library tells, every empty port.
    int verbosity = 0;
    std::size_t width = 80;   // the terminal's columns
    // A command that shows a described machine, for the scan that finds no
    // host controller; empty: none is at hand.
    std::string exampleCommand;
};

std::string RenderTree(const StationScan& scan, const TreeStyle& style);
// A link speed as the tree and the watch print it: "1.5M", "480M", "5G";
// empty when none is known.
std::string SpeedText(int32_t kbps);
// header: a first line naming the columns (for a terminal).
std::string RenderBurnOnly(const StationScan& scan, bool header = false);
// --burn-only for a person at a terminal: a table whose columns line up,
// the port key and the serial first, then the hub, the port and the
// device's name; no row wider than `width` (the name is cut first, then
// the row, with "…"). verbosity 1 and up: each board's location and
// device path whole on lines of their own below its row.
std::string RenderBurnTable(const StationScan& scan, std::size_t width, int verbosity);

// One log line as --log shows it on standard error.
std::string RenderLogLine(int level, const std::string& text);

}  // namespace usbscan

#endif  // VORN_USBSCAN_TREE_H
