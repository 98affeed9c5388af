#include "scan/backends/sysfs_platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "scan/backends/sysfs_names.h"
#include "scan/backends/sysfs_reader.h"
#include "scan/reply.h"
#include "text/text_convert.h"

namespace vorn {

using namespace sysfs;

namespace {

constexpr uint32_t kDeviceFailedEnumeration = 2;
constexpr uint8_t kHubClass = 9;

// The mount point the platform shows in host-controller paths, whatever
// folder it reads: logs and recorded topologies do not depend on it.
const char kSysfsMount[] = "/sys";
const char kBusFolder[] = "bus/usb/devices";
const char kDriverKeyClass[] = "{36FC9E60-C465-11CF-8056-444553540000}\\";

// Windows' codes for the three kinds of request. A device that is gone has
// its own code in each; a fact that cannot be read or makes no sense is
// what Windows reports for a property that is not there (setup interface)
// or for a device that does not answer (hub driver).
uint32_t PropertyError(int error, bool gone) {
    if (gone) return kErrorNoSuchDevice;
    if (error == EACCES || error == EPERM) return kErrorAccessDenied;
    return kErrorInvalidData;
}

uint32_t IoctlError(int error, bool gone) {
    if (gone) return kErrorDeviceNotConnected;
    if (error == EACCES || error == EPERM) return kErrorAccessDenied;
    return kErrorGenFailure;
}

uint32_t OpenError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return kErrorFileNotFound;
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case ELOOP: return kErrorCantResolveFilename;
        case ENAMETOOLONG: return kErrorFilenameExcedRange;
        case EMFILE:
        case ENFILE: return kErrorTooManyOpenFiles;
        case ENOMEM: return kErrorNotEnoughMemory;
        default: return kErrorGenFailure;
    }
}

// Device-reported text for showing: UTF-8 as far as it is valid, control
// characters as blanks so it cannot break a log line.
WideString ShownText(const std::string& text) {
    WideString wide = Utf8ToUtf16(text);
    for (USB_WCHAR& c : wide) {
        if (c < 0x20 || c == 0x7F) c = u' ';
    }
    return wide;
}

// Windows' USB_DEVICE_SPEED from the kernel's Mbit/s text.
uint8_t SpeedCode(const std::string& speed) {
    if (speed == "1.5") return 0;     // UsbLowSpeed
    if (speed == "12") return 1;      // UsbFullSpeed
    if (speed == "480") return 2;     // UsbHighSpeed
    uint32_t mbits = 0;
    if (ParseNumber(speed, 10, 1000000, &mbits) && mbits >= 5000) return 3;  // UsbSuperSpeed
    return 1;
}

// bcdUSB from the kernel's " 2.00" form; 0 when unreadable.
uint16_t BcdVersion(const std::string& text) {
    std::size_t dot = text.find('.');
    uint32_t major = 0, minor = 0;
    if (dot == std::string::npos || !ParseNumber(text.substr(0, dot), 16, 0xFF, &major) ||
        !ParseNumber(text.substr(dot + 1), 16, 0xFF, &minor)) {
        return 0;
    }
    return static_cast<uint16_t>(major << 8 | minor);
}

}  // namespace

// A device found on the bus when its list was made.
struct LinuxSysfsPlatform::Entry {
    std::string name;                // "usb5", "5-2.4"
    std::string rel;                 // its folder below the root
    std::vector<uint32_t> order;     // bus, then ports
};

struct LinuxSysfsPlatform::List {
    enum class Class { HostControllers, Devices, Other } cls;
    std::vector<Entry> entries;
};

struct LinuxSysfsPlatform::OpenDevice {
    enum class Kind { HostController, Hub } kind;
    std::string name;
    std::string rel;
    bool rootHub = false;
    uint32_t bus = 0;
    Fd folder;  // held while the handle is open; the device is read through it
    struct stat identity {};

    explicit OpenDevice(int fd) : folder(fd) {}
};

namespace {

using Entry = LinuxSysfsPlatform::Entry;
using OpenDevice = LinuxSysfsPlatform::OpenDevice;

// What the platform reads, relative to the root it was given.
class Sysfs {
public:
    explicit Sysfs(const std::string& root) : m_root(root) {}

    std::string Path(const std::string& rel) const { return m_root + "/" + rel; }

    // The folder of the bus entry `name`: its link followed, kept inside the
    // root; an errno when it is not there or cannot be followed.
    int Resolve(const std::string& name, std::string* rel) const {
        const std::string link = Path(std::string(kBusFolder) + "/" + name);
        char target[4096];
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        std::string joined;
        if (n < 0) {
            if (errno != EINVAL) return errno;
            joined = std::string(kBusFolder) + "/" + name;  // a plain folder: laid out by hand
        } else {
            if (static_cast<std::size_t>(n) >= sizeof target - 1) return ENAMETOOLONG;
            std::string to(target, static_cast<std::size_t>(n));
            std::string base = kBusFolder;
            if (!to.empty() && to[0] == '/') {
                const std::string prefix = m_root + "/";
                if (to.compare(0, prefix.size(), prefix) != 0) return ENOENT;
                to = to.substr(prefix.size());
                base.clear();
            }
            if (!JoinRelative(base, to, &joined)) return ENOENT;
        }
        struct stat st;
        // Any link left on the way is followed here; a loop ends as ELOOP.
        if (::stat(Path(joined).c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        *rel = joined;
        return 0;
    }

    int OpenFolder(const std::string& rel, Fd* fd) const {
        int opened = ::open(Path(rel).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (opened < 0) return errno;
        fd->reset(opened);
        return 0;
    }

    bool Exists(const std::string& rel) const {
        struct stat st;
        return ::stat(Path(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    // The names in the bus folder; *missing when there is no USB at all.
    int BusNames(std::vector<std::string>* names, bool* missing) const {
        Dir dir(::opendir(Path(kBusFolder).c_str()));
        *missing = false;
        if (!dir.get()) {
            if (errno == ENOENT || errno == ENOTDIR) {
                *missing = true;
                return 0;
            }
            return errno;
        }
        while (dirent* entry = ::readdir(dir.get())) names->push_back(entry->d_name);
        return 0;
    }

    // The host-controller node's description: the root hub's product text,
    // then the controller's driver, the bus number and the controller's
    // name, which tell two controllers of one kind apart.
    int HostDescription(const Entry& entry, WideString* text) const {
        Fd folder;
        int error = OpenFolder(entry.rel, &folder);
        if (error != 0) return error;
        std::string product;
        if (ReadAttribute(folder.get(), "product", &product) != 0 || product.empty()) {
            product = "USB host controller";
        }
        const std::string controller = DirName(entry.rel);
        std::string driver = Driver(controller);
        std::string details = driver;
        details += (details.empty() ? "" : ", ") + std::string("bus ") + std::to_string(entry.order.front());
        if (!controller.empty() && controller != "devices") details += ", " + BaseName(controller);
        *text = ShownText(product + " (" + details + ")");
        return 0;
    }

private:
    std::string Driver(const std::string& rel) const {
        if (rel.empty()) return std::string();
        char target[4096];
        const ssize_t n = ::readlink(Path(rel + "/driver").c_str(), target, sizeof target - 1);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof target - 1) {
            return BaseName(std::string(target, static_cast<std::size_t>(n)));
        }
        // Recorded trees keep the driver only in the uevent text.
        Fd folder;
        std::string uevent;
        if (OpenFolder(rel, &folder) != 0 || ReadAttribute(folder.get(), "uevent", &uevent) != 0) {
            return std::string();
        }
        std::size_t at = 0;
        while (at < uevent.size()) {
            std::size_t end = uevent.find('\n', at);
            if (end == std::string::npos) end = uevent.size();
            const std::string line = uevent.substr(at, end - at);
            if (line.compare(0, 7, "DRIVER=") == 0) {
                std::string name = line.substr(7);
                if (name.find('/') == std::string::npos) return name;
            }
            at = end + 1;
        }
        return std::string();
    }

    std::string m_root;
};

bool SameFolder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Still the folder the handle opened: a device that went away, or was
// replaced by another under the same name, is not.
bool StillThere(const Sysfs& sysfs, const OpenDevice& device) {
    struct stat now;
    return ::stat(sysfs.Path(device.rel).c_str(), &now) == 0 && SameFolder(now, device.identity);
}

// The driver key of a device: unique per device, and not the same for a
// device plugged in again at the same place (its address changes).
int DriverKey(int folder, const std::string& name, WideString* key) {
    uint32_t devnum = 0;
    int error = ReadNumber(folder, "devnum", 10, 999, &devnum);
    if (error != 0 || devnum == 0) return error != 0 ? error : EINVAL;
    *key = Utf8ToUtf16(std::string(kDriverKeyClass) + name + "#" + std::to_string(devnum));
    return 0;
}

// The device node a burning tool opens.
int DeviceNode(int folder, uint32_t bus, WideString* path) {
    uint32_t devnum = 0;
    int error = ReadNumber(folder, "devnum", 10, 999, &devnum);
    if (error != 0 || devnum == 0) return error != 0 ? error : EINVAL;
    char text[32];
    std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", static_cast<unsigned>(bus), static_cast<unsigned>(devnum));
    *path = Utf8ToUtf16(text);
    return 0;
}

// The hardware IDs as Windows gives them, most specific first.
int HardwareIds(int folder, WideString* property) {
    uint32_t vendor = 0, product = 0, revision = 0;
    int error = ReadNumber(folder, "idVendor", 16, 0xFFFF, &vendor);
    if (error == 0) error = ReadNumber(folder, "idProduct", 16, 0xFFFF, &product);
    if (error == 0) error = ReadNumber(folder, "bcdDevice", 16, 0xFFFF, &revision);
    if (error != 0) return error;
    char full[48], plain[40];
    std::snprintf(full, sizeof full, "USB\\VID_%04X&PID_%04X&REV_%04X", static_cast<unsigned>(vendor),
                  static_cast<unsigned>(product), static_cast<unsigned>(revision));
    std::snprintf(plain, sizeof plain, "USB\\VID_%04X&PID_%04X", static_cast<unsigned>(vendor),
                  static_cast<unsigned>(product));
    *property = Utf8ToUtf16(full) + USB_WCHAR(0) + Utf8ToUtf16(plain) + USB_WCHAR(0) + USB_WCHAR(0);
    return 0;
}

// The port folder's own view when no device is there: the kernel's "state"
// attribute (where it has one) tells a device that failed to enumerate
// from an empty port.
uint32_t EmptyPortStatus(const OpenDevice& hub, uint32_t port) {
    const std::string interfacePrefix = (hub.rootHub ? std::to_string(hub.bus) + "-0" : hub.name) + ":";
    const std::string portName = hub.name + "-port" + std::to_string(port);
    // The listing gets its own descriptor, which it closes with itself.
    Fd listing(::dup(hub.folder.get()));
    if (listing.get() < 0) return kNoDeviceConnected;
    Dir dir(::fdopendir(listing.get()));
    if (!dir.get()) return kNoDeviceConnected;
    listing.release();
    ::rewinddir(dir.get());
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.compare(0, interfacePrefix.size(), interfacePrefix) != 0) continue;
        Fd portFolder(::openat(hub.folder.get(), (name + "/" + portName).c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (portFolder.get() < 0) continue;
        std::string state;
        if (ReadAttribute(portFolder.get(), "state", &state) != 0) return kNoDeviceConnected;
        while (!state.empty() && (state.back() == ' ' || state.back() == '\n')) state.pop_back();
        return state.empty() || state == "not attached" ? kNoDeviceConnected : kDeviceFailedEnumeration;
    }
    return kNoDeviceConnected;
}

}  // namespace

LinuxSysfsPlatform::LinuxSysfsPlatform(std::string sysfsRoot) : m_root(std::move(sysfsRoot)) {
    while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
}

LinuxSysfsPlatform::~LinuxSysfsPlatform() = default;

bool LinuxSysfsPlatform::Fail(uint32_t error) {
    m_lastError = error;
    return false;
}

const LinuxSysfsPlatform::List* LinuxSysfsPlatform::FindList(DevInfoList list) {
    auto found = m_lists.find(list);
    return found == m_lists.end() ? nullptr : found->second.get();
}

const LinuxSysfsPlatform::Entry* LinuxSysfsPlatform::FindEntry(const List& list, std::uintptr_t reserved) {
    if (reserved == 0 || reserved > list.entries.size()) return nullptr;
    return &list.entries[reserved - 1];
}

DevInfoList LinuxSysfsPlatform::GetClassDevs(const USB_GUID& classGuid, uint32_t flags) {
    std::unique_ptr<List> list(new List);
    list->cls = GuidEqual(classGuid, kGuidDevinterfaceUsbHostController) ? List::Class::HostControllers
                : GuidEqual(classGuid, kGuidDevinterfaceUsbDevice)      ? List::Class::Devices
                                                                        : List::Class::Other;
    if (list->cls != List::Class::Other) {
        const Sysfs sysfs(m_root);
        std::vector<std::string> names;
        bool missing = false;
        if (int error = sysfs.BusNames(&names, &missing)) {
            Fail(error == EACCES || error == EPERM ? kErrorAccessDenied : kErrorGenFailure);
            return kInvalidDevInfo;
        }
        // Interfaces ("5-2:1.0") and anything else on the bus are skipped, as
        // are entries that lead nowhere: a device that went away meanwhile,
        // a link out of the root or in a loop.
        for (const std::string& name : names) {
            Entry entry;
            entry.name = name;
            uint32_t bus = 0;
            if (list->cls == List::Class::HostControllers) {
                if (!IsRootHubName(name, &bus)) continue;
                entry.order.push_back(bus);
            } else if (!IsDeviceName(name, &entry.order)) {
                continue;
            }
            if (sysfs.Resolve(name, &entry.rel) != 0) continue;
            list->entries.push_back(std::move(entry));
        }
        std::sort(list->entries.begin(), list->entries.end(),
                  [](const Entry& a, const Entry& b) { return a.order < b.order; });
    }
    (void)flags;
    const DevInfoList handle = m_nextList;
    m_nextList += 0x10;
    m_lists.emplace(handle, std::move(list));
    return handle;
}

bool LinuxSysfsPlatform::EnumDeviceInterfaces(DevInfoList listHandle, const SpDevinfoData* devInfo,
                                              const USB_GUID& interfaceClassGuid, uint32_t index,
                                              SpDeviceInterfaceData* interfaceData) {
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!interfaceData || interfaceData->cbSize != kSpDeviceInterfaceDataSize) return Fail(kErrorInvalidUserBuffer);
    const USB_GUID& listGuid = list->cls == List::Class::HostControllers ? kGuidDevinterfaceUsbHostController
                                                                         : kGuidDevinterfaceUsbDevice;
    if (list->cls == List::Class::Other || !GuidEqual(interfaceClassGuid, listGuid)) return Fail(kErrorNoMoreItems);
    std::uintptr_t entry = 0;
    if (devInfo) {
        if (devInfo->cbSize != kSpDevinfoDataSize) return Fail(kErrorInvalidUserBuffer);
        if (!FindEntry(*list, devInfo->Reserved)) return Fail(kErrorInvalidParameter);
        // Every USB device has one interface: its device node.
        if (index != 0) return Fail(kErrorNoMoreItems);
        entry = devInfo->Reserved;
    } else {
        if (index >= list->entries.size()) return Fail(kErrorNoMoreItems);
        entry = static_cast<std::uintptr_t>(index) + 1;
    }
    interfaceData->InterfaceClassGuid = listGuid;
    interfaceData->Flags = 1;  // SPINT_ACTIVE
    interfaceData->Reserved = entry;
    return true;
}

bool LinuxSysfsPlatform::EnumDeviceInfo(DevInfoList listHandle, uint32_t index, SpDevinfoData* devInfo) {
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!devInfo || devInfo->cbSize != kSpDevinfoDataSize) return Fail(kErrorInvalidUserBuffer);
    if (index >= list->entries.size()) return Fail(kErrorNoMoreItems);
    devInfo->ClassGuid = kGuidClassUsb;
    devInfo->DevInst = index + 1;
    devInfo->Reserved = static_cast<std::uintptr_t>(index) + 1;
    return true;
}

bool LinuxSysfsPlatform::GetDeviceInterfaceDetail(DevInfoList listHandle, const SpDeviceInterfaceData* interfaceData,
                                                  void* detail, uint32_t detailSize, uint32_t* requiredSize,
                                                  SpDevinfoData* devInfo) {
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!interfaceData) return Fail(kErrorInvalidParameter);
    const Entry* entry = FindEntry(*list, interfaceData->Reserved);
    if (!entry) return Fail(kErrorInvalidParameter);

    const Sysfs sysfs(m_root);
    WideString path;
    if (list->cls == List::Class::HostControllers) {
        if (!sysfs.Exists(entry->rel)) return Fail(kErrorNoSuchDevice);
        path = Utf8ToUtf16(std::string(kSysfsMount) + "/" + entry->rel);
    } else {
        Fd folder;
        int error = sysfs.OpenFolder(entry->rel, &folder);
        if (error == 0) error = DeviceNode(folder.get(), entry->order.front(), &path);
        if (error != 0) return Fail(PropertyError(error, !sysfs.Exists(entry->rel)));
    }
    const uint32_t needed = static_cast<uint32_t>(kDetailDevicePathOffset + (path.size() + 1) * sizeof(USB_WCHAR));
    if (!detail) {
        if (detailSize != 0) return Fail(kErrorInvalidUserBuffer);
        if (requiredSize) *requiredSize = needed;
        return Fail(kErrorInsufficientBuffer);
    }
    if (detailSize < kDetailCbSize || ReadU32(detail, 0) != kDetailCbSize) return Fail(kErrorInvalidUserBuffer);
    if (requiredSize) *requiredSize = needed;
    if (detailSize < needed) return Fail(kErrorInsufficientBuffer);
    unsigned char* bytes = static_cast<unsigned char*>(detail);
    for (std::size_t i = 0; i <= path.size(); ++i) {
        const uint16_t unit = i < path.size() ? static_cast<uint16_t>(path[i]) : 0;
        std::memcpy(bytes + kDetailDevicePathOffset + i * sizeof unit, &unit, sizeof unit);
    }
    if (devInfo) {
        if (devInfo->cbSize != kSpDevinfoDataSize) return Fail(kErrorInvalidUserBuffer);
        devInfo->ClassGuid = kGuidClassUsb;
        devInfo->DevInst = static_cast<uint32_t>(interfaceData->Reserved);
        devInfo->Reserved = interfaceData->Reserved;
    }
    return true;
}

bool LinuxSysfsPlatform::GetDeviceRegistryProperty(DevInfoList listHandle, const SpDevinfoData* devInfo,
                                                   uint32_t property, uint32_t* regType, void* buffer,
                                                   uint32_t bufferSize, uint32_t* requiredSize) {
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!devInfo || devInfo->cbSize != kSpDevinfoDataSize) return Fail(kErrorInvalidUserBuffer);
    const Entry* entry = FindEntry(*list, devInfo->Reserved);
    if (!entry) return Fail(kErrorInvalidParameter);

    const Sysfs sysfs(m_root);
    WideString data;
    uint32_t type = kRegSz;
    int error = 0;
    if (list->cls == List::Class::HostControllers) {
        if (property != kSpdrpDeviceDesc) return Fail(kErrorInvalidData);
        error = sysfs.HostDescription(*entry, &data);
        data += USB_WCHAR(0);
    } else {
        Fd folder;
        error = sysfs.OpenFolder(entry->rel, &folder);
        if (error == 0) {
            if (property == kSpdrpDriver) {
                error = DriverKey(folder.get(), entry->name, &data);
                data += USB_WCHAR(0);
            } else if (property == kSpdrpHardwareId) {
                error = HardwareIds(folder.get(), &data);
                type = kRegMultiSz;
            } else if (property == kSpdrpDeviceDesc) {
                std::string product;
                error = ReadAttribute(folder.get(), "product", &product);
                data = ShownText(product) + USB_WCHAR(0);
            } else {
                return Fail(kErrorInvalidData);
            }
        }
    }
    if (error != 0) return Fail(PropertyError(error, !sysfs.Exists(entry->rel)));

    const uint32_t size = static_cast<uint32_t>(data.size() * sizeof(USB_WCHAR));
    if (requiredSize) *requiredSize = size;
    if (regType) *regType = type;
    if (!buffer || bufferSize < size) return Fail(kErrorInsufficientBuffer);
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    for (std::size_t i = 0; i < data.size(); ++i) {
        const uint16_t unit = static_cast<uint16_t>(data[i]);
        std::memcpy(bytes + i * sizeof unit, &unit, sizeof unit);
    }
    return true;
}

// The string descriptors the kernel read when the device was plugged in;
// a device without one, or gone since, just has no such text. The
// last-error code stays as the scan's requests left it.
bool LinuxSysfsPlatform::DescribeDevice(DevInfoList listHandle, const SpDevinfoData* devInfo,
                                        DeviceDescription* description) {
    auto found = m_lists.find(listHandle);
    if (found == m_lists.end() || !devInfo || !description || found->second->cls == List::Class::HostControllers)
        return false;
    const Entry* entry = FindEntry(*found->second, devInfo->Reserved);
    Fd folder;
    if (!entry || Sysfs(m_root).OpenFolder(entry->rel, &folder) != 0) return false;
    bool any = false;
    std::pair<const char*, WideString*> texts[] = {{"manufacturer", &description->manufacturer},
                                                   {"product", &description->product},
                                                   {"serial", &description->serial}};
    for (auto& text : texts) {
        std::string value;
        if (ReadAttribute(folder.get(), text.first, &value) != 0) continue;
        *text.second = ShownText(value);
        any = any || !text.second->empty();
    }
    return any;
}

bool LinuxSysfsPlatform::DestroyDeviceInfoList(DevInfoList list) {
    if (m_lists.erase(list) == 0) return Fail(kErrorInvalidHandle);
    return true;
}

Handle LinuxSysfsPlatform::CreateFile(const USB_WCHAR* widePath, uint32_t, uint32_t, uint32_t, uint32_t) {
    if (!widePath) {
        Fail(kErrorPathNotFound);
        return kInvalidHandle;
    }
    const std::string path = Utf16ToUtf8(widePath, WideLength(widePath));
    const Sysfs sysfs(m_root);
    OpenDevice::Kind kind;
    std::string name;
    const std::string mount = std::string(kSysfsMount) + "/";
    const std::string ns = kDeviceNamespacePrefix;
    if (path.compare(0, ns.size(), ns) == 0) {
        // A hub by the name its name request gave.
        kind = OpenDevice::Kind::Hub;
        name = path.substr(ns.size());
        uint32_t bus = 0;
        if (!IsRootHubName(name, &bus) && !IsDeviceName(name, nullptr)) {
            Fail(name.size() > kMaxNameLength ? kErrorFilenameExcedRange : kErrorFileNotFound);
            return kInvalidHandle;
        }
    } else if (path.compare(0, mount.size(), mount) == 0) {
        // A host controller by its interface path: its root hub's folder.
        kind = OpenDevice::Kind::HostController;
        for (const std::string& part : SplitPath(path.substr(mount.size()))) {
            if (part.empty() || part == "." || part == "..") {
                Fail(kErrorInvalidName);
                return kInvalidHandle;
            }
        }
        name = BaseName(path);
        uint32_t bus = 0;
        if (!IsRootHubName(name, &bus)) {
            Fail(kErrorFileNotFound);
            return kInvalidHandle;
        }
    } else {
        Fail(kErrorFileNotFound);
        return kInvalidHandle;
    }

    std::string rel;
    if (int error = sysfs.Resolve(name, &rel)) {
        Fail(OpenError(error));
        return kInvalidHandle;
    }
    if (kind == OpenDevice::Kind::HostController && std::string(kSysfsMount) + "/" + rel != path) {
        Fail(kErrorFileNotFound);
        return kInvalidHandle;
    }
    Fd folder;
    if (int error = sysfs.OpenFolder(rel, &folder)) {
        Fail(OpenError(error));
        return kInvalidHandle;
    }
    std::unique_ptr<OpenDevice> device(new OpenDevice(folder.release()));
    if (::fstat(device->folder.get(), &device->identity) != 0) {
        Fail(OpenError(errno));
        return kInvalidHandle;
    }
    device->kind = kind;
    device->name = name;
    device->rel = rel;
    std::vector<uint32_t> numbers;
    device->rootHub = IsRootHubName(name, &device->bus);
    if (!device->rootHub && IsDeviceName(name, &numbers)) device->bus = numbers.front();

    const Handle handle = m_nextHandle;
    m_nextHandle += 4;
    m_handles.emplace(handle, std::move(device));
    return handle;
}

bool LinuxSysfsPlatform::CloseHandle(Handle handle) {
    if (m_handles.erase(handle) == 0) return Fail(kErrorInvalidHandle);
    return true;
}

bool LinuxSysfsPlatform::DeviceIoControl(Handle handle, uint32_t code, const void* inBuffer, uint32_t inSize,
                                         void* outBuffer, uint32_t outSize, uint32_t* bytesReturned) {
    if (bytesReturned) *bytesReturned = 0;
    auto found = m_handles.find(handle);
    if (found == m_handles.end()) return Fail(kErrorInvalidHandle);
    const OpenDevice& device = *found->second;
    const Sysfs sysfs(m_root);
    unsigned char* out = static_cast<unsigned char*>(outBuffer);
    uint32_t written = 0;

    if (device.kind == OpenDevice::Kind::HostController) {
        if (code != kIoctlUsbGetRootHubName) return Fail(kErrorInvalidFunction);
        if (!StillThere(sysfs, device)) return Fail(kErrorDeviceNotConnected);
        if (!out || outSize < kRootHubNameRecordSize) return Fail(kErrorInsufficientBuffer);
        written = WriteWideName(out, outSize, 0, kRootHubNameOffset, Utf8ToUtf16(device.name));
        if (bytesReturned) *bytesReturned = written;
        return true;
    }

    if (code != kIoctlUsbGetNodeInformation && code != kIoctlUsbGetNodeConnectionInformationEx &&
        code != kIoctlUsbGetNodeConnectionDriverkeyName && code != kIoctlUsbGetNodeConnectionName) {
        return Fail(kErrorInvalidFunction);
    }
    uint32_t portCount = 0;
    if (int error = ReadNumber(device.folder.get(), "maxchild", 10, 255, &portCount)) {
        return Fail(IoctlError(error, !StillThere(sysfs, device)));
    }
    if (!StillThere(sysfs, device)) return Fail(kErrorDeviceNotConnected);

    if (code == kIoctlUsbGetNodeInformation) {
        if (!out || outSize < kNodeInfoSize) return Fail(kErrorInsufficientBuffer);
        const uint32_t size = WriteHubNodeInformation(out, portCount);
        if (bytesReturned) *bytesReturned = size;
        return true;
    }

    const std::size_t minimum = code == kIoctlUsbGetNodeConnectionInformationEx ? kConnInfoFixedSize
                                                                                : kConnectionNameRecordSize;
    if (!inBuffer || inSize < minimum || !out || outSize < minimum) return Fail(kErrorInsufficientBuffer);
    const uint32_t port = ReadU32(inBuffer, kConnInfoConnectionIndexOffset);
    if (port == 0 || port > portCount) return Fail(kErrorInvalidParameter);

    // The device on the port is the kernel's child of the hub by name; one
    // that sits elsewhere under that name is not this port's.
    const std::string childName =
        (device.rootHub ? std::to_string(device.bus) + "-" : device.name + ".") + std::to_string(port);
    std::string childRel;
    Fd child;
    bool present = false;
    if (int error = sysfs.Resolve(childName, &childRel)) {
        if (error != ENOENT && error != ENOTDIR) return Fail(IoctlError(error, false));
    } else if (DirName(childRel) == device.rel && sysfs.OpenFolder(childRel, &child) == 0) {
        present = true;
    }
    // A device gone between two reads is a port with nothing connected.
    auto readFailed = [&](int error) {
        if (!sysfs.Exists(childRel)) {
            present = false;
            return false;
        }
        return !Fail(IoctlError(error, false));
    };

    if (code == kIoctlUsbGetNodeConnectionInformationEx) {
        uint32_t status = kNoDeviceConnected, deviceClass = 0, configuration = 0;
        if (present) {
            int error = ReadNumber(child.get(), "bDeviceClass", 16, 0xFF, &deviceClass);
            if (error == 0) error = ReadNumber(child.get(), "bConfigurationValue", 10, 0xFF, &configuration, true);
            if (error != 0 && readFailed(error)) return false;
        }
        std::memset(out + 4, 0, kConnInfoFixedSize - 4);
        WriteU32(out, kConnInfoConnectionIndexOffset, port);
        if (present) {
            status = kDeviceConnected;
            // The rest of the record only describes the device; a value that
            // cannot be read is left 0.
            auto number = [&](const char* name, int base, uint32_t max) {
                uint32_t v = 0;
                return ReadNumber(child.get(), name, base, max, &v) == 0 ? v : 0;
            };
            unsigned char* descriptor = out + kConnInfoDeviceDescriptorOffset;
            std::string text;
            descriptor[0] = 18;  // bLength
            descriptor[1] = 1;   // bDescriptorType: device
            WriteU16(descriptor, 2, ReadAttribute(child.get(), "version", &text) == 0 ? BcdVersion(text) : 0);
            descriptor[4] = static_cast<unsigned char>(deviceClass);
            descriptor[5] = static_cast<unsigned char>(number("bDeviceSubClass", 16, 0xFF));
            descriptor[6] = static_cast<unsigned char>(number("bDeviceProtocol", 16, 0xFF));
            descriptor[7] = static_cast<unsigned char>(number("bMaxPacketSize0", 10, 0xFF));
            WriteU16(descriptor, 8, static_cast<uint16_t>(number("idVendor", 16, 0xFFFF)));
            WriteU16(descriptor, 10, static_cast<uint16_t>(number("idProduct", 16, 0xFFFF)));
            WriteU16(descriptor, 12, static_cast<uint16_t>(number("bcdDevice", 16, 0xFFFF)));
            descriptor[17] = static_cast<unsigned char>(number("bNumConfigurations", 10, 0xFF));
            out[kConnInfoCurrentConfigurationValueOffset] = static_cast<unsigned char>(configuration);
            out[kConnInfoSpeedOffset] = ReadAttribute(child.get(), "speed", &text) == 0 ? SpeedCode(text) : 1;
            out[kConnInfoDeviceIsHubOffset] = deviceClass == kHubClass ? 1 : 0;
            WriteU16(out, kConnInfoDeviceAddressOffset, static_cast<uint16_t>(number("devnum", 10, 0xFFFF)));
        } else {
            status = EmptyPortStatus(device, port);
        }
        WriteU32(out, kConnInfoConnectionStatusOffset, status);
        written = kConnInfoFixedSize;
    } else if (code == kIoctlUsbGetNodeConnectionDriverkeyName) {
        WideString key;
        if (present) {
            int error = DriverKey(child.get(), childName, &key);
            if (error != 0 && readFailed(error)) return false;
        }
        if (!present) return Fail(kErrorInvalidParameter);
        written = WriteWideName(out, outSize, kConnNameActualLengthOffset, kConnNameOffset, key);
    } else {
        uint32_t deviceClass = 0;
        if (present) {
            int error = ReadNumber(child.get(), "bDeviceClass", 16, 0xFF, &deviceClass);
            if (error != 0 && readFailed(error)) return false;
        }
        if (!present || deviceClass != kHubClass) return Fail(kErrorInvalidParameter);
        written = WriteWideName(out, outSize, kConnNameActualLengthOffset, kConnNameOffset, Utf8ToUtf16(childName));
    }
    if (bytesReturned) *bytesReturned = written;
    return true;
}

}  // namespace vorn
