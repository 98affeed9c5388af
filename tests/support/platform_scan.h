// Scans through any platform and renders everything a host can see of the
// result as text, so two platforms' scans of one machine compare line by
// line: the log, the tree (types, names, paths, locations, hub numbers,
// flags, class GUIDs) and the hub map.
#ifndef VORN_TESTS_PLATFORM_SCAN_H
#define VORN_TESTS_PLATFORM_SCAN_H

#include <cstdint>
#include <string>
#include <vector>

#include "scan/platform.h"

namespace vorn {
namespace testing {

struct ScanReport {
    int32_t result = -1;
    std::vector<std::string> log;   // "I text" / "E text"
    std::vector<std::string> tree;  // one line per node, depth first
    std::vector<std::string> map;   // "key -> location"
};

ScanReport ScanThrough(UsbPlatform& platform);

}  // namespace testing
}  // namespace vorn

#endif  // VORN_TESTS_PLATFORM_SCAN_H
