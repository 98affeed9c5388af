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
// characters (C0, DEL, C1, the line and paragraph separators) as blanks so
// it cannot break a log line.
WideString ShownText(const std::string& text) {
    WideString wide = Utf8ToUtf16(text);
    for (USB_WCHAR& c : wide) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) c = u' ';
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


uint16_t Le16(const unsigned char* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

// A fact read from an attribute: its value, or the errno that failed it.
struct Fact {
    uint32_t value = 0;
    int error = 0;
};

}  // namespace

// A root hub or device of the bus, as the snapshot found it, with what it
// says of itself once it was read.
struct LinuxSysfsPlatform::Node {
    std::string name;             // "usb5", "5-2.4"
    std::vector<uint32_t> order;  // bus, then ports
    bool rootHub = false;
    int resolveError = 0;         // errno of following its bus entry
    std::string rel;              // its folder below the root
    dev_t dev = 0;                // that folder when the snapshot was taken
    ino_t ino = 0;

    bool read = false;
    int openError = 0;  // errno of opening its folder; then nothing else was read
    Fact deviceClass, configuration, devnum, vendor, product, revision;
    uint16_t bcdUsb = 0;
    uint8_t subClass = 0, protocol = 0, maxPacketSize = 0, configurations = 0;
    uint8_t speed = 1;
    // Built once from the facts; error is the errno of the fact missing.
    int keyError = 0, idsError = 0, pathError = 0;
    WideString driverKey, hardwareIds, deviceNode;
    WideString driverProperty;  // the key with its terminator, as the property reads

    bool portCountRead = false;  // hubs only, when first asked
    Fact portCount;
    bool textsRead = false;  // only when asked for
    int productError = 0;
    std::string productText, manufacturerText, serialText;
    bool descriptionRead = false;  // root hubs: their controller's description
    int descriptionError = 0;
    WideString description;
};

struct LinuxSysfsPlatform::Snapshot {
    std::string rootPath;
    Fd root;  // everything is read beneath it
    int rootError = 0;
    Fd bus;   // bus/usb/devices
    int busError = 0;
    int listError = 0;  // errno of listing the bus folder (none: no USB)
    std::vector<Node> nodes;  // in bus and port order
    std::map<std::string, Node*> byName;
    std::vector<Node*> rootHubs, devices;  // those whose entries lead somewhere
    // The folder of the hub read last, kept for the scan's open of that
    // hub, which comes next: one folder at most, however many hubs.
    mutable const Node* keptFor = nullptr;
    mutable Fd kept;
};

struct LinuxSysfsPlatform::List {
    enum class Class { HostControllers, Devices, Other } cls;
    // The snapshot's, which outlives every list: a lookup's list costs no copy.
    const std::vector<Node*>* entries = &kNoEntries;
    static const std::vector<Node*> kNoEntries;
};

const std::vector<LinuxSysfsPlatform::Node*> LinuxSysfsPlatform::List::kNoEntries;

struct LinuxSysfsPlatform::OpenDevice {
    enum class Kind { HostController, Hub } kind;
    Node* node;
    Fd folder;  // held while the handle is open; the device is read through it
    bool interfaceTried = false;
    Fd interface;  // a hub's interface folder, where its ports' folders are

    OpenDevice(Kind k, Node* n, int fd) : kind(k), node(n), folder(fd) {}
};

namespace {

using Node = LinuxSysfsPlatform::Node;
using OpenDevice = LinuxSysfsPlatform::OpenDevice;
using Work = LinuxSysfsPlatform::Work;

// What the platform reads, relative to the root it was given. Every path
// below is resolved beneath the root's descriptor, with no link followed but
// a bus entry's (sysfs_reader.h).
class Sysfs {
public:
    Sysfs(const LinuxSysfsPlatform::Snapshot& snapshot, Work& work);

    // The folders on the way to the bus entries' folders, kept open while
    // the entries are followed: in bus and port order, a hub's children
    // come one after the other, each one's own children in between.
    class Parents {
    public:
        // The folder rel beneath root, opened as OpenBeneath opens it.
        int Get(int root, const std::string& rel, int* fd) {
            while (!m_open.empty() && m_open.back().first != rel &&
                   rel.compare(0, m_open.back().first.size() + 1, m_open.back().first + "/") != 0) {
                m_open.pop_back();
            }
            if (!m_open.empty() && m_open.back().first == rel) {
                *fd = m_open.back().second->get();
                return 0;
            }
            // Below the innermost folder held, which holds it: only the
            // rest of the path is walked.
            int from = root;
            std::string rest = rel;
            if (!m_open.empty()) {
                from = m_open.back().second->get();
                rest = rel.substr(m_open.back().first.size() + 1);
            }
            std::unique_ptr<Fd> opened(new Fd);
            if (int error = OpenBeneath(from, rest, O_PATH | O_DIRECTORY, opened.get())) return error;
            *fd = opened->get();
            m_open.emplace_back(rel, std::move(opened));
            return 0;
        }

    private:
        std::vector<std::pair<std::string, std::unique_ptr<Fd>>> m_open;  // a chain of folders, outermost first
    };

    // The folder of the bus entry `name`: its link followed, kept inside the
    // root; an errno when it is not there or cannot be followed. A folder
    // whose path could not be shown as it is (control characters, not
    // UTF-8) is a broken entry, EINVAL: its path would forge log lines.
    int Resolve(const std::string& name, std::string* rel, struct stat* st, Parents* parents = nullptr) const {
        const std::string link = std::string(kBusFolder) + "/" + name;
        std::string to;
        std::string joined;
        if (int error = ReadLinkBeneath(m_bus, name, &to)) {
            if (error != EINVAL) return error;
            joined = link;  // a plain folder: laid out by hand
        } else {
            std::string base = kBusFolder;
            if (!to.empty() && to[0] == '/') {
                const std::string prefix = m_root + "/";
                if (to.compare(0, prefix.size(), prefix) != 0) return ENOENT;
                to = to.substr(prefix.size());
                base.clear();
            }
            if (!JoinRelative(base, to, &joined)) return ENOENT;
        }
        if (!IsShowablePath(joined)) return EINVAL;
        // The target itself is no link: a loop, or a chain out, ends here.
        const std::string parent = DirName(joined);
        int folder = -1;
        if (parents && !parent.empty() && m_rootError == 0) {
            if (int error = parents->Get(m_dir, parent, &folder)) return error;
        }
        if (int error = folder >= 0 ? StatBeneath(folder, BaseName(joined), st) : Stat(joined, st)) return error;
        if (S_ISLNK(st->st_mode)) return ELOOP;
        if (!S_ISDIR(st->st_mode)) return ENOTDIR;
        *rel = joined;
        return 0;
    }

    int OpenFolder(const std::string& rel, Fd* fd) const {
        if (m_rootError) return m_rootError;
        return OpenBeneath(m_dir, rel, O_RDONLY | O_DIRECTORY, fd);
    }

    int Stat(const std::string& rel, struct stat* st) const {
        if (m_rootError) return m_rootError;
        return StatBeneath(m_dir, rel, st);
    }

    // Still the folder the snapshot found: a device that went away, or was
    // replaced by another under the same name, is not.
    bool StillThere(const Node& node) const {
        struct stat now;
        return Stat(node.rel, &now) == 0 && now.st_dev == node.dev && now.st_ino == node.ino;
    }

    // The same for a device in the folder of its hub, held open.
    static bool StillIn(int hubFolder, const Node& node) {
        struct stat now;
        return StatBeneath(hubFolder, BaseName(node.rel), &now) == 0 && now.st_dev == node.dev &&
               now.st_ino == node.ino;
    }

    // The attribute reads, counted.
    int Attribute(int folder, const char* name, std::string* text) const {
        ++m_work.filesRead;
        return ReadAttribute(folder, name, text);
    }
    Fact Number(int folder, const char* name, int base, uint32_t max, bool emptyIsZero = false) const {
        ++m_work.filesRead;
        Fact fact;
        fact.error = ReadNumber(folder, name, base, max, &fact.value, emptyIsZero);
        if (fact.error != 0) fact.value = 0;
        return fact;
    }
    int Bytes(int folder, const char* name, unsigned char* bytes, std::size_t size, std::size_t* got) const {
        ++m_work.filesRead;
        return ReadBytes(folder, name, bytes, size, got);
    }

    // The bus entries that name root hubs and devices, followed, in bus and
    // port order.
    void Take(LinuxSysfsPlatform::Snapshot* snapshot) const {
        ++m_work.snapshots;
        std::vector<std::string> names;
        int error = m_rootError != 0 ? m_rootError : m_busError;
        if (error == 0) error = ListFolder(m_bus, std::string(), &names);
        if (error != 0) {
            // No bus folder at all is a machine without USB, not a failure.
            if (error != ENOENT && error != ENOTDIR) snapshot->listError = error;
            return;
        }
        m_work.folderEntries += names.size();
        // Put in order before the nodes are made: a node is large, an
        // entry's name and place are not.
        struct Entry {
            std::vector<uint32_t> order;
            std::string* name;
            bool rootHub;
        };
        std::vector<Entry> entries;
        entries.reserve(names.size());
        for (std::string& name : names) {
            Entry entry{{}, &name, false};
            uint32_t bus = 0;
            if (IsRootHubName(name, &bus)) {
                entry.rootHub = true;
                entry.order.push_back(bus);
            } else if (!IsDeviceName(name, &entry.order)) {
                continue;  // interfaces ("5-2:1.0") and anything else on the bus
            }
            entries.push_back(std::move(entry));
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
        std::vector<Node>& nodes = snapshot->nodes;
        nodes.resize(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            nodes[i].name = std::move(*entries[i].name);
            nodes[i].order = std::move(entries[i].order);
            nodes[i].rootHub = entries[i].rootHub;
        }
        Parents parents;
        for (Node& node : nodes) {
            struct stat st;
            node.resolveError = Resolve(node.name, &node.rel, &st, &parents);
            if (node.resolveError == 0) {
                node.dev = st.st_dev;
                node.ino = st.st_ino;
            }
            snapshot->byName.emplace(node.name, &node);
            // Entries that lead nowhere are in no list: a device that went
            // away meanwhile, a link out of the root or in a loop.
            if (node.resolveError == 0) (node.rootHub ? snapshot->rootHubs : snapshot->devices).push_back(&node);
        }
    }

    // A device's folder: below the folder of its hub where the scan holds
    // that open (hubFolder), else below the root.
    int OpenDevice(const Node& node, int hubFolder, Fd* fd) const {
        if (hubFolder < 0) return OpenFolder(node.rel, fd);
        return OpenBeneath(hubFolder, BaseName(node.rel), O_RDONLY | O_DIRECTORY, fd);
    }

    // Everything the requests need of a device, read once: the device
    // descriptor from `descriptors` where the kernel gives it, else from
    // the attributes one by one, and the facts the descriptor lacks. A
    // device that is no hub is one a lookup finds, so its texts are read in
    // the same visit.
    void Read(Node& node, int hubFolder) const {
        if (node.read) return;
        node.read = true;
        ++m_work.devicesRead;
        Fd folder;
        node.openError = OpenDevice(node, hubFolder, &folder);
        if (node.openError != 0) {
            node.keyError = node.idsError = node.pathError = node.openError;
            return;
        }
        const int f = folder.get();
        unsigned char d[18];
        std::size_t got = 0;
        // The kernel's copy of what the device sent, little-endian. Short,
        // empty or not a device descriptor: the attributes say it instead.
        if (Bytes(f, "descriptors", d, sizeof d, &got) == 0 && got == sizeof d && d[0] == sizeof d && d[1] == 1) {
            node.bcdUsb = Le16(d + 2);
            node.deviceClass.value = d[4];
            node.subClass = d[5];
            node.protocol = d[6];
            node.maxPacketSize = d[7];
            node.vendor.value = Le16(d + 8);
            node.product.value = Le16(d + 10);
            node.revision.value = Le16(d + 12);
            node.configurations = d[17];
        } else {
            node.deviceClass = Number(f, "bDeviceClass", 16, 0xFF);
            node.vendor = Number(f, "idVendor", 16, 0xFFFF);
            node.product = Number(f, "idProduct", 16, 0xFFFF);
            node.revision = Number(f, "bcdDevice", 16, 0xFFFF);
            std::string text;
            node.bcdUsb = Attribute(f, "version", &text) == 0 ? BcdVersion(text) : 0;
            // These only describe the device; a value that cannot be read
            // is left 0.
            node.subClass = static_cast<uint8_t>(Number(f, "bDeviceSubClass", 16, 0xFF).value);
            node.protocol = static_cast<uint8_t>(Number(f, "bDeviceProtocol", 16, 0xFF).value);
            node.maxPacketSize = static_cast<uint8_t>(Number(f, "bMaxPacketSize0", 10, 0xFF).value);
            node.configurations = static_cast<uint8_t>(Number(f, "bNumConfigurations", 10, 0xFF).value);
        }
        // An unconfigured device has an empty configuration value.
        node.configuration = Number(f, "bConfigurationValue", 10, 0xFF, true);
        node.devnum = Number(f, "devnum", 10, 0xFFFF);
        std::string speed;
        node.speed = Attribute(f, "speed", &speed) == 0 ? SpeedCode(speed) : 1;
        Build(node);
        if (node.deviceClass.value != kHubClass) {
            ReadTexts(node, f);
        } else if (node.deviceClass.error == 0) {
            m_snapshot.kept.reset(folder.release());
            m_snapshot.keptFor = &node;
        }
    }

    // A hub's folder for its handle: the one its read kept, else opened.
    int OpenHub(const Node& node, int hubFolder, Fd* fd) const {
        if (m_snapshot.keptFor == &node) {
            m_snapshot.keptFor = nullptr;
            fd->reset(m_snapshot.kept.release());
            return 0;
        }
        return OpenDevice(node, hubFolder, fd);
    }

    // A hub's port count, once per snapshot.
    const Fact& PortCount(Node& hub, int folder) const {
        if (!hub.portCountRead) {
            hub.portCountRead = true;
            hub.portCount = Number(folder, "maxchild", 10, 255);
        }
        return hub.portCount;
    }

    // The texts a device reports for itself, read together once, when
    // first asked for.
    void Texts(Node& node, int hubFolder) const {
        if (node.textsRead) return;
        Fd folder;
        node.productError = OpenDevice(node, hubFolder, &folder);
        if (node.productError != 0) {
            node.textsRead = true;
            return;
        }
        ReadTexts(node, folder.get());
    }

    // The host-controller node's description: the root hub's product text,
    // then the controller's driver, the bus number and the controller's
    // name, which tell two controllers of one kind apart.
    int HostDescription(Node& root, WideString* text) const {
        if (!root.descriptionRead) {
            root.descriptionRead = true;
            Fd folder;
            root.descriptionError = OpenFolder(root.rel, &folder);
            if (root.descriptionError != 0) return root.descriptionError;
            std::string product;
            if (Attribute(folder.get(), "product", &product) != 0 || product.empty()) product = "USB host controller";
            const std::string controller = DirName(root.rel);
            std::string details = Driver(controller);
            details += (details.empty() ? "" : ", ") + std::string("bus ") + std::to_string(root.order.front());
            if (!controller.empty() && controller != "devices") details += ", " + BaseName(controller);
            root.description = ShownText(product + " (" + details + ")");
        }
        *text = root.description;
        return root.descriptionError;
    }

private:
    void ReadTexts(Node& node, int folder) const {
        node.textsRead = true;
        node.productError = Attribute(folder, "product", &node.productText);
        if (node.productError != 0) node.productText.clear();
        if (Attribute(folder, "manufacturer", &node.manufacturerText) != 0) node.manufacturerText.clear();
        if (Attribute(folder, "serial", &node.serialText) != 0) node.serialText.clear();
    }

    // The driver key, hardware IDs and device node of a device, made once.
    static void Build(Node& node) {
        // Unique per device, and not the same for a device plugged in again
        // at the same place (its address changes).
        const Fact& devnum = node.devnum;
        node.keyError = devnum.error != 0 ? devnum.error : devnum.value == 0 || devnum.value > 999 ? EINVAL : 0;
        node.pathError = node.keyError;
        if (node.keyError == 0) {
            node.driverKey = Utf8ToUtf16(std::string(kDriverKeyClass) + node.name + "#" + std::to_string(devnum.value));
            node.driverProperty = node.driverKey + USB_WCHAR(0);
            // The device node a burning tool opens.
            char text[32];
            std::snprintf(text, sizeof text, "/dev/bus/usb/%03u/%03u", static_cast<unsigned>(node.order.front()),
                          static_cast<unsigned>(devnum.value));
            node.deviceNode = Utf8ToUtf16(text);
        }
        // The hardware IDs as Windows gives them, most specific first.
        node.idsError = node.vendor.error != 0    ? node.vendor.error
                        : node.product.error != 0 ? node.product.error
                                                  : node.revision.error;
        if (node.idsError == 0) {
            char full[48], plain[40];
            std::snprintf(full, sizeof full, "USB\\VID_%04X&PID_%04X&REV_%04X", static_cast<unsigned>(node.vendor.value),
                          static_cast<unsigned>(node.product.value), static_cast<unsigned>(node.revision.value));
            std::snprintf(plain, sizeof plain, "USB\\VID_%04X&PID_%04X", static_cast<unsigned>(node.vendor.value),
                          static_cast<unsigned>(node.product.value));
            node.hardwareIds = Utf8ToUtf16(full) + USB_WCHAR(0) + Utf8ToUtf16(plain) + USB_WCHAR(0) + USB_WCHAR(0);
        }
    }

    std::string Driver(const std::string& rel) const {
        if (rel.empty() || m_rootError) return std::string();
        std::string target;
        if (ReadLinkBeneath(m_dir, rel + "/driver", &target) == 0 && !target.empty()) return BaseName(target);
        // Recorded trees keep the driver only in the uevent text.
        Fd folder;
        std::string uevent;
        if (OpenFolder(rel, &folder) != 0 || Attribute(folder.get(), "uevent", &uevent) != 0) {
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

    const LinuxSysfsPlatform::Snapshot& m_snapshot;
    const std::string& m_root;  // the snapshot's; a Sysfs lives for one request
    int m_dir;
    int m_rootError;
    int m_bus;
    int m_busError;
    Work& m_work;
};

Sysfs::Sysfs(const LinuxSysfsPlatform::Snapshot& snapshot, Work& work)
    : m_snapshot(snapshot), m_root(snapshot.rootPath), m_dir(snapshot.root.get()), m_rootError(snapshot.rootError),
      m_bus(snapshot.bus.get()), m_busError(snapshot.busError), m_work(work) {}

// The state of an empty port, as the port's own folder tells it: the
// kernel's "state" attribute (where it has one) tells a device that failed
// to enumerate from an empty port. The port folders sit in the hub's one
// interface (interface 0 of its configuration: "5-0:1.0" for the root hub
// of bus 5, "5-2:1.0" for the hub 5-2), so they are looked up there by
// name; the hub's own folder is never listed, however much it holds.
uint32_t EmptyPortStatus(const Sysfs& sysfs, OpenDevice& hub, uint32_t port) {
    Node& node = *hub.node;
    if (!hub.interfaceTried) {
        hub.interfaceTried = true;
        sysfs.Read(node, -1);
        // A hub has one configuration; one whose value cannot be read is
        // taken to be the usual 1, an unconfigured one has no interface.
        const uint32_t configuration = node.configuration.error != 0 ? 1 : node.configuration.value;
        if (node.openError == 0 && configuration != 0) {
            const std::string name = (node.rootHub ? std::to_string(node.order.front()) + "-0" : node.name) + ":" +
                                     std::to_string(configuration) + ".0";
            OpenBeneath(hub.folder.get(), name, O_PATH | O_DIRECTORY, &hub.interface);
        }
    }
    if (hub.interface.get() < 0) return kNoDeviceConnected;
    const std::string state = node.name + "-port" + std::to_string(port) + "/state";
    std::string text;
    if (sysfs.Attribute(hub.interface.get(), state.c_str(), &text) != 0) return kNoDeviceConnected;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text.empty() || text == "not attached" ? kNoDeviceConnected : kDeviceFailedEnumeration;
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

LinuxSysfsPlatform::Snapshot& LinuxSysfsPlatform::Hold() {
    if (!m_snapshot) {
        m_snapshot.reset(new Snapshot);
        Snapshot& snapshot = *m_snapshot;
        snapshot.rootPath = m_root;
        snapshot.rootError = OpenRoot(m_root, &snapshot.root);
        if (snapshot.rootError == 0) {
            snapshot.busError = OpenBeneath(snapshot.root.get(), kBusFolder, O_PATH | O_DIRECTORY, &snapshot.bus);
        }
        Sysfs(snapshot, m_work).Take(&snapshot);
    }
    return *m_snapshot;
}

void LinuxSysfsPlatform::ReleaseIfIdle() {
    // The scan is over when it holds nothing: the next one looks again.
    if (m_lists.empty() && m_handles.empty()) m_snapshot.reset();
}

const LinuxSysfsPlatform::List* LinuxSysfsPlatform::FindList(DevInfoList list) {
    auto found = m_lists.find(list);
    return found == m_lists.end() ? nullptr : found->second.get();
}

LinuxSysfsPlatform::Node* LinuxSysfsPlatform::FindNode(const List& list, std::uintptr_t reserved) {
    if (reserved == 0 || reserved > list.entries->size()) return nullptr;
    return (*list.entries)[reserved - 1];
}

int LinuxSysfsPlatform::HubFolder(const Node& node) const {
    // The scan asks about the device on a port of the hub it holds open, so
    // the hub's folder is usually at hand.
    const std::string parent = DirName(node.rel);
    for (const auto& handle : m_handles) {
        const OpenDevice& open = *handle.second;
        if (open.kind == OpenDevice::Kind::Hub && open.node->rel == parent) return open.folder.get();
    }
    return -1;
}

bool LinuxSysfsPlatform::StillThere(const Node& node) {
    const int hubFolder = HubFolder(node);
    if (hubFolder >= 0) return Sysfs::StillIn(hubFolder, node);
    return Sysfs(*m_snapshot, m_work).StillThere(node);
}

bool LinuxSysfsPlatform::StillThereOnVisit(Way way, std::uintptr_t by, std::uintptr_t at, const Node& node,
                                           int hubFolder, bool opens) {
    Visit& visit = m_visit;
    if (!opens && visit.way == way && visit.by == by && visit.at == at && visit.node == &node &&
        visit.request + 1 >= m_requests && visit.left > 0) {
        visit.request = m_requests;
        --visit.left;
        return true;
    }
    const bool there = hubFolder >= 0 ? Sysfs::StillIn(hubFolder, node) : StillThere(node);
    visit = Visit();
    // A port's visit: the driver key and the hub name; an entry's: the
    // interface detail, its size and then itself.
    if (there && opens) visit = Visit{way, by, at, &node, m_requests, 2};
    return there;
}

void LinuxSysfsPlatform::StillVisiting(Way way, std::uintptr_t by, std::uintptr_t at) {
    if (m_visit.way == way && m_visit.by == by && m_visit.at == at && m_visit.request + 1 >= m_requests) {
        m_visit.request = m_requests;
    }
}

DevInfoList LinuxSysfsPlatform::GetClassDevs(const USB_GUID& classGuid, uint32_t flags) {
    ++m_requests;
    std::unique_ptr<List> list(new List);
    list->cls = GuidEqual(classGuid, kGuidDevinterfaceUsbHostController) ? List::Class::HostControllers
                : GuidEqual(classGuid, kGuidDevinterfaceUsbDevice)      ? List::Class::Devices
                                                                        : List::Class::Other;
    Snapshot& snapshot = Hold();
    if (list->cls != List::Class::Other) {
        if (int error = snapshot.listError) {
            Fail(error == EACCES || error == EPERM ? kErrorAccessDenied : kErrorGenFailure);
            ReleaseIfIdle();
            return kInvalidDevInfo;
        }
        list->entries = list->cls == List::Class::HostControllers ? &snapshot.rootHubs : &snapshot.devices;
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
    ++m_requests;
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!interfaceData || interfaceData->cbSize != kSpDeviceInterfaceDataSize) return Fail(kErrorInvalidUserBuffer);
    const USB_GUID& listGuid = list->cls == List::Class::HostControllers ? kGuidDevinterfaceUsbHostController
                                                                         : kGuidDevinterfaceUsbDevice;
    if (list->cls == List::Class::Other || !GuidEqual(interfaceClassGuid, listGuid)) return Fail(kErrorNoMoreItems);
    std::uintptr_t entry = 0;
    if (devInfo) {
        if (devInfo->cbSize != kSpDevinfoDataSize) return Fail(kErrorInvalidUserBuffer);
        if (!FindNode(*list, devInfo->Reserved)) return Fail(kErrorInvalidParameter);
        // Every USB device has one interface: its device node.
        if (index != 0) return Fail(kErrorNoMoreItems);
        entry = devInfo->Reserved;
        StillVisiting(Way::Entry, listHandle, entry);
    } else {
        if (index >= list->entries->size()) return Fail(kErrorNoMoreItems);
        entry = static_cast<std::uintptr_t>(index) + 1;
    }
    interfaceData->InterfaceClassGuid = listGuid;
    interfaceData->Flags = 1;  // SPINT_ACTIVE
    interfaceData->Reserved = entry;
    return true;
}

bool LinuxSysfsPlatform::EnumDeviceInfo(DevInfoList listHandle, uint32_t index, SpDevinfoData* devInfo) {
    ++m_requests;
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!devInfo || devInfo->cbSize != kSpDevinfoDataSize) return Fail(kErrorInvalidUserBuffer);
    if (index >= list->entries->size()) return Fail(kErrorNoMoreItems);
    devInfo->ClassGuid = kGuidClassUsb;
    devInfo->DevInst = index + 1;
    devInfo->Reserved = static_cast<std::uintptr_t>(index) + 1;
    return true;
}

bool LinuxSysfsPlatform::GetDeviceInterfaceDetail(DevInfoList listHandle, const SpDeviceInterfaceData* interfaceData,
                                                  void* detail, uint32_t detailSize, uint32_t* requiredSize,
                                                  SpDevinfoData* devInfo) {
    ++m_requests;
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!interfaceData) return Fail(kErrorInvalidParameter);
    Node* node = FindNode(*list, interfaceData->Reserved);
    if (!node) return Fail(kErrorInvalidParameter);

    const Sysfs sysfs(*m_snapshot, m_work);
    if (!StillThereOnVisit(Way::Entry, listHandle, interfaceData->Reserved, *node, -1, false)) {
        return Fail(kErrorNoSuchDevice);
    }
    WideString path;
    if (list->cls == List::Class::HostControllers) {
        path = Utf8ToUtf16(std::string(kSysfsMount) + "/" + node->rel);
    } else {
        if (!node->read) sysfs.Read(*node, HubFolder(*node));
        if (node->pathError != 0) return Fail(PropertyError(node->pathError, false));
        path = node->deviceNode;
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
    ++m_requests;
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!devInfo || devInfo->cbSize != kSpDevinfoDataSize) return Fail(kErrorInvalidUserBuffer);
    Node* node = FindNode(*list, devInfo->Reserved);
    if (!node) return Fail(kErrorInvalidParameter);

    const Sysfs sysfs(*m_snapshot, m_work);
    WideString text;
    const WideString* data = &text;
    uint32_t type = kRegSz;
    int error = 0;
    if (list->cls == List::Class::HostControllers) {
        if (property != kSpdrpDeviceDesc) return Fail(kErrorInvalidData);
        if (!StillThere(*node)) return Fail(kErrorNoSuchDevice);
        error = sysfs.HostDescription(*node, &text);
        text += USB_WCHAR(0);
    } else if (property == kSpdrpDriver) {
        // The lookup asks this of every device in the list for every port,
        // so it is answered from the snapshot alone: the key names the
        // device the list was made of. Whether that device is still there
        // is asked by the requests about the one that matched.
        if (!node->read) sysfs.Read(*node, HubFolder(*node));
        error = node->keyError;
        data = &node->driverProperty;
    } else {
        if (!StillThereOnVisit(Way::Entry, listHandle, devInfo->Reserved, *node, -1, true)) {
            return Fail(kErrorNoSuchDevice);
        }
        if (property == kSpdrpHardwareId) {
            if (!node->read) sysfs.Read(*node, HubFolder(*node));
            error = node->idsError;
            data = &node->hardwareIds;
            type = kRegMultiSz;
        } else if (property == kSpdrpDeviceDesc) {
            if (!node->textsRead) sysfs.Texts(*node, HubFolder(*node));
            error = node->productError;
            text = ShownText(node->productText) + USB_WCHAR(0);
        } else {
            return Fail(kErrorInvalidData);
        }
    }
    if (error != 0) return Fail(PropertyError(error, !StillThere(*node)));

    const uint32_t size = static_cast<uint32_t>(data->size() * sizeof(USB_WCHAR));
    if (requiredSize) *requiredSize = size;
    if (regType) *regType = type;
    if (!buffer || bufferSize < size) return Fail(kErrorInsufficientBuffer);
    static_assert(sizeof(USB_WCHAR) == 2, "wide texts are 16-bit");
    std::memcpy(buffer, data->data(), size);
    return true;
}

// The string descriptors the kernel read when the device was plugged in;
// a device without one, or gone since, just has no such text. The
// last-error code stays as the scan's requests left it.
// The string descriptors the kernel read when the device was plugged in,
// read once per snapshot; a device without one, or gone since, just has no
// such text. The last-error code stays as the scan's requests left it.
bool LinuxSysfsPlatform::DescribeDevice(DevInfoList listHandle, const SpDevinfoData* devInfo,
                                        DeviceDescription* description) {
    ++m_requests;
    const List* list = FindList(listHandle);
    if (!list || !devInfo || !description || list->cls != List::Class::Devices) return false;
    Node* node = FindNode(*list, devInfo->Reserved);
    // Not one of the scan's requests: what the snapshot holds is answer
    // enough, and a device gone since the snapshot fails the scan's own
    // requests about it just after.
    if (!node) return false;
    StillVisiting(Way::Entry, listHandle, devInfo->Reserved);
    if (!node->textsRead) Sysfs(*m_snapshot, m_work).Texts(*node, HubFolder(*node));
    description->manufacturer = ShownText(node->manufacturerText);
    description->product = ShownText(node->productText);
    description->serial = ShownText(node->serialText);
    return !description->manufacturer.empty() || !description->product.empty() || !description->serial.empty();
}

bool LinuxSysfsPlatform::DestroyDeviceInfoList(DevInfoList list) {
    ++m_requests;
    if (m_lists.erase(list) == 0) return Fail(kErrorInvalidHandle);
    ReleaseIfIdle();
    return true;
}

Handle LinuxSysfsPlatform::CreateFile(const USB_WCHAR* widePath, uint32_t, uint32_t, uint32_t, uint32_t) {
    ++m_requests;
    if (!widePath) {
        Fail(kErrorPathNotFound);
        return kInvalidHandle;
    }
    const std::string path = Utf16ToUtf8(widePath, WideLength(widePath));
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

    Snapshot& snapshot = Hold();
    const Sysfs sysfs(*m_snapshot, m_work);
    auto found = snapshot.byName.find(name);
    Node* node = found == snapshot.byName.end() ? nullptr : found->second;
    int error = node ? node->resolveError : ENOENT;
    if (error == 0 && kind == OpenDevice::Kind::HostController && std::string(kSysfsMount) + "/" + node->rel != path) {
        error = ENOENT;
    }
    // The folder is held open, so that the hub's own facts are read through
    // it; whether it is still the one the snapshot found is asked by every
    // request, by its identity.
    Fd folder;
    if (error == 0) error = sysfs.OpenHub(*node, HubFolder(*node), &folder);
    if (error != 0) {
        Fail(OpenError(error));
        ReleaseIfIdle();
        return kInvalidHandle;
    }
    const Handle handle = m_nextHandle;
    m_nextHandle += 4;
    m_handles.emplace(handle, std::unique_ptr<OpenDevice>(new OpenDevice(kind, node, folder.release())));
    return handle;
}

bool LinuxSysfsPlatform::CloseHandle(Handle handle) {
    ++m_requests;
    if (m_handles.erase(handle) == 0) return Fail(kErrorInvalidHandle);
    ReleaseIfIdle();
    return true;
}

bool LinuxSysfsPlatform::DeviceIoControl(Handle handle, uint32_t code, const void* inBuffer, uint32_t inSize,
                                         void* outBuffer, uint32_t outSize, uint32_t* bytesReturned) {
    ++m_requests;
    if (bytesReturned) *bytesReturned = 0;
    auto found = m_handles.find(handle);
    if (found == m_handles.end()) return Fail(kErrorInvalidHandle);
    OpenDevice& device = *found->second;
    Node& hub = *device.node;
    const Sysfs sysfs(*m_snapshot, m_work);
    unsigned char* out = static_cast<unsigned char*>(outBuffer);
    uint32_t written = 0;

    if (device.kind == OpenDevice::Kind::HostController) {
        if (code != kIoctlUsbGetRootHubName) return Fail(kErrorInvalidFunction);
        if (!StillThere(hub)) return Fail(kErrorDeviceNotConnected);
        if (!out || outSize < kRootHubNameRecordSize) return Fail(kErrorInsufficientBuffer);
        written = WriteWideName(out, outSize, 0, kRootHubNameOffset, Utf8ToUtf16(hub.name));
        if (bytesReturned) *bytesReturned = written;
        return true;
    }

    if (code != kIoctlUsbGetNodeInformation && code != kIoctlUsbGetNodeConnectionInformationEx &&
        code != kIoctlUsbGetNodeConnectionDriverkeyName && code != kIoctlUsbGetNodeConnectionName) {
        return Fail(kErrorInvalidFunction);
    }
    const Fact& portCount = sysfs.PortCount(hub, device.folder.get());
    if (portCount.error != 0) return Fail(IoctlError(portCount.error, !StillThere(hub)));

    if (code == kIoctlUsbGetNodeInformation) {
        if (!StillThere(hub)) return Fail(kErrorDeviceNotConnected);
        if (!out || outSize < kNodeInfoSize) return Fail(kErrorInsufficientBuffer);
        const uint32_t size = WriteHubNodeInformation(out, portCount.value);
        if (bytesReturned) *bytesReturned = size;
        return true;
    }

    const std::size_t minimum = code == kIoctlUsbGetNodeConnectionInformationEx ? kConnInfoFixedSize
                                                                                : kConnectionNameRecordSize;
    if (!inBuffer || inSize < minimum || !out || outSize < minimum) {
        if (!StillThere(hub)) return Fail(kErrorDeviceNotConnected);
        return Fail(kErrorInsufficientBuffer);
    }
    const uint32_t port = ReadU32(inBuffer, kConnInfoConnectionIndexOffset);
    if (port == 0 || port > portCount.value) {
        if (!StillThere(hub)) return Fail(kErrorDeviceNotConnected);
        return Fail(kErrorInvalidParameter);
    }

    // The device on the port is the kernel's child of the hub by name; one
    // that sits elsewhere under that name is not this port's. A device that
    // is still there says that its hub is; otherwise the hub is asked.
    const std::string childName =
        (hub.rootHub ? std::to_string(hub.order.front()) + "-" : hub.name + ".") + std::to_string(port);
    auto listed = m_snapshot->byName.find(childName);
    Node* child = listed == m_snapshot->byName.end() ? nullptr : listed->second;
    int childError = 0;
    if (child && child->resolveError != 0) {
        if (child->resolveError != ENOENT && child->resolveError != ENOTDIR) childError = child->resolveError;
        child = nullptr;
    } else if (child && DirName(child->rel) != hub.rel) {
        child = nullptr;
    }
    if (child && !StillThereOnVisit(Way::Port, handle, port, *child, device.folder.get(),
                                            code == kIoctlUsbGetNodeConnectionInformationEx)) child = nullptr;
    if (child) {
        sysfs.Read(*child, device.folder.get());
        if (child->openError == ENOENT || child->openError == ENOTDIR) {
            child = nullptr;  // gone since: nothing connected, as Windows reports it
        } else if (child->openError != 0) {
            // A folder the user may not read still holds a device: the port
            // is reported with the error, not passed over as empty.
            return Fail(IoctlError(child->openError, false));
        }
    }
    if (!child && !StillThere(hub)) return Fail(kErrorDeviceNotConnected);
    if (childError != 0) return Fail(IoctlError(childError, false));
    // A fact the request needs failed to read: a device gone meanwhile is a
    // port with nothing connected.
    auto failed = [&](int error) {
        if (!Sysfs::StillIn(device.folder.get(), *child)) {
            child = nullptr;
            return false;
        }
        return !Fail(IoctlError(error, false));
    };

    if (code == kIoctlUsbGetNodeConnectionInformationEx) {
        if (child) {
            const int error = child->deviceClass.error != 0 ? child->deviceClass.error : child->configuration.error;
            if (error != 0 && failed(error)) return false;
        }
        std::memset(out + 4, 0, kConnInfoFixedSize - 4);
        WriteU32(out, kConnInfoConnectionIndexOffset, port);
        uint32_t status = kNoDeviceConnected;
        if (child) {
            status = kDeviceConnected;
            unsigned char* descriptor = out + kConnInfoDeviceDescriptorOffset;
            descriptor[0] = 18;  // bLength
            descriptor[1] = 1;   // bDescriptorType: device
            WriteU16(descriptor, 2, child->bcdUsb);
            descriptor[4] = static_cast<unsigned char>(child->deviceClass.value);
            descriptor[5] = child->subClass;
            descriptor[6] = child->protocol;
            descriptor[7] = child->maxPacketSize;
            WriteU16(descriptor, 8, static_cast<uint16_t>(child->vendor.value));
            WriteU16(descriptor, 10, static_cast<uint16_t>(child->product.value));
            WriteU16(descriptor, 12, static_cast<uint16_t>(child->revision.value));
            descriptor[17] = child->configurations;
            out[kConnInfoCurrentConfigurationValueOffset] = static_cast<unsigned char>(child->configuration.value);
            out[kConnInfoSpeedOffset] = child->speed;
            out[kConnInfoDeviceIsHubOffset] = child->deviceClass.value == kHubClass ? 1 : 0;
            WriteU16(out, kConnInfoDeviceAddressOffset, static_cast<uint16_t>(child->devnum.value));
        } else {
            status = EmptyPortStatus(sysfs, device, port);
        }
        WriteU32(out, kConnInfoConnectionStatusOffset, status);
        written = kConnInfoFixedSize;
    } else if (code == kIoctlUsbGetNodeConnectionDriverkeyName) {
        if (child && child->keyError != 0 && failed(child->keyError)) return false;
        if (!child) return Fail(kErrorInvalidParameter);
        written = WriteWideName(out, outSize, kConnNameActualLengthOffset, kConnNameOffset, child->driverKey);
    } else {
        if (child && child->deviceClass.error != 0 && failed(child->deviceClass.error)) return false;
        if (!child || child->deviceClass.value != kHubClass) return Fail(kErrorInvalidParameter);
        written = WriteWideName(out, outSize, kConnNameActualLengthOffset, kConnNameOffset, Utf8ToUtf16(childName));
    }
    if (bytesReturned) *bytesReturned = written;
    return true;
}

}  // namespace vorn
