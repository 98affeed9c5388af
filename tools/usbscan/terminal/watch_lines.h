// The lines --watch writes for a change: one full line for a log or a
// script, or a short one for a person at a terminal.
#ifndef VORN_USBSCAN_WATCH_LINES_H
#define VORN_USBSCAN_WATCH_LINES_H

#include <cstddef>
#include <string>

#include "model/diff.h"

namespace usbscan {

// One line of --watch: the time (UTC, ISO 8601 with milliseconds), the
// change, the port key, the port number, the parent hub and what the port
// holds.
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

}  // namespace usbscan

#endif  // VORN_USBSCAN_WATCH_LINES_H
