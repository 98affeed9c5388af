// The three ways usbscan prints a scan: the tree for a person, one JSON
// document for a script, and one tab-separated line per burning-mode device.
#ifndef VORN_USBSCAN_RENDER_H
#define VORN_USBSCAN_RENDER_H

#include <cstddef>
#include <functional>
#include <string>

#include "snapshot.h"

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

std::string RenderTree(const ScanView& scan, const TreeStyle& style);
// A link speed as the tree and the watch print it: "1.5M", "480M", "5G";
// empty when none is known.
std::string SpeedText(int32_t kbps);
std::string RenderJson(const ScanView& scan);
// The same document, handed to sink piece by piece as it is written;
// false when sink refused a piece.
bool WriteJson(const ScanView& scan, const std::function<bool(const std::string&)>& sink);
// header: a first line naming the columns (for a terminal).
std::string RenderBurnOnly(const ScanView& scan, bool header = false);

// One log line as --log shows it on standard error.
std::string RenderLogLine(int level, const std::string& text);

}  // namespace usbscan

#endif  // VORN_USBSCAN_RENDER_H
