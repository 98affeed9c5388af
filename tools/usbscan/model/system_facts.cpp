#include "model/system_facts.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#include <dirent.h>

#if defined(VORN_HAVE_LIBUDEV)
#include "events/udev_loader.h"
#endif

#include "common/text.h"

namespace usbscan {
namespace {

constexpr int kMaxDepth = 64;

void Keys(const StationNode& node, std::vector<std::string_view>& keys, int depth) {
    if (node.type != USB_TYPE_NO_DEVICE) keys.push_back(node.portKey);
    if (depth >= kMaxDepth) return;
    for (const StationNode& child : node.children) Keys(child, keys, depth + 1);
}

// One attribute's first line, at most a line's worth.
std::string Attribute(const std::filesystem::path& folder, const char* name) {
    std::ifstream in(folder / name, std::ios::binary);
    std::string line;
    if (!in) return line;
    char buffer[256];
    in.read(buffer, sizeof buffer);
    line.assign(buffer, static_cast<std::size_t>(in.gcount()));
    const std::size_t end = line.find('\n');
    if (end != std::string::npos) line.resize(end);
    return line;
}

// A kernel name of a USB device: "usb3" (a root hub) or "3-1.4"; not an
// interface ("3-1.4:1.0") nor anything else in the folder.
bool IsDeviceName(const std::string& name, std::string* key) {
    if (name.compare(0, 3, "usb") == 0 && name.size() > 3 &&
        name.find_first_not_of("0123456789", 3) == std::string::npos) {
        *key = name.substr(3);
        return true;
    }
    if (name.empty() || name.find_first_not_of("0123456789-.") != std::string::npos) return false;
    if (name.find('-') == std::string::npos) return false;
    *key = name;
    return true;
}

#if defined(VORN_HAVE_LIBUDEV)
// udev's hardware database, opened on the first name it is asked for:
// libudev is loaded only then.
class Hwdb {
public:
    Hwdb() : m_udev(vorn::events::Udev(&m_why)) {
        if (!m_udev) return;
        m_context = m_udev->udev_new();
        m_hwdb = m_context ? m_udev->udev_hwdb_new(m_context) : nullptr;
        if (!m_hwdb) m_why = "udev's hardware database (hwdb.bin) is not installed";
    }
    ~Hwdb() {
        if (m_hwdb) m_udev->udev_hwdb_unref(m_hwdb);
        if (m_context) m_udev->udev_unref(m_context);
    }
    Hwdb(const Hwdb&) = delete;
    Hwdb& operator=(const Hwdb&) = delete;

    // Why there are no names, when there are none.
    bool Open(std::string* why) const {
        if (m_hwdb) return true;
        *why = m_why;
        return false;
    }

    // The first value of `key` for a modalias pattern such as "usb:v046DpC077*".
    std::string Lookup(const std::string& modalias, const char* key) const {
        if (!m_hwdb) return std::string();
        udev_list_entry* entry = m_udev->udev_hwdb_get_properties_list_entry(m_hwdb, modalias.c_str(), 0);
        for (; entry; entry = m_udev->udev_list_entry_get_next(entry)) {
            const char* name = m_udev->udev_list_entry_get_name(entry);
            const char* value = m_udev->udev_list_entry_get_value(entry);
            if (name && value && std::string(name) == key) return CleanUtf8(value);
        }
        return std::string();
    }

private:
    std::string m_why;
    const vorn::events::UdevFunctions* m_udev;
    udev* m_context = nullptr;
    udev_hwdb* m_hwdb = nullptr;
};

const Hwdb& TheHwdb() {
    static const Hwdb hwdb;
    return hwdb;
}
#endif

void Name(StationNode& node, int depth) {
    if (node.vendorId >= 0 && node.productId >= 0 && node.product.empty()) {
        HardwareDatabaseNames(node.vendorId, node.productId, &node.vendorName, &node.modelName);
    }
    if (depth >= kMaxDepth) return;
    for (StationNode& child : node.children) Name(child, depth + 1);
}

}  // namespace

bool HardwareDatabaseAvailable(std::string* why) {
#if defined(VORN_HAVE_LIBUDEV)
    return TheHwdb().Open(why);
#else
    *why = "usbscan was built without libudev";
    return false;
#endif
}

bool HardwareDatabaseNames(int32_t vendorId, int32_t productId, std::string* vendor, std::string* model) {
#if defined(VORN_HAVE_LIBUDEV)
    char pattern[32];
    std::snprintf(pattern, sizeof pattern, "usb:v%04Xp%04X*", static_cast<unsigned>(vendorId) & 0xFFFFu,
                  static_cast<unsigned>(productId) & 0xFFFFu);
    *model = TheHwdb().Lookup(pattern, "ID_MODEL_FROM_DATABASE");
    std::snprintf(pattern, sizeof pattern, "usb:v%04X*", static_cast<unsigned>(vendorId) & 0xFFFFu);
    *vendor = TheHwdb().Lookup(pattern, "ID_VENDOR_FROM_DATABASE");
    return !vendor->empty() || !model->empty();
#else
    (void)vendorId;
    (void)productId;
    (void)vendor;
    (void)model;
    return false;
#endif
}

std::vector<std::string> UnreachedDevices(const StationScan& scan, const std::string& sysfsRoot) {
    // The tree's port keys, sorted, each device's name looked up among them
    // as the folder is listed: only the few names that no hub reached are
    // kept and put in order, not every entry of the bus.
    std::vector<std::string_view> keys;
    for (const RootHub& root : scan.roots) Keys(root.node, keys, 0);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> names;
    // Listed with readdir: std::filesystem's iterator made and split a
    // path of every entry, which cost more than the rest of this check.
    if (DIR* folder = opendir(sysfsRoot.c_str())) {
        std::size_t entries = 0;
        std::string name, key;
        while (const dirent* entry = readdir(folder)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            if (++entries > 4097) break;
            name = entry->d_name;
            if (!IsDeviceName(name, &key) || std::binary_search(keys.begin(), keys.end(), std::string_view(key))) {
                continue;
            }
            names.push_back(name);
        }
        closedir(folder);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> found;
    for (const std::string& name : names) {
        std::string key;
        IsDeviceName(name, &key);
        const std::filesystem::path folder = std::filesystem::path(sysfsRoot) / name;
        std::string text = EscapeControls(CleanUtf8(key));
        std::string ids = Attribute(folder, "idVendor") + ":" + Attribute(folder, "idProduct");
        for (char& c : ids) c = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
        if (ids.size() == 9) text += " " + EscapeControls(CleanUtf8(ids));
        const std::string productText = Attribute(folder, "product");
        if (!productText.empty()) text += " " + EscapeControls(CleanUtf8(productText));
        found.push_back(text);
    }
    return found;
}

void AddSystemFacts(StationScan* scan) {
    for (RootHub& root : scan->roots) Name(root.node, 0);
#if defined(__linux__)
    scan->unreached = UnreachedDevices(*scan, "/sys/bus/usb/devices");
#endif
}

}  // namespace usbscan
