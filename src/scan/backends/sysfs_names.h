// The kernel's names of USB devices on the bus: "usbN" for the root hub of
// bus N, "B-P" and "B-P.P..." for the device behind a chain of ports.
#ifndef VORN_SCAN_BACKENDS_SYSFS_NAMES_H
#define VORN_SCAN_BACKENDS_SYSFS_NAMES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {
namespace sysfs {

// Kernel device names grow by one ".P" per hub tier; USB allows five below
// the root hub, so anything much longer is not a USB device name.
constexpr std::size_t kMaxNameLength = 64;
// "usbN": the root hub of bus N.
bool IsRootHubName(const std::string& name, uint32_t* bus);

// "B-P" or "B-P.P...": the device on port P of the root hub of bus B, or of
// the hub named by the part before the last dot. *numbers (may be null)
// gets B and the ports, for ordering.
bool IsDeviceName(const std::string& name, std::vector<uint32_t>* numbers);

// "D:C.I": interface I of configuration C of the device D, named as the
// kernel names it ("5-2:1.0"; a root hub's device part is "B-0", "5-0:1.0"
// for usb5). *device gets the device's own name ("5-2", "usb5") and
// *configuration C (1 to 255).
bool IsInterfaceName(const std::string& name, std::string* device, uint32_t* configuration);

// A folder path that can reach a log line or a node as it is: UTF-8, and
// no control character (C0, DEL, C1, the line and paragraph separators),
// so that no folder name can end a log line or forge one.
bool IsShowablePath(const std::string& path);

}  // namespace sysfs
}  // namespace vorn

#endif  // VORN_SCAN_BACKENDS_SYSFS_NAMES_H
