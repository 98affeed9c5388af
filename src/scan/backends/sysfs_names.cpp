/*
 * Checks strings against the grammar of bus names and takes out their numbers; a separate check
 * tells whether a path can be shown. The three name checks share one number parser that moves a
 * cursor through the string, while each caller sets the range and tests the separator or end that
 * follows. An interface name reuses the device name check for the part before its colon. Nothing
 * is kept between calls.
 */
#include "scan/backends/sysfs_names.h"

namespace vorn {
namespace sysfs {

namespace {

// A failed call may leave *at partway through the digits, but *value is written on success only.
// The run ends at the first other character, which the caller must check.
bool ParseDecimalRun(const std::string& text, std::size_t* at, uint32_t max, uint32_t* value) {
    std::size_t begin = *at;
    uint32_t v = 0;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
        v = v * 10 + static_cast<uint32_t>(text[*at] - '0');
        // Tested at every digit, so v stays below 10000 and cannot wrap, however long the run.
        // With max 255, "256" fails at its third digit.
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
    // "usb5x" is refused here, yet *bus is already 5: the caller may use it only when the result
    // is true.
    return ParseDecimalRun(name, &at, 999, bus) && at == name.size();
}

bool IsDeviceName(const std::string& name, std::vector<uint32_t>* numbers) {
    if (name.size() > kMaxNameLength) return false;
    // At most one number for every two characters ("1-2.3.4"), kept on the
    // stack until the name is known to be one.
    uint32_t parsed[kMaxNameLength / 2 + 1];
    std::size_t count = 0;
    std::size_t at = 0;
    uint32_t value = 0;
    if (!ParseDecimalRun(name, &at, 999, &value)) return false;
    parsed[count++] = value;
    if (at >= name.size() || name[at] != '-') return false;
    ++at;
    for (;;) {
        if (!ParseDecimalRun(name, &at, 255, &value)) return false;
        parsed[count++] = value;
        if (at == name.size()) break;
        if (name[at] != '.') return false;
        ++at;
    }
    // "5-2.4" gives 5, 2, 4. A refused name leaves the caller's vector as it was.
    if (numbers) numbers->assign(parsed, parsed + count);
    return true;
}

bool IsInterfaceName(const std::string& name, std::string* device, uint32_t* configuration) {
    if (name.size() > kMaxNameLength) return false;
    const std::size_t colon = name.find(':');
    if (colon == std::string::npos) return false;
    const std::string owner = name.substr(0, colon);
    std::size_t at = colon + 1;
    uint32_t value = 0, number = 0;
    if (!ParseDecimalRun(name, &at, 255, &value) || at >= name.size() || name[at] != '.') return false;
    ++at;
    // Interface numbers start at 0, which ParseDecimalRun refuses.
    if (at + 1 == name.size() && name[at] == '0') {
        ++at;
    } else if (!ParseDecimalRun(name, &at, 255, &number) || at != name.size()) {
        return false;
    }
    const std::size_t dash = owner.find('-');
    // This case comes first because IsDeviceName refuses port 0. For "5-0:1.0" the dash is at 1,
    // so the device becomes "usb5" and the configuration 1.
    if (dash != std::string::npos && owner.compare(dash, std::string::npos, "-0") == 0) {
        uint32_t bus = 0;
        std::size_t busAt = 0;
        if (!ParseDecimalRun(owner, &busAt, 999, &bus) || busAt != dash) return false;
        *device = "usb" + owner.substr(0, dash);
    } else if (IsDeviceName(owner, nullptr)) {
        *device = owner;
    } else {
        return false;
    }
    *configuration = value;
    return true;
}

bool IsShowablePath(const std::string& path) {
    std::size_t at = 0;
    while (at < path.size()) {
        const unsigned char lead = static_cast<unsigned char>(path[at]);
        // Printable ASCII, which every path of a real machine is, at once.
        if (lead >= 0x20 && lead < 0x7F) {
            ++at;
            continue;
        }
        uint32_t code;
        std::size_t length;
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            code = lead & 0x1Fu;
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            code = lead & 0x0Fu;
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            code = lead & 0x07u;
            length = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the path is refused before the loop reads past it.
        if (path.size() - at < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            const unsigned char next = static_cast<unsigned char>(path[at + i]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3Fu);
        }
        // Overlong forms, surrogates and code points past Unicode's end are
        // not UTF-8.
        static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // kLeast is indexed by sequence length: the bytes E0 80 AF decode to 0x2F, below the 0x800
        // that three bytes must reach.
        if (code < kLeast[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029) return false;
        at += length;
    }
    return true;
}

}  // namespace sysfs
}  // namespace vorn
