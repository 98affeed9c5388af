#include "scan/backends/sysfs_model.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "scan/backends/sysfs_names.h"

namespace vorn {
namespace sysfs {

namespace {

const char kBusFolder[] = "bus/usb/devices";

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

}  // namespace

// The folders on the way to the bus entries' folders, kept open while the
// entries are followed: in bus and port order, a hub's children come one
// after the other, each one's own children in between.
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
        // Below the innermost folder held, which holds it: only the rest of
        // the path is walked.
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

Model::Held::Held(Model& model, Device& device, int fd, OpenWay way, bool ports)
    : m_model(model), m_ports(ports), m_device(&device), m_folder(fd), m_way(way) {
    if (m_ports) m_model.m_held.push_back(this);
}

Model::Held::~Held() {
    if (m_ports) m_model.m_held.erase(std::find(m_model.m_held.begin(), m_model.m_held.end(), this));
    // The hub's folder and its interface's go with its ports' states: most
    // often one run of numbers, one call.
    for (Fd* fd : {&m_interface, &m_folder}) {
        if (fd->get() >= 0) m_stateReads.Add(fd->release());
    }
}

Model::Model(const std::string& root, Work& work) : m_rootPath(root), m_work(work) {
    m_rootError = OpenRoot(root, &m_root);
    if (m_rootError == 0) m_onSysfs = OnSysfs(m_root.get());
    if (m_rootError == 0) m_busError = OpenBeneath(m_root.get(), kBusFolder, O_PATH | O_DIRECTORY, &m_bus);
    Take();
}

Model::~Model() = default;

Device* Model::Find(const std::string& name) {
    auto found = m_byName.find(name);
    return found == m_byName.end() ? nullptr : found->second;
}

std::string Model::ChildName(const Device& hub, uint32_t port) {
    return (hub.rootHub ? std::to_string(hub.Busnum()) + "-" : hub.name + ".") + std::to_string(port);
}

Device* Model::ChildOn(const Device& hub, uint32_t port, int* error) {
    *error = 0;
    Device* child = Find(ChildName(hub, port));
    if (child && child->resolveError != 0) {
        if (child->resolveError != ENOENT && child->resolveError != ENOTDIR) *error = child->resolveError;
        return nullptr;
    }
    // One that sits elsewhere under that name is not this port's.
    if (child && DirName(child->rel) != hub.rel) return nullptr;
    return child;
}

// The folder of the bus entry `name`: its link followed, kept inside the
// root; an errno when it is not there or cannot be followed. A folder whose
// path could not be shown as it is (control characters, not UTF-8) is a
// broken entry, EINVAL: its path would forge log lines.
int Model::Resolve(const std::string& name, std::string* rel, struct stat* st, Parents* parents) const {
    const std::string link = std::string(kBusFolder) + "/" + name;
    std::string to;
    std::string joined;
    if (int error = ReadLinkBeneath(m_bus.get(), name, &to)) {
        if (error != EINVAL) return error;
        joined = link;  // a plain folder: laid out by hand
    } else {
        std::string base = kBusFolder;
        if (!to.empty() && to[0] == '/') {
            const std::string prefix = m_rootPath + "/";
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
        if (int error = parents->Get(m_root.get(), parent, &folder)) return error;
    }
    int error;
    if (folder >= 0) {
        error = StatBeneath(folder, BaseName(joined), st);
    } else {
        error = m_rootError != 0 ? m_rootError : StatBeneath(m_root.get(), joined, st);
    }
    if (error != 0) return error;
    if (S_ISLNK(st->st_mode)) return ELOOP;
    if (!S_ISDIR(st->st_mode)) return ENOTDIR;
    *rel = joined;
    return 0;
}

// The bus entries that name root hubs and devices, followed, in bus and
// port order.
void Model::Take() {
    ++m_work.snapshots;
    std::vector<std::string> names;
    int error = m_rootError != 0 ? m_rootError : m_busError;
    if (error == 0) error = ListFolder(m_bus.get(), std::string(), &names);
    if (error != 0) {
        // No bus folder at all is a machine without USB, not a failure.
        if (error != ENOENT && error != ENOTDIR) m_listError = error;
        return;
    }
    m_work.folderEntries += names.size();
    // Put in order before the devices are made: a device is large, an
    // entry's name and place are not.
    struct Entry {
        std::vector<uint32_t> numbers;
        std::string* name;
        bool rootHub;
    };
    std::vector<Entry> entries;
    entries.reserve(names.size());
    // The configuration each device's interfaces name; kSeveral where they
    // disagree.
    constexpr uint32_t kSeveral = ~0u;
    std::map<std::string, uint32_t> configurations;
    for (std::string& name : names) {
        Entry entry{{}, &name, false};
        uint32_t bus = 0;
        if (IsRootHubName(name, &bus)) {
            entry.rootHub = true;
            entry.numbers.push_back(bus);
        } else if (!IsDeviceName(name, &entry.numbers)) {
            // Interfaces ("5-2:1.0") and anything else on the bus.
            std::string owner;
            uint32_t configuration = 0;
            if (IsInterfaceName(name, &owner, &configuration)) {
                auto seen = configurations.emplace(owner, configuration).first;
                if (seen->second != configuration) seen->second = kSeveral;
            }
            continue;
        }
        entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.numbers < b.numbers; });
    m_devices.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        m_devices[i].name = std::move(*entries[i].name);
        m_devices[i].numbers = std::move(entries[i].numbers);
        m_devices[i].rootHub = entries[i].rootHub;
        m_devices[i].index = i;
        auto configuration = configurations.find(m_devices[i].name);
        if (configuration != configurations.end() && configuration->second != kSeveral) {
            m_devices[i].interfacesConfiguration = configuration->second;
        }
    }
    Parents parents;
    for (Device& device : m_devices) {
        struct stat st;
        device.resolveError = Resolve(device.name, &device.rel, &st, &parents);
        if (device.resolveError == 0) {
            device.dev = st.st_dev;
            device.ino = st.st_ino;
        }
        m_byName.emplace(device.name, &device);
        // Entries that lead nowhere are in no list: a device that went away
        // meanwhile, a link out of the root or in a loop.
        if (device.resolveError == 0) (device.rootHub ? m_rootHubs : m_nonRootHubs).push_back(&device);
    }
}

// A device's folder: below the folder of its hub where one is given, else
// below the root.
int Model::OpenDeviceFolder(const Device& device, int hubFolder, Fd* fd) {
    if (hubFolder < 0) {
        if (int error = FolderAt(DirName(device.rel), &hubFolder)) return error;
    }
    return OpenBeneath(hubFolder, BaseName(device.rel), O_RDONLY | O_DIRECTORY, fd);
}

int Model::FolderAt(const std::string& rel, int* fd) {
    if (m_rootError) return m_rootError;
    if (rel.empty()) {
        *fd = m_root.get();
        return 0;
    }
    auto found = m_folders.find(rel);
    if (found == m_folders.end()) {
        std::unique_ptr<Fd> folder(new Fd);
        const int error = OpenBeneath(m_root.get(), rel, O_PATH | O_DIRECTORY, folder.get());
        found = m_folders.emplace(rel, std::make_pair(error, std::move(folder))).first;
    }
    *fd = found->second.second->get();
    return found->second.first;
}

int Model::HeldParent(const Device& device) const {
    // The caller asks about the device on a port of the hub it holds, so
    // the hub's folder is usually at hand.
    const std::string parent = DirName(device.rel);
    for (const Held* held : m_held) {
        if (held->m_device->rel == parent) return held->fd();
    }
    return -1;
}

int Model::Hold(Device& device, bool ports, std::unique_ptr<Held>* held) {
    Fd folder;
    OpenWay way;
    if (m_keptFor == &device) {
        m_keptFor = nullptr;
        folder.reset(m_kept.release());
        way = m_keptWay;
    } else if (int error = OpenDeviceFolder(device, HeldParent(device), &folder)) {
        return error;
    } else {
        way = Way(folder.get());
    }
    held->reset(new Held(*this, device, folder.release(), way, ports));
    return 0;
}

int Model::ReadText(int folder, OpenWay way, const char* name, std::string* text, ClosingBatch* later) {
    ++m_work.filesRead;
    return ReadAttribute(folder, name, text, way, later);
}

Number Model::ReadNumberAt(int folder, OpenWay way, const char* name, int base, uint32_t max, bool emptyIsZero,
                           ClosingBatch* later) {
    ++m_work.filesRead;
    Number number;
    number.error = ReadNumber(folder, name, base, max, &number.value, emptyIsZero, way, later);
    if (number.error != 0) number.value = 0;
    return number;
}

// Everything the scan needs of a device, read once: the device descriptor
// from `descriptors` where the kernel gives it, else from the attributes
// one by one, the facts the descriptor lacks, its texts and a hub's port
// count, all in one visit of its folder.
void Model::Read(Device& device, int hubFolder) {
    if (device.read) return;
    // A root hub is held as a hub before anything of it is read: its own
    // folder, held, is read through.
    if (const Held* own = OwnHeld(device)) {
        ReadThrough(device, own->fd(), own->m_way, nullptr);
        return;
    }
    Fd folder;
    if (int error = OpenDeviceFolder(device, hubFolder, &folder)) {
        Unreadable(device, error);
        return;
    }
    ReadThrough(device, folder.get(), Way(folder.get()), &folder);
}

const Model::Held* Model::OwnHeld(const Device& device) const {
    for (const Held* held : m_held) {
        if (held->m_device == &device) return held;
    }
    return nullptr;
}

void Model::Unreadable(Device& device, int error) {
    device.read = true;
    ++m_work.devicesRead;
    device.openError = error;
    for (Number* number : {&device.bDeviceClass, &device.idVendor, &device.idProduct, &device.bcdDevice,
                           &device.bConfigurationValue, &device.devnum}) {
        number->error = error;
    }
    device.speed.error = error;
}

bool Model::ReadIfStillThere(Device& device, int hubFolder) {
    if (hubFolder < 0) hubFolder = HeldParent(device);
    if (!device.read && !OwnHeld(device)) {
        // The open of its folder is the look: O_DIRECTORY opens nothing but
        // a folder, and fstat of what it opened gives the folder's
        // identity, owner and mode at once.
        Fd folder;
        struct stat st;
        if (OpenDeviceFolder(device, hubFolder, &folder) == 0 && ::fstat(folder.get(), &st) == 0) {
            // Another folder in its place is not the device; it is not read.
            if (st.st_dev != device.dev || st.st_ino != device.ino) return false;
            ReadThrough(device, folder.get(), WayFor(st, m_onSysfs), &folder);
            return true;
        }
        // Not opened (gone, or a folder this user may not read): looked at
        // by name, and the read says why it could not be opened.
    }
    if (!StillThere(device, hubFolder)) return false;
    Read(device, hubFolder);
    return true;
}

// Everything the scan needs of a device, read through its folder f (opened
// into *opened, or held by the caller: then opened is null).
void Model::ReadThrough(Device& device, int f, OpenWay way, Fd* opened) {
    device.read = true;
    ++m_work.devicesRead;
    const bool own = opened == nullptr;
    // The attributes' descriptors, closed together once all are read.
    ClosingBatch later;
    unsigned char d[18];
    std::size_t got = 0;
    ++m_work.filesRead;
    // The kernel's copy of what the device sent, little-endian. Short, empty
    // or not a device descriptor: the attributes say it instead.
    // Its string indices say which texts the kernel could have read from
    // the device: a text whose index is 0 has no attribute.
    unsigned texts = kAllTexts;
    if (ReadBytes(f, "descriptors", d, sizeof d, &got, way, &later) == 0 && got == sizeof d && d[0] == sizeof d &&
        d[1] == 1) {
        device.bcdUSB = Le16(d + 2);
        device.bDeviceClass.value = d[4];
        device.bDeviceSubClass = d[5];
        device.bDeviceProtocol = d[6];
        device.bMaxPacketSize0 = d[7];
        device.idVendor.value = Le16(d + 8);
        device.idProduct.value = Le16(d + 10);
        device.bcdDevice.value = Le16(d + 12);
        device.bNumConfigurations = d[17];
        texts = (d[14] ? kManufacturer : 0u) | (d[15] ? kProduct : 0u) | (d[16] ? kSerial : 0u);
    } else {
        device.bDeviceClass = ReadNumberAt(f, way, "bDeviceClass", 16, 0xFF, false, &later);
        device.idVendor = ReadNumberAt(f, way, "idVendor", 16, 0xFFFF, false, &later);
        device.idProduct = ReadNumberAt(f, way, "idProduct", 16, 0xFFFF, false, &later);
        device.bcdDevice = ReadNumberAt(f, way, "bcdDevice", 16, 0xFFFF, false, &later);
        std::string text;
        device.bcdUSB = ReadText(f, way, "version", &text, &later) == 0 ? BcdVersion(text) : 0;
        // These only describe the device; a value that cannot be read is
        // left 0.
        device.bDeviceSubClass = static_cast<uint8_t>(ReadNumberAt(f, way, "bDeviceSubClass", 16, 0xFF, false, &later).value);
        device.bDeviceProtocol = static_cast<uint8_t>(ReadNumberAt(f, way, "bDeviceProtocol", 16, 0xFF, false, &later).value);
        device.bMaxPacketSize0 = static_cast<uint8_t>(ReadNumberAt(f, way, "bMaxPacketSize0", 10, 0xFF, false, &later).value);
        device.bNumConfigurations = static_cast<uint8_t>(ReadNumberAt(f, way, "bNumConfigurations", 10, 0xFF, false, &later).value);
    }
    // The configuration its interfaces are named after, as the bus listed
    // them; else the attribute, where an unconfigured device has an empty
    // value.
    if (device.interfacesConfiguration != 0) {
        device.bConfigurationValue = Number{device.interfacesConfiguration, 0};
    } else {
        device.bConfigurationValue = ReadNumberAt(f, way, "bConfigurationValue", 10, 0xFF, true, &later);
    }
    device.devnum = ReadNumberAt(f, way, "devnum", 10, 0xFFFF, false, &later);
    device.speed.error = ReadText(f, way, "speed", &device.speed.value, &later);
    if (device.speed.error != 0) device.speed.value.clear();
    // Everything else a scan asks of a device is read in the same visit:
    // its texts (a hub's show beside it, the others' are what a lookup
    // finds), and a hub's port count.
    ReadTexts(device, f, way, &later, texts);
    if (device.IsHub() && !device.maxchildRead) {
        device.maxchildRead = true;
        device.maxchild = ReadNumberAt(f, way, "maxchild", 10, 255, false, &later);
    }
    if (device.IsHub() && !own) {
        // A hub is held next, for its ports: its folder is kept for that.
        m_kept.reset(opened->release());
        m_keptFor = &device;
        m_keptWay = way;
    } else if (!own) {
        // Opened just before its attributes, so closed in the same run.
        later.Add(opened->release());
    }
}

const Number& Model::Maxchild(Device& hub, int folder, OpenWay way) {
    if (!hub.maxchildRead) {
        hub.maxchildRead = true;
        Fd opened;
        if (folder < 0) {
            if (int error = OpenDeviceFolder(hub, HeldParent(hub), &opened)) {
                hub.maxchild.error = error;
                return hub.maxchild;
            }
            folder = opened.get();
            way = Way(folder);
        }
        hub.maxchild = ReadNumberAt(folder, way, "maxchild", 10, 255);
    }
    return hub.maxchild;
}

void Model::ReadTexts(Device& device, int folder, OpenWay way, ClosingBatch* later, unsigned which) {
    device.textsRead = true;
    const struct {
        Text* text;
        const char* name;
        unsigned bit;
    } texts[] = {{&device.product, "product", kProduct},
                 {&device.manufacturer, "manufacturer", kManufacturer},
                 {&device.serial, "serial", kSerial}};
    for (const auto& text : texts) {
        text.text->value.clear();
        // One the descriptor names no string for is simply absent.
        text.text->error = (which & text.bit) ? ReadText(folder, way, text.name, &text.text->value, later) : ENOENT;
        if (text.text->error != 0) text.text->value.clear();
    }
}

// The texts a device reports for itself, read together once, when first
// asked for.
void Model::Texts(Device& device) {
    if (device.textsRead) return;
    Fd folder;
    if (int error = OpenDeviceFolder(device, HeldParent(device), &folder)) {
        device.textsRead = true;
        device.product.error = device.manufacturer.error = device.serial.error = error;
        return;
    }
    ReadTexts(device, folder.get(), Way(folder.get()));
}

// The controller: the root hub's product text, then the controller's
// driver and folder name, which tell two controllers of one kind apart.
const Controller& Model::ControllerOf(Device& rootHub) {
    auto found = m_controllers.find(&rootHub);
    if (found != m_controllers.end()) return found->second;
    Controller& controller = m_controllers[&rootHub];
    // The root hub is read whole in this visit; its folder opens once.
    Read(rootHub);
    controller.error = rootHub.openError;
    if (controller.error != 0) return controller;
    controller.product = rootHub.product;
    const std::string rel = DirName(rootHub.rel);
    controller.driver = DriverOf(rel);
    if (!rel.empty() && rel != "devices") controller.folder = BaseName(rel);
    return controller;
}

// A device's driver: the last part of its `driver` link, read and never
// followed; recorded trees keep it only in the uevent text.
std::string Model::DriverOf(const std::string& rel) {
    int folder = -1;
    if (rel.empty() || FolderAt(rel, &folder) != 0) return std::string();
    std::string target;
    if (ReadLinkBeneath(folder, "driver", &target) == 0 && !target.empty()) return BaseName(target);
    std::string uevent;
    if (ReadText(folder, Way(folder), "uevent", &uevent) != 0) return std::string();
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

const Device& Model::Facts(Device& device) {
    if (device.resolveError != 0) return device;
    Read(device);
    Texts(device);
    if (device.IsHub() || device.rootHub) Maxchild(device, -1);
    if (!device.driverRead) {
        device.driverRead = true;
        device.driver = DriverOf(device.rel);
    }
    return device;
}

// The state of an empty port, as the port's own folder tells it. The port
// folders sit in the hub's one interface (interface 0 of its configuration:
// "5-0:1.0" for the root hub of bus 5, "5-2:1.0" for the hub 5-2), so they
// are looked up there by name; the hub's own folder is never listed,
// however much it holds.
int Model::PortState(Held& held, uint32_t port, std::string* state) {
    Device& hub = held.device();
    if (!held.m_interfaceTried) {
        held.m_interfaceTried = true;
        Read(hub, -1);
        // A hub has one configuration; one whose value cannot be read is
        // taken to be the usual 1, an unconfigured one has no interface.
        const uint32_t configuration = hub.bConfigurationValue.error != 0 ? 1 : hub.bConfigurationValue.value;
        if (hub.openError == 0 && configuration != 0) {
            const std::string name = (hub.rootHub ? std::to_string(hub.Busnum()) + "-0" : hub.name) + ":" +
                                     std::to_string(configuration) + ".0";
            if (OpenBeneath(held.fd(), name, O_PATH | O_DIRECTORY, &held.m_interface) == 0) {
                held.m_interfaceWay = Way(held.m_interface.get());
            }
        }
    }
    if (held.m_interface.get() < 0) return ENOENT;
    const std::string rel = hub.name + "-port" + std::to_string(port) + "/state";
    // The port's own folder says its own way too.
    if (int error = ReadText(held.m_interface.get(), held.m_interfaceWay, rel.c_str(), state, &held.m_stateReads)) {
        return error;
    }
    while (!state->empty() && (state->back() == ' ' || state->back() == '\n')) state->pop_back();
    return 0;
}

bool Model::StillThere(const Device& device, int hubFolder) {
    if (hubFolder < 0) hubFolder = HeldParent(device);
    if (hubFolder < 0 && FolderAt(DirName(device.rel), &hubFolder) != 0) return false;
    struct stat now;
    return StatBeneath(hubFolder, BaseName(device.rel), &now) == 0 && now.st_dev == device.dev &&
           now.st_ino == device.ino;
}

}  // namespace sysfs
}  // namespace vorn
