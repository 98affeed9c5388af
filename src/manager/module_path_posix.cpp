// Outside Windows the library finds its own file with dladdr: the shared
// object when it is one, the program when it is linked in.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "manager/module_path.h"
#include "text/text_convert.h"

namespace vorn {

const USB_WCHAR kModuleFileName[] = USB_WTEXT("VornUsbScanX3.dll");

namespace {
void Anchor() {}

std::string OwnFilePath() {
    Dl_info info{};
    std::string path;
    if (dladdr(reinterpret_cast<void*>(&Anchor), &info) != 0 && info.dli_fname && *info.dli_fname) {
        path = info.dli_fname;
    }
    // The program's own entry may carry only the name it was started by.
    if (path.empty() || path.find('/') == std::string::npos) {
        char exe[PATH_MAX + 1];
        ssize_t n = readlink("/proc/self/exe", exe, PATH_MAX);
        if (n > 0) path.assign(exe, static_cast<std::size_t>(n));
    }
    if (!path.empty() && path[0] != '/') {
        if (char* full = realpath(path.c_str(), nullptr)) {
            path = full;
            free(full);
        }
    }
    return path;
}
}  // namespace

std::size_t ReadOwnModulePath(USB_WCHAR* buffer, std::size_t capacity) {
    if (!buffer || capacity == 0) return 0;
    std::basic_string<USB_WCHAR> wide = Utf8ToUtf16(OwnFilePath());
    if (wide.empty()) return 0;
    if (wide.size() >= capacity) {
        wide.copy(buffer, capacity - 1);
        buffer[capacity - 1] = 0;
        return capacity;
    }
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = 0;
    return wide.size();
}

}  // namespace vorn
