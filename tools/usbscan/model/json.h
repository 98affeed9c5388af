// The scan as one JSON document (--json, the dashboard's /api/tree, the
// broker's tree), and the changes of a watch as JSON lines.
#ifndef VORN_USBSCAN_JSON_H
#define VORN_USBSCAN_JSON_H

#include <functional>
#include <string>

#include "model/diff.h"
#include "model/snapshot.h"

namespace usbscan {

std::string RenderJson(const ScanView& scan);
// The same document, handed to sink piece by piece as it is written;
// false when sink refused a piece.
bool WriteJson(const ScanView& scan, const std::function<bool(const std::string&)>& sink);

// One change of --watch --json as one JSON object on one line (JSON Lines).
std::string RenderChangeJson(const PortChange& change, const std::string& time);
// The first JSON line of a watch: the scan's whole document, on one line.
std::string RenderScanJsonLine(const ScanView& scan, const std::string& time);

}  // namespace usbscan

#endif  // VORN_USBSCAN_JSON_H
