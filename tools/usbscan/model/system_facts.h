// What usbscan adds to a scan of this machine from the system itself,
// beside the library: on Linux, vendor and model names from udev's hardware
// database, and the devices sysfs lists that no hub's port reached. Scans
// of described machines (--topology) get none of it: their output must not
// depend on the machine they are shown on.
#ifndef VORN_USBSCAN_SYSTEM_FACTS_H
#define VORN_USBSCAN_SYSTEM_FACTS_H

#include <string>

#include "model/snapshot.h"

namespace usbscan {

void AddSystemFacts(StationScan* scan);

// Whether the hardware database can be read here; *why says why not.
bool HardwareDatabaseAvailable(std::string* why);

// The database's names for a vendor and product; false when it has none.
bool HardwareDatabaseNames(int32_t vendorId, int32_t productId, std::string* vendor, std::string* model);

// The devices below sysfsRoot ("/sys/bus/usb/devices") whose kernel names
// are not among the scan's ports, as "3-4 0781:5581 SanDisk Ultra".
std::vector<std::string> UnreachedDevices(const StationScan& scan, const std::string& sysfsRoot);

}  // namespace usbscan

#endif  // VORN_USBSCAN_SYSTEM_FACTS_H
