// The library's own file, looked up by its fixed module name. Linked into a
// program instead of loaded as the DLL, no module has that name, the handle
// is null and the system reports the program's own path.
#include <windows.h>

#include "manager/module_path.h"

namespace vorn {

// The C interface library, built from the same sources, has a name of its own.
#ifndef VORN_MODULE_FILE_NAME
#define VORN_MODULE_FILE_NAME L"VornUsbScanX3.dll"
#endif
const USB_WCHAR kModuleFileName[] = VORN_MODULE_FILE_NAME;

std::size_t ReadOwnModulePath(USB_WCHAR* buffer, std::size_t capacity) {
    if (!buffer || capacity == 0) return 0;
    HMODULE module = ::GetModuleHandleW(kModuleFileName);
    // A result equal to the capacity means the path was cut (and, on the
    // systems that do so, terminated at capacity - 1).
    DWORD length = ::GetModuleFileNameW(module, buffer, static_cast<DWORD>(capacity));
    if (length >= capacity) {
        buffer[capacity - 1] = 0;
        return capacity;
    }
    return length;
}

}  // namespace vorn
