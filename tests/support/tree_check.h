// Soundness of a finished scan as a host sees it: the result, the host's map
// and every node reached through IUSBDevice. Free of any test framework, so
// the fuzzer shares it with the tests.
#ifndef VORN_TESTS_TREE_CHECK_H
#define VORN_TESTS_TREE_CHECK_H

#include <string>

#include "VornUsbScanX3.h"
#include "device/usb_device.h"

namespace vorn {
namespace testing {

// Empty when sound, else the first fault found. mapWasEmpty: the host's map
// held nothing before the scan, so every hub's device path must be a key.
std::string CheckScan(CUSBDevice* root, const HubMap& map, int32_t result, bool mapWasEmpty = true);

// Every node, one line each in depth-first order, with everything a host
// can read of it; two scans that give the same text gave the same tree.
std::string RenderTree(CUSBDevice* root);

}  // namespace testing
}  // namespace vorn

#endif  // VORN_TESTS_TREE_CHECK_H
