// Writes an emulated burning station for umockdev-run: DEVICES USB devices
// (root hubs included) spread evenly over BUSES buses of xHCI controllers,
// as umockdev files of at most 16 devices each in OUT_DIR, named so that
// their order is the tree's (umockdev's loader slows with the square of one
// file's size). Prints what it built: devices, buses, hubs (root hubs
// included, so the scan's result), boards, functions.
//
//   make_sysfs_tree DEVICES BUSES OUT_DIR
//
// Each controller has two buses, USB 2 and USB 3, as xHCI does (an odd
// count leaves the last controller with its USB 2 bus only). A root hub has
// eight ports, filled in order; an external hub has seven and keeps its
// last one free. A port leads to a hub while hubs are fewer than three deep,
// it is a root hub's port or one of an external hub's first two, and the
// bus has more devices left than the hub's other free ports can take;
// otherwise it holds a function. A quarter of all devices are configured
// burning-mode boards (5A17:C003), spread evenly over the functions; the
// others are mice, keyboards, serial adapters and flash drives (only flash
// drives on USB 3 buses).
//
// Every device is laid out as the kernel does it: its attributes (each
// ending in a line end), a binary `descriptors` file (device descriptor,
// then the configuration with its interfaces and endpoints), `driver` and
// `port` links, its interfaces with their attributes and driver links, and
// in each hub's interface the port folders (`connect_type`, `state`, ...)
// with a `device` link to what is plugged in. The drivers folder itself is
// not emulated, so driver links dangle; only their names are read.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kRootPorts = 8;
constexpr int kHubPorts = 7;
constexpr int kHubDepth = 3;  // external hubs below a root hub
constexpr int kMaxPerBus = 127;

enum class Kind { RootHub, Hub, Board, Mouse, Keyboard, Serial, Storage };

struct Node {
    Kind kind;
    std::string name;    // "usb3", "3-1.2"
    std::string folder;  // below /sys, no leading slash
    std::string devpath;
    int port = 0;  // on its parent hub
    int devnum = 0;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> ports;  // hubs: one per port, null when free
};

struct Bus {
    int number;
    bool super;  // the USB 3 bus of its controller
    std::string controller;
    int devices;  // root hub included
    int nextDevnum = 2;
    std::unique_ptr<Node> root;
};

bool IsHub(Kind k) { return k == Kind::RootHub || k == Kind::Hub; }

int Depth(const Node* n) {
    int d = 0;
    for (; n->parent; n = n->parent) ++d;
    return d;
}

// Lays out the hub's ports; `budget` is what the bus has left to place.
void Fill(Bus& bus, Node* hub, int& budget) {
    const bool root = hub->kind == Kind::RootHub;
    const int ports = root ? kRootPorts : kHubPorts;
    const int usable = root ? ports : ports - 1;
    hub->ports.resize(static_cast<std::size_t>(ports));
    for (int p = 1; p <= usable && budget > 0; ++p) {
        auto child = std::make_unique<Node>();
        child->port = p;
        child->parent = hub;
        child->name = root ? std::to_string(bus.number) + "-" + std::to_string(p) : hub->name + "." + std::to_string(p);
        child->folder = hub->folder + "/" + child->name;
        child->devpath = root ? std::to_string(p) : hub->devpath + "." + std::to_string(p);
        child->devnum = bus.nextDevnum++;
        --budget;
        const bool hubHere = Depth(hub) < kHubDepth && (root || p <= 2) && budget > usable - p;
        child->kind = hubHere ? Kind::Hub : Kind::Mouse;  // functions get their kind later
        Node* placed = child.get();
        hub->ports[static_cast<std::size_t>(p - 1)] = std::move(child);
        if (hubHere) Fill(bus, placed, budget);
    }
}

void Functions(Node* n, std::vector<Node*>* out) {
    if (!IsHub(n->kind)) out->push_back(n);
    for (auto& c : n->ports)
        if (c) Functions(c.get(), out);
}

struct Iface {
    int cls, sub, proto;
    const char* driver;  // null: no driver bound
    int endpoints;       // after the HID descriptor, when cls is 3
};

struct Looks {
    int vendor, product, bcd, cls, sub, proto;
    const char* manufacturer;
    const char* text;
    const char* speed;
    int usb;       // bcdUSB
    int maxPower;  // mA
    std::vector<Iface> ifaces;
    bool selfPowered() const { return cls == 9; }
};

Looks LooksOf(const Bus& bus, const Node& n) {
    const bool ss = bus.super;
    switch (n.kind) {
        case Kind::RootHub:
            return {0x1d6b, ss ? 3 : 2, 0x0601, 9, 0, ss ? 3 : 1, "Linux 6.1.0 xhci-hcd", "xHCI Host Controller",
                    ss ? "5000" : "480", ss ? 0x0300 : 0x0200, 0, {{9, 0, 0, "hub", 1}}};
        case Kind::Hub:
            if (ss) return {0x2109, 0x0817, 0x0473, 9, 0, 3, "VIA Labs, Inc.", "USB3.0 Hub", "5000", 0x0320, 0,
                            {{9, 0, 0, "hub", 1}}};
            return {0x1a40, 0x0201, 0x0100, 9, 0, 2, nullptr, "USB 2.0 Hub [MTT]", "480", 0x0200, 100,
                    {{9, 0, 1, "hub", 1}}};
        case Kind::Board:
            return {0x5a17, 0xc003, 0x0100, 0, 0, 0, nullptr, "Burning device", ss ? "5000" : "480",
                    ss ? 0x0320 : 0x0200, 500, {{0xff, 0, 0, nullptr, 2}}};
        case Kind::Mouse:
            return {0x046d, 0xc077, 0x7200, 0, 0, 0, "Logitech", "USB Optical Mouse", "1.5", 0x0200, 100,
                    {{3, 1, 2, "usbhid", 1}}};
        case Kind::Keyboard:
            return {0x413c, 0x2113, 0x0108, 0, 0, 0, "Dell", "Dell KB216 Wired Keyboard", "1.5", 0x0110, 100,
                    {{3, 1, 1, "usbhid", 1}, {3, 0, 0, "usbhid", 1}}};
        case Kind::Serial:
            return {0x0403, 0x6001, 0x0600, 0, 0, 0, "FTDI", "FT232R USB UART", "12", 0x0200, 90,
                    {{0xff, 0xff, 0xff, "ftdi_sio", 2}}};
        case Kind::Storage:
            return {0x0781, 0x5581, 0x0100, 0, 0, 0, "SanDisk", "Ultra", ss ? "5000" : "480", ss ? 0x0320 : 0x0210,
                    ss ? 896 : 224, {{8, 6, 0x50, "usb-storage", 2}}};
    }
    return {};
}

std::string Up(const std::string& folder) {
    std::string up;
    for (char c : folder)
        if (c == '/') up += "../";
    return up + "../";
}

void Byte(std::string* h, int v) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", v & 0xff);
    *h += b;
}
void Word(std::string* h, int v) {
    Byte(h, v);
    Byte(h, v >> 8);
}

// The kernel's `descriptors`: the device descriptor as the device sent it,
// then its one configuration.
std::string Descriptors(const Looks& l, bool ss, int ports, bool serial) {
    std::string d;
    Byte(&d, 18), Byte(&d, 1), Word(&d, l.usb), Byte(&d, l.cls), Byte(&d, l.sub), Byte(&d, l.proto);
    Byte(&d, ss ? 9 : 64), Word(&d, l.vendor), Word(&d, l.product), Word(&d, l.bcd);
    Byte(&d, l.manufacturer ? 1 : 0), Byte(&d, 2), Byte(&d, serial ? 3 : 0), Byte(&d, 1);
    std::string body;
    int number = 0;
    for (const Iface& i : l.ifaces) {
        Byte(&body, 9), Byte(&body, 4), Byte(&body, number++), Byte(&body, 0), Byte(&body, i.endpoints);
        Byte(&body, i.cls), Byte(&body, i.sub), Byte(&body, i.proto), Byte(&body, 0);
        if (i.cls == 3) {  // HID descriptor
            Byte(&body, 9), Byte(&body, 0x21), Word(&body, 0x0111), Byte(&body, 0), Byte(&body, 1);
            Byte(&body, 0x22), Word(&body, i.proto == 2 ? 52 : 65);
        }
        for (int e = 0; e < i.endpoints; ++e) {
            const bool interrupt = i.cls == 9 || i.cls == 3;
            const int address = interrupt ? 0x81 + number - 1 : (e == 0 ? 0x81 : 0x02);
            Byte(&body, 7), Byte(&body, 5), Byte(&body, address), Byte(&body, interrupt ? 3 : 2);
            Word(&body, interrupt ? (i.cls == 9 ? (ss ? 2 : (ports + 8) / 8) : 8) : (ss ? 1024 : 512));
            Byte(&body, interrupt ? (ss ? 8 : 12) : 0);
            if (ss) Byte(&body, 6), Byte(&body, 0x30), Byte(&body, 0), Byte(&body, 0), Word(&body, interrupt ? 2 : 0);
        }
    }
    const int total = 9 + static_cast<int>(body.size()) / 2;
    Byte(&d, 9), Byte(&d, 2), Word(&d, total), Byte(&d, static_cast<int>(l.ifaces.size())), Byte(&d, 1);
    Byte(&d, 0), Byte(&d, l.selfPowered() ? 0xe0 : 0xa0), Byte(&d, ss ? l.maxPower / 8 : l.maxPower / 2);
    return d + body;
}

const char* Removable(const Node& n) {
    if (n.kind == Kind::RootHub) return "unknown";
    return n.kind == Kind::Hub ? "fixed" : "removable";
}

std::string Serial(const Bus& bus, const Node& n) {
    char s[32];
    switch (n.kind) {
        case Kind::RootHub: return bus.controller.substr(bus.controller.rfind('/') + 1);
        case Kind::Storage: std::snprintf(s, sizeof s, "4C530001%02d%04d", bus.number, n.devnum); return s;
        case Kind::Serial: std::snprintf(s, sizeof s, "A%02d%05d", bus.number, n.devnum); return s;
        case Kind::Board: std::snprintf(s, sizeof s, "VB%02d%04d", bus.number, n.devnum); return s;
        default: return "";
    }
}

// The name of interface `i` of the device: the root hub's is "B-0:1.0".
std::string IfaceName(const Bus& bus, const Node& n, int i) {
    return (n.kind == Kind::RootHub ? std::to_string(bus.number) + "-0" : n.name) + ":1." + std::to_string(i);
}

// Writes devices into files of at most kPerFile devices each, in the
// order of the tree, so a device's parent is always loaded before it.
class Output {
public:
    Output(const std::string& dir, int bus) : m_dir(dir), m_bus(bus) {}
    ~Output() { Close(); }

    std::FILE* Next() {
        if (!m_file || m_devices == kPerFile) {
            if (!Close()) return nullptr;
            char path[4096];
            std::snprintf(path, sizeof path, "%s/bus%02d-%02d.umockdev", m_dir.c_str(), m_bus, m_part++);
            m_file = std::fopen(path, "w");
            if (!m_file) std::perror(path);
            m_devices = 0;
        }
        ++m_devices;
        return m_file;
    }

    bool Close() {
        if (!m_file) return true;
        const bool ok = std::fclose(m_file) == 0;
        m_file = nullptr;
        if (!ok) std::perror(m_dir.c_str());
        return ok;
    }

private:
    static constexpr int kPerFile = 16;
    std::string m_dir;
    int m_bus;
    int m_part = 0;
    int m_devices = 0;
    std::FILE* m_file = nullptr;
};

// One attribute, ending in a line end as the kernel writes them all.
__attribute__((format(printf, 2, 3))) void Attr(std::FILE* f, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("A: ", f);
    std::vfprintf(f, format, args);
    std::fputs("\\n\n", f);
    va_end(args);
}

bool WriteDevice(Output& out, const Bus& bus, const Node& n) {
    std::FILE* f = out.Next();
    if (!f) return false;
    const Looks l = LooksOf(bus, n);
    const bool ss = bus.super;
    const int ports = IsHub(n.kind) ? static_cast<int>(n.ports.size()) : 0;
    const int minor = (bus.number - 1) * 128 + n.devnum - 1;
    std::fprintf(f, "P: /%s\nN: bus/usb/%03d/%03d\nE: DEVNAME=/dev/bus/usb/%03d/%03d\nE: DEVTYPE=usb_device\n",
                 n.folder.c_str(), bus.number, n.devnum, bus.number, n.devnum);
    std::fprintf(f, "E: DRIVER=usb\nE: PRODUCT=%x/%x/%x\nE: TYPE=%d/%d/%d\nE: BUSNUM=%03d\nE: DEVNUM=%03d\n", l.vendor,
                 l.product, l.bcd, l.cls, l.sub, l.proto, bus.number, n.devnum);
    std::fprintf(f, "E: MAJOR=189\nE: MINOR=%d\nE: SUBSYSTEM=usb\n", minor);
    std::fprintf(f, "L: driver=%sbus/usb/drivers/usb\n", Up(n.folder).c_str());
    if (n.parent) {
        std::fprintf(f, "L: port=../%s/%s-port%d\n", IfaceName(bus, *n.parent, 0).c_str(), n.parent->name.c_str(),
                     n.port);
    }
    const std::string serial = Serial(bus, n);
    std::fprintf(f, "H: descriptors=%s\n", Descriptors(l, ss, ports, !serial.empty()).c_str());
    Attr(f, "authorized=1");
    Attr(f, "avoid_reset_quirk=0");
    Attr(f, "bConfigurationValue=1");
    Attr(f, "bDeviceClass=%02x", l.cls);
    Attr(f, "bDeviceProtocol=%02x", l.proto);
    Attr(f, "bDeviceSubClass=%02x", l.sub);
    Attr(f, "bMaxPacketSize0=%d", ss ? 9 : 64);
    Attr(f, "bMaxPower=%dmA", l.maxPower);
    Attr(f, "bNumConfigurations=1");
    Attr(f, "bNumInterfaces=%2d", static_cast<int>(l.ifaces.size()));
    Attr(f, "bcdDevice=%04x", l.bcd);
    Attr(f, "bmAttributes=%2x", l.selfPowered() ? 0xe0 : 0xa0);
    Attr(f, "busnum=%d", bus.number);
    Attr(f, "configuration=");
    Attr(f, "dev=189:%d", minor);
    Attr(f, "devnum=%d", n.devnum);
    Attr(f, "devpath=%s", n.devpath.c_str());
    Attr(f, "idProduct=%04x", l.product);
    Attr(f, "idVendor=%04x", l.vendor);
    Attr(f, "ltm_capable=no");
    if (l.manufacturer) Attr(f, "manufacturer=%s", l.manufacturer);
    Attr(f, "maxchild=%d", ports);
    Attr(f, "product=%s", l.text);
    Attr(f, "quirks=0x0");
    Attr(f, "removable=%s", Removable(n));
    Attr(f, "rx_lanes=1");
    if (!serial.empty()) Attr(f, "serial=%s", serial.c_str());
    Attr(f, "speed=%s", l.speed);
    Attr(f, "tx_lanes=1");
    Attr(f, "urbnum=%d", 20 + n.devnum % 50);
    Attr(f, "version=%2x.%02x", l.usb >> 8, l.usb & 0xff);
    if (n.kind == Kind::RootHub) {
        Attr(f, "authorized_default=1");
        Attr(f, "interface_authorized_default=1");
    }
    std::fprintf(f, "\n");

    for (std::size_t i = 0; i < l.ifaces.size(); ++i) {
        const Iface& in = l.ifaces[i];
        const std::string name = IfaceName(bus, n, static_cast<int>(i));
        const std::string folder = n.folder + "/" + name;
        char modalias[96];
        std::snprintf(modalias, sizeof modalias, "usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X",
                      l.vendor, l.product, l.bcd, l.cls, l.sub, l.proto, in.cls, in.sub, in.proto,
                      static_cast<int>(i));
        std::fprintf(f, "P: /%s\nE: DEVTYPE=usb_interface\n", folder.c_str());
        if (in.driver) std::fprintf(f, "E: DRIVER=%s\n", in.driver);
        std::fprintf(f, "E: PRODUCT=%x/%x/%x\nE: TYPE=%d/%d/%d\nE: INTERFACE=%d/%d/%d\nE: MODALIAS=%s\n", l.vendor,
                     l.product, l.bcd, l.cls, l.sub, l.proto, in.cls, in.sub, in.proto, modalias);
        std::fprintf(f, "E: SUBSYSTEM=usb\n");
        if (in.driver) std::fprintf(f, "L: driver=%sbus/usb/drivers/%s\n", Up(folder).c_str(), in.driver);
        Attr(f, "authorized=1");
        Attr(f, "bAlternateSetting= 0");
        Attr(f, "bInterfaceClass=%02x", in.cls);
        Attr(f, "bInterfaceNumber=%02x", static_cast<int>(i));
        Attr(f, "bInterfaceProtocol=%02x", in.proto);
        Attr(f, "bInterfaceSubClass=%02x", in.sub);
        Attr(f, "bNumEndpoints=%02x", in.endpoints);
        Attr(f, "modalias=%s", modalias);
        Attr(f, "supports_autosuspend=1");
        for (int p = 1; p <= ports; ++p) {
            const Node* child = n.ports[static_cast<std::size_t>(p - 1)].get();
            const std::string portName = n.name + "-port" + std::to_string(p);
            const char* port = portName.c_str();
            Attr(f, "%s/connect_type=hotplug", port);
            Attr(f, "%s/location=0x%x", port, (bus.number << 8) | p);
            Attr(f, "%s/over_current_count=0", port);
            Attr(f, "%s/quirks=00000000", port);
            Attr(f, "%s/state=%s", port, child ? "configured" : "not attached");
            if (ss) Attr(f, "%s/usb3_lpm_permit=u1_u2", port);
            if (child) std::fprintf(f, "L: %s/device=../../%s\n", port, child->name.c_str());
        }
        std::fprintf(f, "\n");
    }
    for (const auto& c : n.ports)
        if (c && !WriteDevice(out, bus, *c)) return false;
    return true;
}

int Count(const Node& n, bool hubs) {
    int k = IsHub(n.kind) == hubs ? 1 : 0;
    for (const auto& c : n.ports)
        if (c) k += Count(*c, hubs);
    return k;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: make_sysfs_tree DEVICES BUSES OUT_DIR\n");
        return 2;
    }
    const int devices = std::atoi(argv[1]);
    const int buses = std::atoi(argv[2]);
    const std::string out = argv[3];
    if (buses < 1 || buses > 64 || devices < buses || devices > buses * kMaxPerBus) {
        std::fprintf(stderr, "make_sysfs_tree: 1 to 64 buses, 1 to %d devices on each (root hub included)\n",
                     kMaxPerBus);
        return 2;
    }
    std::vector<Bus> all;
    for (int b = 0; b < buses; ++b) {
        char pci[64];
        std::snprintf(pci, sizeof pci, "devices/pci0000:00/0000:00:%02x.0", 0x10 + b / 2);
        Bus bus{b + 1, b % 2 == 1, pci, devices / buses + (b < devices % buses ? 1 : 0), 2, nullptr};
        bus.root = std::make_unique<Node>();
        Node& root = *bus.root;
        root.kind = Kind::RootHub;
        root.name = "usb" + std::to_string(bus.number);
        root.folder = bus.controller + "/" + root.name;
        root.devpath = "0";
        root.devnum = 1;
        int budget = bus.devices - 1;
        Fill(bus, &root, budget);
        if (budget != 0) {
            std::fprintf(stderr, "make_sysfs_tree: bus %d holds %d devices fewer than asked\n", bus.number, budget);
            return 2;
        }
        all.push_back(std::move(bus));
    }
    // A quarter of the devices are boards, spread evenly over the functions.
    std::vector<Node*> functions;
    std::vector<bool> super;
    for (Bus& bus : all) {
        Functions(bus.root.get(), &functions);
        super.resize(functions.size(), bus.super);
    }
    const long boards = devices / 4;
    const long count = static_cast<long>(functions.size());
    if (boards > count) {
        std::fprintf(stderr, "make_sysfs_tree: too few functions for %ld boards\n", boards);
        return 2;
    }
    int other = 0;
    for (long j = 0; j < count; ++j) {
        if ((j + 1) * boards / count > j * boards / count) {
            functions[static_cast<std::size_t>(j)]->kind = Kind::Board;
        } else if (super[static_cast<std::size_t>(j)]) {
            functions[static_cast<std::size_t>(j)]->kind = Kind::Storage;
        } else {
            static const Kind kinds[] = {Kind::Mouse, Kind::Keyboard, Kind::Serial, Kind::Storage};
            functions[static_cast<std::size_t>(j)]->kind = kinds[other++ % 4];
        }
    }
    int hubs = 0;
    for (const Bus& bus : all) {
        Output files(out, bus.number);
        std::FILE* f = files.Next();
        if (!f) return 1;
        if (!bus.super) {
            std::fprintf(f, "P: /%s\nE: DRIVER=xhci_hcd\nE: PCI_CLASS=C0330\nE: PCI_ID=8086:A36D\n"
                            "E: SUBSYSTEM=pci\nL: driver=../../../bus/pci/drivers/xhci_hcd\n",
                         bus.controller.c_str());
            Attr(f, "class=0x0c0330");
            Attr(f, "device=0xa36d");
            Attr(f, "vendor=0x8086");
            std::fprintf(f, "\n");
        }
        if (!WriteDevice(files, bus, *bus.root) || !files.Close()) return 1;
        hubs += Count(*bus.root, true);
    }
    std::printf("devices %d buses %d hubs %d boards %ld functions %ld\n", devices, buses, hubs, boards, count);
    return 0;
}
