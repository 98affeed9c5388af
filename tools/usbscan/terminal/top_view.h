// usbscan --watch --top: the station drawn in place on a terminal, the
// tree in its words and colours, its counts and the last changes at the
// bottom, fitted to the terminal's columns and lines.
#ifndef VORN_USBSCAN_TOP_VIEW_H
#define VORN_USBSCAN_TOP_VIEW_H

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "model/snapshot.h"
#include "terminal/tree.h"

namespace usbscan {

// The lines of a text, without their line ends.
std::vector<std::string> SplitLines(const std::string& text);

// A line cut to `columns` columns on a terminal: colour sequences pass and
// take none, every character takes one; a cut line ends its colour.
std::string FitLine(const std::string& line, std::size_t columns);

// One screen: at most `rows` lines, none wider than style.width. The
// heading first, then the tree; its closing counts and the newest of
// `recent` (short watch lines, oldest first) always at the bottom, the
// tree cut above them (with a line saying how much) where it does not fit.
std::string RenderTopScreen(const StationScan& scan, const TreeStyle& style, std::size_t rows,
                            const std::string& heading, const std::deque<std::string>& recent);

// The screen as the terminal gets it: home, each line cleared to its end,
// the rest of the screen cleared, so a redraw never scrolls or flickers.
std::string TopFrame(const std::string& screen);

// What --top sends once before the first frame and once at the end: the
// terminal's other screen (what was there before comes back at the end)
// with the cursor hidden.
constexpr const char* kTopEnter = "\x1b[?1049h\x1b[?25l";
constexpr const char* kTopLeave = "\x1b[?25h\x1b[?1049l";

}  // namespace usbscan

#endif  // VORN_USBSCAN_TOP_VIEW_H
