/*
 * Converts between Speed codes and kbit/s through one ascending table indexed by code.
 */
#include "scan/platform.h"

namespace vorn {

namespace {
// USB_DEVICE_SPEED: UsbLowSpeed, UsbFullSpeed, UsbHighSpeed, UsbSuperSpeed.
constexpr int32_t kSpeedOfCode[] = {1500, 12000, 480000, 5000000};
}  // namespace

int32_t SpeedCodeKbps(uint8_t code) { return code < 4 ? kSpeedOfCode[code] : 0; }

uint8_t SpeedCodeOf(int32_t kbps) {
    uint8_t code = 0;
    for (uint8_t i = 1; i < 4; ++i) {
        // The highest threshold reached wins, rounding down: 20000 gives 1, 10000000 gives 3,
        // below 12000 stays 0.
        if (kbps >= kSpeedOfCode[i]) code = i;
    }
    return code;
}

}  // namespace vorn
