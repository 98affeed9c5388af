// Writes an emulated machine for umockdev-run: CONTROLLERS xHCI controllers,
// each with one bus whose root hub has four ports, filled like the scan
// benchmark's trees (4-port hubs up to the seventh tier, every second
// function a burning-mode device) until ADDRESSES USB addresses are used.
//
//   make_sysfs_tree CONTROLLERS ADDRESSES > machine.umockdev
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kPorts = 4;
constexpr int kMaxTier = 7;

struct Bus {
    int number;
    int nextDevnum = 2;
    int functions = 0;
};

void Device(const std::string& folder, const std::string& name, const std::string& devpath, Bus& bus, bool hub,
            bool root, int devnum, const char* vendor, const char* product, const char* text) {
    char node[32];
    std::snprintf(node, sizeof node, "%03d/%03d", bus.number, devnum);
    std::printf("P: %s\nN: bus/usb/%s\nE: DEVNAME=/dev/bus/usb/%s\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n", folder.c_str(),
                node, node);
    std::printf("E: BUSNUM=%03d\nE: DEVNUM=%03d\nE: SUBSYSTEM=usb\n", bus.number, devnum);
    std::printf("A: authorized=1\nA: bConfigurationValue=1\nA: bDeviceClass=%s\nA: bDeviceProtocol=00\n", hub ? "09" : "00");
    std::printf("A: bDeviceSubClass=00\nA: bMaxPacketSize0=64\nA: bNumConfigurations=1\nA: bNumInterfaces= 1\n");
    std::printf("A: bcdDevice=0100\nA: busnum=%d\nA: devnum=%d\nA: devpath=%s\nA: idProduct=%s\nA: idVendor=%s\n",
                bus.number, devnum, devpath.c_str(), product, vendor);
    std::printf("A: maxchild=%d\nA: product=%s\nA: speed=480\nA: version= 2.00\n", hub ? kPorts : 0, text);
    // What lsusb reads besides.
    std::printf("A: bmAttributes=a0\nA: bMaxPower=100mA\nA: configuration=\nA: dev=189:%d\nA: quirks=0x0\n"
                "A: removable=unknown\nA: rx_lanes=1\nA: tx_lanes=1\nA: urbnum=12\nA: ltm_capable=no\n"
                "A: avoid_reset_quirk=0\n\n", (bus.number - 1) * 128 + devnum - 1);
    // Interface 0 of configuration 1; a hub's holds its port folders.
    const std::string iface = (root ? std::to_string(bus.number) + "-0" : name) + ":1.0";
    std::printf("P: %s/%s\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nA: bAlternateSetting= 0\n", folder.c_str(),
                iface.c_str());
    std::printf("A: bInterfaceClass=%s\nA: bInterfaceNumber=00\nA: bInterfaceProtocol=00\nA: bInterfaceSubClass=00\n",
                hub ? "09" : "ff");
    std::printf("A: bNumEndpoints=01\nA: authorized=1\n");
    if (hub) {
        for (int p = 1; p <= kPorts; ++p) std::printf("A: %s-port%d/connect_type=hotplug\n", name.c_str(), p);
    }
    std::printf("\n");
}

// The hub `name` in `folder` at `tier`; its children are named the kernel's way.
void Fill(const std::string& folder, const std::string& name, const std::string& devpath, int tier, Bus& bus,
          int& budget) {
    for (int i = 0; i < kPorts && budget > 0; ++i) {
        --budget;
        const int port = i + 1;
        const std::string child = tier == 1 ? std::to_string(bus.number) + "-" + std::to_string(port)
                                            : name + "." + std::to_string(port);
        const std::string childPath = tier == 1 ? std::to_string(port) : devpath + "." + std::to_string(port);
        const std::string childFolder = folder + "/" + child;
        const int devnum = bus.nextDevnum++;
        if (i < 2 && tier + 1 < kMaxTier && budget > kPorts - i - 1) {
            Device(childFolder, child, childPath, bus, true, false, devnum, "05e3", "0610", "USB2.0 Hub");
            Fill(childFolder, child, childPath, tier + 1, bus, budget);
        } else {
            const bool burn = bus.functions++ % 2 == 0;
            Device(childFolder, child, childPath, bus, false, false, devnum, burn ? "5a17" : "046d",
                   burn ? "c003" : "c077", burn ? "Burning device" : "USB Optical Mouse");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_sysfs_tree CONTROLLERS ADDRESSES\n");
        return 2;
    }
    const int controllers = std::atoi(argv[1]);
    const int addresses = std::atoi(argv[2]);
    if (controllers < 1 || controllers > 64 || addresses < 0 || addresses > 127) {
        std::fprintf(stderr, "make_sysfs_tree: 1 to 64 controllers, 0 to 127 addresses each\n");
        return 2;
    }
    for (int c = 0; c < controllers; ++c) {
        char pci[64];
        std::snprintf(pci, sizeof pci, "/devices/pci0000:00/0000:00:%02x.0", c + 1);
        std::printf("P: %s\nE: SUBSYSTEM=pci\nE: DRIVER=xhci_hcd\nA: class=0x0c0330\nA: vendor=0x8086\n"
                    "A: device=0xa12f\n\n", pci);
        Bus bus{c + 1};
        const std::string rootName = "usb" + std::to_string(bus.number);
        const std::string rootFolder = std::string(pci) + "/" + rootName;
        Device(rootFolder, rootName, "0", bus, true, true, 1, "1d6b", "0002", "xHCI Host Controller");
        int budget = addresses;
        Fill(rootFolder, rootName, "", 1, bus, budget);
    }
    return 0;
}
