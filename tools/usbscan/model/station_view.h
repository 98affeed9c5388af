// The station file laid over a scan: labels on the hubs and ports it names,
// the ports outside the station taken out (and counted), the slots of the
// expected layout marked waiting when empty, and the hubs it names that
// are not there kept as missing.
#ifndef VORN_USBSCAN_MODEL_STATION_VIEW_H
#define VORN_USBSCAN_MODEL_STATION_VIEW_H

#include <string>

#include "model/station_file.h"
#include "model/snapshot.h"

namespace usbscan {

// Without a loaded station file the scan stays as it is.
void ApplyStation(const StationFile& station, StationScan* scan);

// The key of the hub a port is on: its key up to the last "." or "-"
// ("1-2.3" is on "1-2", "1-2" on "1"); empty for a root hub's key.
std::string ParentKey(const std::string& portKey);

// "Station Line 3: 22 of 24 slots burning, 2 waiting; missing: Fixture B."
// for the tree's closing lines; empty without a station file.
std::string StationSummaryText(const StationView& station);

}  // namespace usbscan

#endif  // VORN_USBSCAN_MODEL_STATION_VIEW_H
