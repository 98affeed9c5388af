// The scan as one JSON document (--json, the dashboard's /api/tree, the
// broker's tree), and the changes of a watch as JSON lines.
#ifndef VORN_USBSCAN_JSON_H
#define VORN_USBSCAN_JSON_H

#include <functional>
#include <string>

#include "model/diff.h"
#include "model/snapshot.h"

namespace usbscan {

std::string RenderJson(const StationScan& scan);
// The same document, handed to sink piece by piece as it is written;
// false when sink refused a piece.
bool WriteJson(const StationScan& scan, const std::function<bool(const std::string&)>& sink);

// The document once, in both its layouts: indented as --json prints it
// (the dashboard's /api/tree, the broker's tree), and on one line for the
// lines that carry it (ScanJsonLine).
struct ScanDocument {
    std::string indented;  // line end included
    std::string line;      // without a line end
};
ScanDocument RenderDocument(const StationScan& scan);

// One change of --watch --json as one JSON object on one line (JSON Lines).
std::string RenderChangeJson(const PortChange& change, const std::string& time);
// The first JSON line of a watch: the scan's whole document, on one line.
std::string RenderScanJsonLine(const StationScan& scan, const std::string& time);
// The same line around a document RenderDocument wrote on one line.
std::string ScanJsonLine(const std::string& lineDocument, const std::string& time);

}  // namespace usbscan

#endif  // VORN_USBSCAN_JSON_H
