// What a person asked to see of a scan: --burning, --hub KEY, --vid
// VID[:PID]. Every view (tree, JSON, --burn-only, the watch) is drawn from
// the scan the filter leaves, so they all honour it alike.
#ifndef VORN_USBSCAN_FILTER_H
#define VORN_USBSCAN_FILTER_H

#include <cstdint>
#include <string>

#include "model/snapshot.h"

namespace usbscan {

struct Filter {
    bool burning = false;     // only burning-mode boards and the hubs on the way to them
    std::string hubKey;       // only this hub's subtree (and the hubs on the way to it)
    int32_t vendorId = -1;    // only devices and hubs with this idVendor ...
    int32_t productId = -1;   // ... and idProduct (-1: any)

    bool Active() const { return burning || !hubKey.empty() || vendorId >= 0; }
    // "--burning --vid 5A17": the filter as the command line gave it.
    std::string Describe() const;
};

// "5A17" or "5a17:c003": four hex digits, with a product after a colon.
bool ParseVidPid(const std::string& text, int32_t* vendorId, int32_t* productId);

// The scan with only its lists pruned to what the filter keeps: the ports
// it asks for, the hubs on the way to them (without their other ports), and
// the hub-map entries and burning-mode devices among them; with --hub also
// without the controllers that reached no root hub. Everything else (the
// counts, the log and its first error, the hubs that could not be read,
// the devices no hub reached, whether the scan could look at all) stays the
// whole scan's. A scan without a filter comes back as it is.
StationScan ApplyFilter(StationScan scan, const Filter& filter);

// Whether any hub of the scan (root hubs included) has the port key.
bool HasHub(const StationScan& scan, const std::string& key);

}  // namespace usbscan

#endif  // VORN_USBSCAN_FILTER_H
