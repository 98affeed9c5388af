// Reads the full file path of the library's own module, as
// GetModuleFileNameW(GetModuleHandleW("VornUsbScanX3.dll"), ...) does on
// Windows: when that module is not loaded (the library is linked into the
// program itself) it is the program's path. Returns the length written
// without terminator, 0 on failure, or capacity when the path did not fit
// (then the buffer holds the path cut to capacity - 1 and a terminator).
#ifndef VORN_MANAGER_MODULE_PATH_H
#define VORN_MANAGER_MODULE_PATH_H

#include <cstddef>

#include "VornUsbScanX3.h"

namespace vorn {
constexpr std::size_t kModulePathCapacity = 260;  // MAX_PATH
extern const USB_WCHAR kModuleFileName[];          // "VornUsbScanX3.dll"

std::size_t ReadOwnModulePath(USB_WCHAR* buffer, std::size_t capacity);
}  // namespace vorn

#endif  // VORN_MANAGER_MODULE_PATH_H
