// The sysfs model on folders laid out by hand, in sysfs' own terms: which
// entries are devices and in what order, the facts each one has (hubs and
// root hubs included), untrusted attributes kept with the errno that failed
// them, the ports of hubs and their states, and devices that went away.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fake_sysfs.h"
#include "scan/backends/sysfs_model.h"

namespace {

using vorn::sysfs::Device;
using vorn::sysfs::Model;
using vorn::sysfs::Work;
using vorn::testing::FakeSysfs;

const char kController[] = "devices/pci0000:00/0000:00:14.0";
const char kRootHub[] = "devices/pci0000:00/0000:00:14.0/usb1";
const char kHub[] = "devices/pci0000:00/0000:00:14.0/usb1/1-2";

std::map<std::string, std::string> Attributes(const char* vendor, const char* product, const char* cls,
                                              const char* devnum, const char* speed, const char* text) {
    return {{"idVendor", vendor}, {"idProduct", product}, {"bcdDevice", "0100"}, {"bDeviceClass", cls},
            {"bConfigurationValue", "1"}, {"devnum", devnum}, {"speed", speed}, {"version", " 2.00"},
            {"maxchild", std::string(cls) == "09" ? "4" : "0"}, {"product", text}, {"manufacturer", "Maker"},
            {"serial", std::string("S") + devnum}};
}

// usb1 with a hub on port 2 (a board on its port 1) and a mouse on port 1;
// the root hub's port 3 folder says "not attached", the hub's port 4 folder
// "powered"; an interface entry and a stray file on the bus.
void BuildMachine(FakeSysfs& sysfs, bool descriptors) {
    sysfs.Folder(kController);
    sysfs.Folder("bus/pci/drivers/xhci_hcd");
    sysfs.Link(std::string(kController) + "/driver", "../../../bus/pci/drivers/xhci_hcd");
    sysfs.UsbDevice(kController, "usb1", Attributes("1d6b", "0002", "09", "1", "480", "xHCI Host Controller"),
                    descriptors);
    sysfs.Folder(std::string(kRootHub) + "/1-0:1.0/usb1-port3", {{"state", "not attached"}});
    sysfs.UsbDevice(kRootHub, "1-2", Attributes("2109", "2817", "09", "3", "5000", "USB3 Hub"), descriptors);
    sysfs.Folder(std::string(kHub) + "/1-2:1.0/1-2-port4", {{"state", "powered"}});
    sysfs.UsbDevice(kHub, "1-2.1", Attributes("5a17", "c003", "00", "4", "12", "Board"), descriptors);
    sysfs.UsbDevice(kRootHub, "1-1", Attributes("046d", "c077", "00", "2", "1.5", "Mouse"), descriptors);
    sysfs.Folder(std::string(kRootHub) + "/1-1/1-1:1.0");
    sysfs.Link("bus/usb/devices/1-1:1.0", "../../../" + std::string(kRootHub) + "/1-1/1-1:1.0");
    sysfs.Write("bus/usb/devices/stray", "");
}

// Every device, hubs and the root hub included, has every fact sysfs gives
// of it, whether the device descriptor comes from `descriptors` or from the
// attributes.
TEST(SysfsModel, EveryDeviceWithEveryFactInBusAndPortOrder) {
    struct Expected {
        const char* name;
        bool rootHub, hub;
        uint32_t vendor, product, devnum, maxchild;
        const char *speed, *text, *serial;
    };
    const Expected expected[] = {
        {"usb1", true, true, 0x1d6b, 0x0002, 1, 4, "480", "xHCI Host Controller", "S1"},
        {"1-1", false, false, 0x046d, 0xc077, 2, 0, "1.5", "Mouse", "S2"},
        {"1-2", false, true, 0x2109, 0x2817, 3, 4, "5000", "USB3 Hub", "S3"},
        {"1-2.1", false, false, 0x5a17, 0xc003, 4, 0, "12", "Board", "S4"},
    };
    for (bool descriptors : {false, true}) {
        SCOPED_TRACE(descriptors ? "with descriptors" : "attributes only");
        FakeSysfs sysfs;
        BuildMachine(sysfs, descriptors);
        Work work;
        Model model(sysfs.Root(), work);
        EXPECT_EQ(model.ListError(), 0);
        ASSERT_EQ(model.All().size(), 4u);  // no interface, no stray file
        ASSERT_EQ(model.RootHubs().size(), 1u);
        ASSERT_EQ(model.Devices().size(), 3u);
        for (std::size_t i = 0; i < 4; ++i) {
            const Expected& e = expected[i];
            SCOPED_TRACE(e.name);
            Device& device = *(i == 0 ? model.RootHubs()[0] : model.Devices()[i - 1]);
            EXPECT_EQ(device.name, e.name);
            EXPECT_EQ(model.Find(e.name), &device);
            model.Facts(device);
            EXPECT_EQ(device.rootHub, e.rootHub);
            EXPECT_EQ(device.IsHub(), e.hub);
            EXPECT_EQ(device.Busnum(), 1u);
            EXPECT_EQ(device.idVendor.value, e.vendor);
            EXPECT_EQ(device.idProduct.value, e.product);
            EXPECT_EQ(device.bcdDevice.value, 0x0100u);
            EXPECT_EQ(device.bcdUSB, 0x0200u);
            EXPECT_EQ(device.bConfigurationValue.value, 1u);
            EXPECT_EQ(device.devnum.value, e.devnum);
            EXPECT_EQ(device.speed.value, e.speed);
            EXPECT_EQ(device.product.value, e.text);
            EXPECT_EQ(device.manufacturer.value, "Maker");
            EXPECT_EQ(device.serial.value, e.serial);
            EXPECT_EQ(device.maxchild.value, e.maxchild);
            for (int error : {device.idVendor.error, device.devnum.error, device.speed.error, device.product.error,
                              device.maxchild.error}) {
                EXPECT_EQ(error, 0);
            }
            EXPECT_EQ(device.driver, "");  // none laid out here
        }
        const vorn::sysfs::Controller& controller = model.ControllerOf(*model.RootHubs()[0]);
        EXPECT_EQ(controller.error, 0);
        EXPECT_EQ(controller.product.value, "xHCI Host Controller");
        EXPECT_EQ(controller.driver, "xhci_hcd");
        EXPECT_EQ(controller.folder, "0000:00:14.0");
        // Asked again, nothing is read again.
        const Work before = work;
        for (Device* device : model.Devices()) model.Facts(*device);
        EXPECT_EQ(work.filesRead, before.filesRead);
        EXPECT_EQ(work.devicesRead, 4u);
        EXPECT_EQ(work.snapshots, 1u);
    }
}

// The device descriptor's string indices say which texts the kernel could
// read from the device: a text whose index is 0 is absent without a read,
// whatever file stands under its name; one it names but that is missing is
// absent too. Without a descriptor every text is read.
TEST(SysfsModel, TextsAreReadWhereTheDescriptorNamesThem) {
    struct Case {
        unsigned char manufacturer, product, serial;  // the indices
        bool files;                                    // the three files laid out
        int manufacturerError, productError, serialError;
        std::size_t reads;  // of the three
    };
    const Case cases[] = {
        {1, 2, 3, true, 0, 0, 0, 3},
        {0, 2, 0, true, ENOENT, 0, ENOENT, 1},
        {0, 0, 0, true, ENOENT, ENOENT, ENOENT, 0},
        {1, 2, 3, false, ENOENT, ENOENT, ENOENT, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.manufacturer) + std::to_string(c.product) + std::to_string(c.serial) +
                     (c.files ? " with the files" : " without them"));
        FakeSysfs sysfs;
        sysfs.Folder(kController);
        auto attributes = Attributes("046d", "c077", "00", "2", "1.5", "Mouse");
        if (!c.files) {
            for (const char* text : {"product", "manufacturer", "serial"}) attributes.erase(text);
        }
        sysfs.UsbDevice(kController, "usb1", attributes, true);
        std::string descriptor = FakeSysfs::DeviceDescriptor(attributes);
        descriptor[14] = static_cast<char>(c.manufacturer);
        descriptor[15] = static_cast<char>(c.product);
        descriptor[16] = static_cast<char>(c.serial);
        sysfs.Write(std::string(kRootHub) + "/descriptors", descriptor);
        Work work;
        Model model(sysfs.Root(), work);
        ASSERT_EQ(model.RootHubs().size(), 1u);
        Device& device = *model.RootHubs()[0];
        model.Read(device);
        EXPECT_EQ(device.manufacturer.error, c.manufacturerError);
        EXPECT_EQ(device.product.error, c.productError);
        EXPECT_EQ(device.serial.error, c.serialError);
        EXPECT_EQ(device.product.value, c.productError ? "" : "Mouse");
        // descriptors, bConfigurationValue (no interface names one),
        // devnum and speed, then the texts.
        EXPECT_EQ(work.filesRead, 4 + c.reads);
    }
}

// A fact that cannot be read, or is no number in its range, is kept with
// its errno; the others of the device are still read.
TEST(SysfsModel, UntrustedAttributesKeepTheirErrno) {
    struct Case {
        const char* attribute;
        const char* value;  // null: the attribute is removed
        int error;
    };
    const Case cases[] = {
        {"idVendor", "zz12", EINVAL},   {"idVendor", "10000", EINVAL}, {"idProduct", nullptr, ENOENT},
        {"devnum", "", EINVAL},         {"devnum", "-1", EINVAL},      {"bConfigurationValue", "256", EINVAL},
        {"bDeviceClass", "0x09", EINVAL}, {"maxchild", "256", EINVAL}, {"speed", nullptr, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.attribute) + "=" + (c.value ? c.value : "(none)"));
        FakeSysfs sysfs;
        BuildMachine(sysfs, false);
        const std::string rel = std::string(kHub) + "/" + c.attribute;
        if (c.value) {
            sysfs.Write(rel, std::string(c.value) + "\n");
        } else {
            sysfs.Remove(rel);
        }
        Work work;
        Model model(sysfs.Root(), work);
        Device& hub = *model.Find("1-2");
        model.Facts(hub);
        const std::map<std::string, int> errors = {
            {"idVendor", hub.idVendor.error}, {"idProduct", hub.idProduct.error},
            {"devnum", hub.devnum.error},     {"bConfigurationValue", hub.bConfigurationValue.error},
            {"bDeviceClass", hub.bDeviceClass.error}, {"maxchild", hub.maxchild.error},
            {"speed", hub.speed.error}};
        for (const auto& fact : errors) {
            EXPECT_EQ(fact.second, fact.first == c.attribute ? c.error : 0) << fact.first;
        }
        EXPECT_EQ(hub.product.value, "USB3 Hub");
    }
}

// A device's configuration is the one the bus entries of its interfaces
// name, as the kernel names them after the active one; where they name
// none, several, or are no interface names, its attribute is read (here
// removed, so a read shows as ENOENT).
TEST(SysfsModel, TheConfigurationIsTheOneItsInterfacesName) {
    struct Case {
        const char* device;
        std::vector<std::string> entries;  // interface entries on the bus
        uint32_t value;
        int error;
    };
    const Case cases[] = {
        {"1-2", {"1-2:1.0"}, 1, 0},
        {"1-2", {"1-2:2.0", "1-2:2.1", "1-2:2.10"}, 2, 0},
        {"1-2", {"1-2:255.255"}, 255, 0},
        {"1-2.1", {"1-2.1:3.0"}, 3, 0},
        {"usb1", {"1-0:1.0"}, 1, 0},
        {"1-2", {"1-2:1.0", "1-2:2.0"}, 0, ENOENT},  // several
        {"1-2", {}, 0, ENOENT},
        // Not interface names of the device: its configuration is read.
        {"1-2", {"1-2:0.0"}, 0, ENOENT},
        {"1-2", {"1-2:01.0"}, 0, ENOENT},
        {"1-2", {"1-2:1.00"}, 0, ENOENT},
        {"1-2", {"1-2:1"}, 0, ENOENT},
        {"1-2", {"1-2:1.0.0"}, 0, ENOENT},
        {"1-2", {"1-2:256.0"}, 0, ENOENT},
        {"1-2", {"1-2:1.256"}, 0, ENOENT},
        {"1-2", {"1-02:1.0"}, 0, ENOENT},
        {"usb1", {"01-0:1.0"}, 0, ENOENT},
        {"usb1", {"1-0-0:1.0"}, 0, ENOENT},
        {"usb1", {"usb1:1.0"}, 0, ENOENT},
    };
    for (const Case& c : cases) {
        std::string trace = c.device;
        for (const std::string& entry : c.entries) trace += " " + entry;
        SCOPED_TRACE(trace);
        FakeSysfs sysfs;
        BuildMachine(sysfs, true);
        Work work;
        Model probe(sysfs.Root(), work);
        const std::string rel = probe.Find(c.device)->rel;
        sysfs.Remove(rel + "/bConfigurationValue");
        for (const std::string& entry : c.entries) {
            sysfs.Folder(rel + "/" + entry);
            sysfs.Link("bus/usb/devices/" + entry, "../../../" + rel + "/" + entry);
        }
        Model model(sysfs.Root(), work);
        EXPECT_EQ(model.All().size(), 4u);
        Device& device = *model.Find(c.device);
        model.Facts(device);
        EXPECT_EQ(device.bConfigurationValue.value, c.value);
        EXPECT_EQ(device.bConfigurationValue.error, c.error);
        EXPECT_EQ(device.devnum.error, 0);
    }
}

// The device on a port is the entry the kernel names for it, if its folder
// sits in the hub's; an empty port's state is its port folder's.
TEST(SysfsModel, PortsOfHubsAndTheirStates) {
    FakeSysfs sysfs;
    BuildMachine(sysfs, true);
    // 1-3 is on the bus, but its folder is not in usb1's.
    sysfs.UsbDevice(kHub, "1-3", Attributes("046d", "c077", "00", "5", "12", "Elsewhere"), true);
    Work work;
    Model model(sysfs.Root(), work);
    Device& root = *model.Find("usb1");
    Device& hub = *model.Find("1-2");
    struct Port {
        Device* hub;
        uint32_t port;
        const char* child;  // null: none
        int stateError;
        const char* state;
    };
    const Port ports[] = {
        {&root, 1, "1-1", 0, ""},         {&root, 2, "1-2", 0, ""},
        {&root, 3, nullptr, 0, "not attached"}, {&root, 4, nullptr, ENOENT, ""},
        {&hub, 1, "1-2.1", 0, ""},        {&hub, 3, nullptr, ENOENT, ""},
        {&hub, 4, nullptr, 0, "powered"},
    };
    EXPECT_EQ(Model::ChildName(root, 3), "1-3");
    EXPECT_EQ(Model::ChildName(hub, 4), "1-2.4");
    std::unique_ptr<Model::Held> heldRoot, heldHub;
    ASSERT_EQ(model.Hold(root, true, &heldRoot), 0);
    ASSERT_EQ(model.Hold(hub, true, &heldHub), 0);
    EXPECT_EQ(model.HeldParent(*model.Find("1-2.1")), heldHub->fd());
    for (const Port& p : ports) {
        SCOPED_TRACE(p.hub->name + " port " + std::to_string(p.port));
        int error = -1;
        Device* child = model.ChildOn(*p.hub, p.port, &error);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(child ? child->name : std::string("(none)"), p.child ? p.child : "(none)");
        if (child) continue;
        std::string state;
        EXPECT_EQ(model.PortState(p.hub == &root ? *heldRoot : *heldHub, p.port, &state), p.stateError);
        EXPECT_EQ(state, p.state);
    }
}

// A device is still there while its folder is the one the snapshot found:
// not once it is gone, nor when another took its name.
TEST(SysfsModel, StillThereUntilGoneOrReplaced) {
    FakeSysfs sysfs;
    BuildMachine(sysfs, true);
    Work work;
    Model model(sysfs.Root(), work);
    for (const char* name : {"usb1", "1-1", "1-2", "1-2.1"}) EXPECT_TRUE(model.StillThere(*model.Find(name))) << name;
    sysfs.Remove(std::string(kRootHub) + "/1-1");
    sysfs.Folder("new", {{"devnum", "9"}});
    sysfs.Remove(std::string(kHub) + "/1-2.1");
    ASSERT_EQ(std::rename((sysfs.Root() + "/new").c_str(), (sysfs.Root() + "/" + kHub + "/1-2.1").c_str()), 0);
    EXPECT_FALSE(model.StillThere(*model.Find("1-1")));
    EXPECT_FALSE(model.StillThere(*model.Find("1-2.1")));
    EXPECT_TRUE(model.StillThere(*model.Find("1-2")));
    // The same, where the look is the open of the folder for its first
    // read: gone or replaced between the listing and that open is not
    // there, and the folder in its place is not read as the device.
    Model fresh(sysfs.Root(), work);
    // Made before the old one goes, so that it cannot take its inode.
    sysfs.Folder("new", {{"devnum", "9"}});
    sysfs.Remove(std::string(kHub) + "/1-2.1");
    ASSERT_EQ(std::rename((sysfs.Root() + "/new").c_str(), (sysfs.Root() + "/" + kHub + "/1-2.1").c_str()), 0);
    const std::size_t readBefore = work.devicesRead;
    Device& board = *fresh.Find("1-2.1");
    ASSERT_EQ(board.resolveError, 0);
    EXPECT_FALSE(fresh.ReadIfStillThere(board));  // replaced
    sysfs.Remove(std::string(kHub) + "/1-2.1");
    EXPECT_FALSE(fresh.ReadIfStillThere(board));  // gone
    EXPECT_FALSE(board.read);
    Device& hub = *fresh.Find("1-2");
    EXPECT_TRUE(fresh.ReadIfStillThere(hub));
    EXPECT_TRUE(hub.read);
    EXPECT_EQ(hub.devnum.value, 3u);
    EXPECT_EQ(hub.maxchild.value, 4u);
    EXPECT_TRUE(fresh.ReadIfStillThere(hub));  // read once, looked for again
    EXPECT_EQ(work.devicesRead, readBefore + 1);
    // The snapshot is what it was: a new model sees the change.
    EXPECT_EQ(model.Devices().size(), 3u);
    Model again(sysfs.Root(), work);
    EXPECT_EQ(again.Devices().size(), 1u);  // 1-2 alone, now that 1-2.1 is gone too
    EXPECT_EQ(work.snapshots, 3u);
}

}  // namespace
