// The device the scan looks for: the maker's board in burning mode, known
// by the start of its hardware ID (letter case ignored) and a non-zero
// configuration value. The scan classifies ports by the prefix; usbscan
// uses the vendor ID to point out the maker's boards that are not in
// burning mode.
#ifndef VORN_SCAN_TARGET_DEVICE_H
#define VORN_SCAN_TARGET_DEVICE_H

#include <cstddef>
#include <cstdint>

namespace vorn {

constexpr char kTargetHardwareIdPrefix[] = "USB\\VID_5A17&PID_C003";
constexpr std::size_t kTargetHardwareIdPrefixLength = sizeof kTargetHardwareIdPrefix - 1;  // 21
constexpr int32_t kTargetVendorId = 0x5A17;
constexpr int32_t kTargetProductId = 0xC003;

namespace target_device_detail {
constexpr int32_t Hex4(const char* digits) {
    int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = digits[i];
        value = value * 16 + (c >= 'A' ? c - 'A' + 10 : c - '0');
    }
    return value;
}
}  // namespace target_device_detail

// The IDs and the prefix are one fact written twice: keep them in step.
static_assert(target_device_detail::Hex4(kTargetHardwareIdPrefix + 8) == kTargetVendorId, "vendor ID");
static_assert(target_device_detail::Hex4(kTargetHardwareIdPrefix + 17) == kTargetProductId, "product ID");

}  // namespace vorn

#endif  // VORN_SCAN_TARGET_DEVICE_H
