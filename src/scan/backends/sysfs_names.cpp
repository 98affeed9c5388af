#include "scan/backends/sysfs_names.h"

namespace vorn {
namespace sysfs {

namespace {

bool ParseDecimalRun(const std::string& text, std::size_t* at, uint32_t max, uint32_t* value) {
    std::size_t begin = *at;
    uint32_t v = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
        v = v * 10 + static_cast<uint32_t>(text[*at] - '0');
        if (v > max || *at - begin >= 3) return false;
        ++*at;
    }
    // No leading zeros: the kernel never writes them, and "5-02" must not
    // open the device "5-2".
    if (*at == begin || (text[begin] == '0' && *at - begin > 1) || v == 0) return false;
    *value = v;
    return true;
}

}  // namespace

bool IsRootHubName(const std::string& name, uint32_t* bus) {
    if (name.size() > kMaxNameLength || name.compare(0, 3, "usb") != 0) return false;
    std::size_t at = 3;
    return ParseDecimalRun(name, &at, 999, bus) && at == name.size();
}

bool IsDeviceName(const std::string& name, std::vector<uint32_t>* numbers) {
    if (name.size() > kMaxNameLength) return false;
    std::vector<uint32_t> parsed;
    std::size_t at = 0;
    uint32_t value = 0;
    if (!ParseDecimalRun(name, &at, 999, &value)) return false;
    parsed.push_back(value);
    if (at >= name.size() || name[at] != '-') return false;
    ++at;
    for (;;) {
        if (!ParseDecimalRun(name, &at, 255, &value)) return false;
        parsed.push_back(value);
        if (at == name.size()) break;
        if (name[at] != '.') return false;
        ++at;
    }
    if (numbers) *numbers = parsed;
    return true;
}

}  // namespace sysfs
}  // namespace vorn
