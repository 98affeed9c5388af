// The sysfs platform on folders laid out by hand: what each damaged or
// missing attribute turns into, devices that go away between two reads,
// names that would lead out of the bus, and the Windows error codes.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "fake_sysfs.h"
#include "platform_scan.h"
#include "scan/backends/sysfs_platform.h"
#include "scan/reply.h"
#include "sim/machine_recorder.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "text/text_convert.h"

namespace {

using vorn::LinuxSysfsPlatform;
using vorn::testing::FakeSysfs;
using vorn::testing::ScanReport;
using vorn::testing::ScanThrough;

const char kController[] = "devices/pci0000:00/0000:00:14.0";
const char kRootHub[] = "devices/pci0000:00/0000:00:14.0/usb1";
const char kHub[] = "devices/pci0000:00/0000:00:14.0/usb1/1-2";

std::map<std::string, std::string> DeviceAttributes(const char* vendor, const char* product, const char* cls,
                                                    const char* devnum, const char* maxchild) {
    return {{"idVendor", vendor}, {"idProduct", product}, {"bcdDevice", "0100"}, {"bDeviceClass", cls},
            {"bConfigurationValue", "1"}, {"devnum", devnum}, {"busnum", "1"}, {"maxchild", maxchild},
            {"speed", "480"}, {"version", " 2.00"}, {"product", "Some device"}};
}

// One controller; its root hub has the burning-mode device on port 1, a hub
// on port 2 (a mouse on its port 1, nothing on port 2), nothing on port 3.
// With descriptors, every device also has the kernel's `descriptors` file.
void BuildMachine(FakeSysfs& sysfs, bool descriptors = false) {
    sysfs.Folder(kController, {{"vendor", "0x8086"}});
    sysfs.Folder("bus/pci/drivers/xhci_hcd");
    sysfs.Link(std::string(kController) + "/driver", "../../../bus/pci/drivers/xhci_hcd");
    auto root = DeviceAttributes("1d6b", "0002", "09", "1", "3");
    root["product"] = "xHCI Host Controller";
    sysfs.UsbDevice(kController, "usb1", root, descriptors);
    sysfs.Folder(std::string(kRootHub) + "/1-0:1.0/usb1-port3", {{"state", "not attached"}});
    sysfs.UsbDevice(kRootHub, "1-1", DeviceAttributes("5a17", "c003", "00", "2", "0"), descriptors);
    sysfs.UsbDevice(kRootHub, "1-2", DeviceAttributes("2109", "2817", "09", "3", "2"), descriptors);
    sysfs.UsbDevice(kHub, "1-2.1", DeviceAttributes("046d", "c077", "00", "4", "0"), descriptors);
}

const char kHost[] = "I Host: xHCI Host Controller (xhci_hcd, bus 1, 0000:00:14.0)";
const std::vector<std::string> kPorts = {
    "I ------>[Port0]/dev/bus/usb/001/002",
    "I ------>[Port1]1-2",
    "I -------->[Port0]Other device",
    "I -------->[Port1]NoDeviceConnected",
    "I ------>[Port2]NoDeviceConnected",
};

std::vector<std::string> Log(const std::string& host, const std::vector<std::string>& ports) {
    std::vector<std::string> lines = {"I Scan usb device", "I Vorn scan Halvoren Device"};
    if (!host.empty()) lines.push_back(host);
    lines.push_back("I DevPath:/sys/devices/pci0000:00/0000:00:14.0/usb1");
    lines.push_back("I -->Roothub:usb1");
    lines.insert(lines.end(), ports.begin(), ports.end());
    lines.push_back("I Scan USB host controller complete");
    for (std::string& line : lines) line += "\n";
    return lines;
}

std::vector<std::string> NoControllerLog() {
    return {"I Scan usb device\n", "I Vorn scan Halvoren Device\n", "I Scan USB host controller complete\n"};
}

// kPorts with some lines replaced: index -> lines (none: the line goes).
std::vector<std::string> Ports(const std::map<std::size_t, std::vector<std::string>>& changes) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < kPorts.size(); ++i) {
        auto change = changes.find(i);
        if (change == changes.end()) {
            lines.push_back(kPorts[i]);
        } else {
            lines.insert(lines.end(), change->second.begin(), change->second.end());
        }
    }
    return lines;
}

TEST(SysfsPlatform, ScansTheMachineItIsGiven) {
    for (bool descriptors : {false, true}) {
        SCOPED_TRACE(descriptors ? "with descriptors" : "attributes only");
        FakeSysfs sysfs;
        BuildMachine(sysfs, descriptors);
        LinuxSysfsPlatform platform(sysfs.Root());
        const ScanReport report = ScanThrough(platform);
        EXPECT_EQ(report.log, Log(kHost, kPorts));
        EXPECT_EQ(report.result, 2);
        EXPECT_EQ(report.map, (std::vector<std::string>{
                                  "\\\\.\\1-2 -> xHCI Host Controller (xhci_hcd, bus 1, 0000:00:14.0)/P0/P1",
                                  "\\\\.\\usb1 -> xHCI Host Controller (xhci_hcd, bus 1, 0000:00:14.0)/P0"}));
        // The burning-mode device carries what a burning tool needs.
        bool found = false;
        for (const std::string& line : report.tree) {
            if (line.find("type=6 ") == std::string::npos) continue;
            found = true;
            EXPECT_NE(line.find("name=\"USB\\VID_5A17&PID_C003&REV_0100\" path=\"/dev/bus/usb/001/002\""),
                      std::string::npos) << line;
            EXPECT_NE(line.find("guid={36FC9E60-C465-11CF-8056-444553540000}"), std::string::npos) << line;
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(platform.OpenLists(), 0u);
        EXPECT_EQ(platform.OpenHandles(), 0u);
    }
}

// Each damage on the machine laid out with attributes only; then again where
// every device also has its `descriptors` file, which makes the damage of an
// attribute that the descriptor holds (class, IDs) harmless.
TEST(SysfsPlatform, UntrustedAttributesFailTheRequestThatNeedsThem) {
    const std::string r = kRootHub;
    const std::string d = r + "/1-1";
    const std::string h = kHub;
    const std::string hostless;  // no "Host:" line
    struct Case {
        const char* what;
        std::function<void(FakeSysfs&)> damage;
        std::vector<std::string> log;
        bool inDescriptor = false;  // an attribute the descriptor holds too
    };
    const std::vector<std::string> connectionInfoFails =
        Ports({{0, {"E Unable to get device connection information, 31"}}});
    const Case cases[] = {
        {"port count missing", [&](FakeSysfs& s) { s.Remove(r + "/maxchild"); },
         Log(kHost, {"E Get hub info failed, 31"})},
        {"port count not a number", [&](FakeSysfs& s) { s.Write(r + "/maxchild", "three\n"); },
         Log(kHost, {"E Get hub info failed, 31"})},
        {"port count out of range", [&](FakeSysfs& s) { s.Write(r + "/maxchild", "256\n"); },
         Log(kHost, {"E Get hub info failed, 31"})},
        {"port count a folder", [&](FakeSysfs& s) { s.Remove(r + "/maxchild"); s.Folder(r + "/maxchild"); },
         Log(kHost, {"E Get hub info failed, 31"})},
        {"padded values, no line end", [&](FakeSysfs& s) { s.Write(r + "/maxchild", " 3 "); },
         Log(kHost, kPorts)},
        {"device class missing", [&](FakeSysfs& s) { s.Remove(d + "/bDeviceClass"); }, Log(kHost, connectionInfoFails),
         true},
        {"configuration not a number", [&](FakeSysfs& s) { s.Write(d + "/bConfigurationValue", "1x\n"); },
         Log(kHost, connectionInfoFails)},
        {"configuration out of range", [&](FakeSysfs& s) { s.Write(d + "/bConfigurationValue", "256\n"); },
         Log(kHost, connectionInfoFails)},
        {"unconfigured: empty configuration", [&](FakeSysfs& s) { s.Write(d + "/bConfigurationValue", "\n"); },
         Log(kHost, Ports({{0, {"I ------>[Port0]Error burning device configuration value"}}}))},
        {"address missing", [&](FakeSysfs& s) { s.Remove(d + "/devnum"); },
         Log(kHost, Ports({{0, {"E ------>[Port0]Unable to get driver key, 31"}}}))},
        {"address 0", [&](FakeSysfs& s) { s.Write(d + "/devnum", "0\n"); },
         Log(kHost, Ports({{0, {"E ------>[Port0]Unable to get driver key, 31"}}}))},
        {"vendor not hexadecimal", [&](FakeSysfs& s) { s.Write(d + "/idVendor", "5a17x\n"); },
         Log(kHost, Ports({{0, {"E SetupDiGetDeviceRegistryProperty, can not device describe",
                                "I ------>[Port0]Other device"}}})),
         true},
        {"bus entry in a loop", [&](FakeSysfs& s) { s.Link("bus/usb/devices/1-1", "1-1"); }, Log(kHost, connectionInfoFails)},
        {"bus entry leading out of the root",
         [&](FakeSysfs& s) { s.Link("bus/usb/devices/1-1", "../../../../../../../../../../tmp"); },
         Log(kHost, Ports({{0, {"I ------>[Port0]NoDeviceConnected"}}}))},
        {"device not on the bus", [&](FakeSysfs& s) { s.Remove("bus/usb/devices/1-1"); },
         Log(kHost, Ports({{0, {"I ------>[Port0]NoDeviceConnected"}}}))},
        {"hub flag gone: a device like any other", [&](FakeSysfs& s) { s.Write(h + "/bDeviceClass", "00\n"); },
         Log(kHost, Ports({{1, {"I ------>[Port1]Other device"}}, {2, {}}, {3, {}}})), true},
        {"hub port count missing", [&](FakeSysfs& s) { s.Remove(h + "/maxchild"); },
         Log(kHost, Ports({{2, {"E Get hub info failed, 31"}}, {3, {}}}))},
        {"port that failed to enumerate", [&](FakeSysfs& s) { s.Write(r + "/1-0:1.0/usb1-port3/state", "default\n"); },
         Log(kHost, Ports({{4, {"E ------>[Port2]Error connect status 2"}}}))},
        {"port that failed to enumerate, hub's configuration unreadable",
         [&](FakeSysfs& s) {
             s.Write(r + "/1-0:1.0/usb1-port3/state", "default\n");
             s.Remove(r + "/bConfigurationValue");
         },
         Log(kHost, Ports({{4, {"E ------>[Port2]Error connect status 2"}}}))},
        {"port state of an unconfigured hub: no interface, no port folders",
         [&](FakeSysfs& s) {
             s.Write(r + "/1-0:1.0/usb1-port3/state", "default\n");
             s.Write(r + "/bConfigurationValue", "\n");
         },
         Log(kHost, kPorts)},
        {"product text missing", [&](FakeSysfs& s) { s.Remove(r + "/product"); },
         Log("I Host: USB host controller (xhci_hcd, bus 1, 0000:00:14.0)", kPorts)},
        {"product text with control characters", [&](FakeSysfs& s) { s.Write(r + "/product", "Bad\tName\r\n"); },
         Log("I Host: Bad Name  (xhci_hcd, bus 1, 0000:00:14.0)", kPorts)},
        {"product text too long for the description",
         [&](FakeSysfs& s) { s.Write(r + "/product", std::string(300, 'x') + "\n"); }, Log(hostless, kPorts)},
        {"driver only in the uevent text",
         [&](FakeSysfs& s) {
             s.Remove(std::string(kController) + "/driver");
             s.Write(std::string(kController) + "/uevent", "SUBSYSTEM=pci\nDRIVER=ehci-pci\n");
         },
         Log("I Host: xHCI Host Controller (ehci-pci, bus 1, 0000:00:14.0)", kPorts)},
        {"root hub in a loop", [&](FakeSysfs& s) { s.Link("bus/usb/devices/usb1", "usb1"); }, NoControllerLog()},
        {"no USB at all", [&](FakeSysfs& s) { s.Remove("bus"); }, NoControllerLog()},
    };
    for (bool descriptors : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (descriptors ? ", with descriptors" : ""));
            FakeSysfs sysfs;
            BuildMachine(sysfs, descriptors);
            c.damage(sysfs);
            LinuxSysfsPlatform platform(sysfs.Root());
            EXPECT_EQ(ScanThrough(platform).log, descriptors && c.inDescriptor ? Log(kHost, kPorts) : c.log);
            EXPECT_EQ(platform.OpenLists(), 0u);
            EXPECT_EQ(platform.OpenHandles(), 0u);
        }
    }
}

// The descriptor is the kernel's copy of what the device sent; the
// attributes are the kernel's rendering of the same bytes, so they can only
// disagree on a damaged or forged tree. A usable descriptor (18 bytes or
// more, starting as a device descriptor does) is believed over the
// attributes, which are then not read; anything else is no descriptor, and
// the attributes say it all, damage included.
TEST(SysfsPlatform, DescriptorsFileBelievedWhenWholeElseTheAttributes) {
    const std::string d = std::string(kRootHub) + "/1-1";
    const std::string descriptor = FakeSysfs::DeviceDescriptor(DeviceAttributes("5a17", "c003", "00", "2", "0"));
    const std::vector<std::string> vendorFails =
        Ports({{0, {"E SetupDiGetDeviceRegistryProperty, can not device describe", "I ------>[Port0]Other device"}}});
    auto damagedVendor = [&](FakeSysfs& s) { s.Write(d + "/idVendor", "5a17x\n"); };
    struct Case {
        const char* what;
        std::string content;  // of 1-1's descriptors
        std::vector<std::string> ports;
    };
    std::string otherDevice = descriptor;
    otherDevice[8] = '\x6d';  // idVendor 046d, little-endian
    otherDevice[9] = '\x04';
    std::string notADevice = descriptor;
    notADevice[1] = 2;  // a configuration descriptor
    const Case cases[] = {
        {"whole: the damaged attribute is not read", descriptor, kPorts},
        {"configurations after it", descriptor + std::string("\x09\x02\x19\x00\x01\x01\x00\xe0\x32", 9), kPorts},
        {"short", descriptor.substr(0, 17), vendorFails},
        {"empty", "", vendorFails},
        {"not a device descriptor", notADevice, vendorFails},
        {"wrong length byte", std::string(1, '\x09') + descriptor.substr(1), vendorFails},
        {"disagreeing: the descriptor's vendor wins", otherDevice, Ports({{0, {"I ------>[Port0]Other device"}}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSysfs sysfs;
        BuildMachine(sysfs, true);
        damagedVendor(sysfs);
        sysfs.Write(d + "/descriptors", c.content);
        LinuxSysfsPlatform platform(sysfs.Root());
        EXPECT_EQ(ScanThrough(platform).log, Log(kHost, c.ports));
    }
    // A folder where the file should be is no descriptor either.
    FakeSysfs sysfs;
    BuildMachine(sysfs, true);
    damagedVendor(sysfs);
    sysfs.Remove(d + "/descriptors");
    sysfs.Folder(d + "/descriptors");
    LinuxSysfsPlatform platform(sysfs.Root());
    EXPECT_EQ(ScanThrough(platform).log, Log(kHost, vendorFails));
}

uint32_t Ioctl(LinuxSysfsPlatform& platform, vorn::Handle handle, uint32_t code, uint32_t port,
               unsigned char* reply, uint32_t size = 513) {
    std::memset(reply, 0, size);
    vorn::WriteU32(reply, 0, port);
    uint32_t returned = 0;
    return platform.DeviceIoControl(handle, code, reply, size, reply, size, &returned) ? 0 : platform.GetLastError();
}

vorn::Handle Open(LinuxSysfsPlatform& platform, const std::string& path) {
    return platform.CreateFile(vorn::Utf8ToUtf16(path).c_str(), vorn::kGenericRead | vorn::kGenericWrite,
                               vorn::kFileShareRead | vorn::kFileShareWrite, vorn::kOpenExisting, 0);
}

TEST(SysfsPlatform, DeviceGoneBetweenTwoReads) {
    FakeSysfs sysfs;
    BuildMachine(sysfs);
    LinuxSysfsPlatform platform(sysfs.Root());
    alignas(4) unsigned char reply[513];

    // Listed, then unplugged: its properties and its interface are gone.
    vorn::DevInfoList list = platform.GetClassDevs(vorn::kGuidDevinterfaceUsbDevice,
                                                   vorn::kDigcfPresent | vorn::kDigcfDeviceInterface);
    ASSERT_NE(list, vorn::kInvalidDevInfo);
    vorn::SpDevinfoData info{};
    info.cbSize = vorn::kSpDevinfoDataSize;
    ASSERT_TRUE(platform.EnumDeviceInfo(list, 0, &info));  // 1-1, first in bus order
    vorn::SpDeviceInterfaceData iface{};
    iface.cbSize = vorn::kSpDeviceInterfaceDataSize;
    ASSERT_TRUE(platform.EnumDeviceInterfaces(list, &info, vorn::kGuidDevinterfaceUsbDevice, 0, &iface));
    vorn::Handle root = Open(platform, "\\\\.\\usb1");
    vorn::Handle hub = Open(platform, "\\\\.\\1-2");
    vorn::Handle controller = Open(platform, "/sys/devices/pci0000:00/0000:00:14.0/usb1");
    ASSERT_NE(root, vorn::kInvalidHandle);
    ASSERT_NE(hub, vorn::kInvalidHandle);
    ASSERT_NE(controller, vorn::kInvalidHandle);
    ASSERT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeConnectionInformationEx, 1, reply), 0u);
    EXPECT_EQ(vorn::ReadU32(reply, vorn::kConnInfoConnectionStatusOffset), vorn::kDeviceConnected);

    sysfs.Remove(std::string(kRootHub) + "/1-1");
    EXPECT_FALSE(platform.GetDeviceRegistryProperty(list, &info, vorn::kSpdrpHardwareId, nullptr, reply,
                                                    sizeof reply, nullptr));
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorNoSuchDevice);
    uint32_t size = 0;
    EXPECT_FALSE(platform.GetDeviceInterfaceDetail(list, &iface, nullptr, 0, &size, nullptr));
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorNoSuchDevice);
    // The hub answers for the port as Windows' does once the device is off.
    ASSERT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeConnectionInformationEx, 1, reply), 0u);
    EXPECT_EQ(vorn::ReadU32(reply, vorn::kConnInfoConnectionStatusOffset), vorn::kNoDeviceConnected);
    EXPECT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeConnectionDriverkeyName, 1, reply),
              vorn::kErrorInvalidParameter);

    // An open hub that goes away, and a controller whose bus does. Its
    // empty port (2) is asked through the hub's folder, and reports the hub
    // gone too.
    ASSERT_EQ(Ioctl(platform, hub, vorn::kIoctlUsbGetNodeConnectionInformationEx, 2, reply), 0u);
    EXPECT_EQ(vorn::ReadU32(reply, vorn::kConnInfoConnectionStatusOffset), vorn::kNoDeviceConnected);
    sysfs.Remove(kHub);
    EXPECT_EQ(Ioctl(platform, hub, vorn::kIoctlUsbGetNodeConnectionInformationEx, 2, reply), 1167u);
    EXPECT_EQ(Ioctl(platform, hub, vorn::kIoctlUsbGetNodeInformation, 0, reply), 1167u);  // device not connected
    sysfs.Remove(kRootHub);
    EXPECT_EQ(Ioctl(platform, controller, vorn::kIoctlUsbGetRootHubName, 0, reply), 1167u);

    EXPECT_TRUE(platform.CloseHandle(root));
    EXPECT_TRUE(platform.CloseHandle(hub));
    EXPECT_TRUE(platform.CloseHandle(controller));
    EXPECT_TRUE(platform.DestroyDeviceInfoList(list));
    EXPECT_EQ(platform.OpenHandles(), 0u);
    EXPECT_EQ(platform.OpenLists(), 0u);
}

// The scan asks a few things in a row about a device by one way to it: a
// port's connection information, then its driver key; an entry's hardware
// IDs, then its interface detail, size first. The device is looked for at
// the first of them; one pulled within is gone from the next visit on, and
// a request asked again, or once too often, looks again.
TEST(SysfsPlatform, ADevicePulledMidVisitIsGoneFromTheNextVisitOn) {
    FakeSysfs sysfs;
    BuildMachine(sysfs);
    LinuxSysfsPlatform platform(sysfs.Root());
    alignas(4) unsigned char reply[513];
    vorn::DevInfoList list = platform.GetClassDevs(vorn::kGuidDevinterfaceUsbDevice,
                                                   vorn::kDigcfPresent | vorn::kDigcfDeviceInterface);
    ASSERT_NE(list, vorn::kInvalidDevInfo);
    vorn::Handle root = Open(platform, "\\\\.\\usb1");
    ASSERT_NE(root, vorn::kInvalidHandle);

    ASSERT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeConnectionInformationEx, 1, reply), 0u);
    EXPECT_EQ(vorn::ReadU32(reply, vorn::kConnInfoConnectionStatusOffset), vorn::kDeviceConnected);
    sysfs.Remove(std::string(kRootHub) + "/1-1");
    EXPECT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeConnectionDriverkeyName, 1, reply), 0u);
    ASSERT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeConnectionInformationEx, 1, reply), 0u);
    EXPECT_EQ(vorn::ReadU32(reply, vorn::kConnInfoConnectionStatusOffset), vorn::kNoDeviceConnected);
    EXPECT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeConnectionDriverkeyName, 1, reply),
              vorn::kErrorInvalidParameter);

    vorn::SpDevinfoData info{};
    info.cbSize = vorn::kSpDevinfoDataSize;
    ASSERT_TRUE(platform.EnumDeviceInfo(list, 2, &info));  // 1-2.1
    ASSERT_TRUE(platform.GetDeviceRegistryProperty(list, &info, vorn::kSpdrpHardwareId, nullptr, reply,
                                                   sizeof reply, nullptr));
    vorn::SpDeviceInterfaceData iface{};
    iface.cbSize = vorn::kSpDeviceInterfaceDataSize;
    ASSERT_TRUE(platform.EnumDeviceInterfaces(list, &info, vorn::kGuidDevinterfaceUsbDevice, 0, &iface));
    sysfs.Remove(std::string(kHub) + "/1-2.1");
    for (int ask = 0; ask < 3; ++ask) {
        SCOPED_TRACE(ask);
        uint32_t size = 0;
        EXPECT_FALSE(platform.GetDeviceInterfaceDetail(list, &iface, nullptr, 0, &size, nullptr));
        EXPECT_EQ(platform.GetLastError(), ask < 2 ? vorn::kErrorInsufficientBuffer : vorn::kErrorNoSuchDevice);
    }
    EXPECT_FALSE(platform.GetDeviceRegistryProperty(list, &info, vorn::kSpdrpHardwareId, nullptr, reply,
                                                    sizeof reply, nullptr));
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorNoSuchDevice);

    EXPECT_TRUE(platform.CloseHandle(root));
    EXPECT_TRUE(platform.DestroyDeviceInfoList(list));
    EXPECT_EQ(platform.OpenHandles(), 0u);
}

TEST(SysfsPlatform, OpensOnlyHubsAndControllersOfTheBus) {
    FakeSysfs sysfs;
    BuildMachine(sysfs);
    sysfs.Folder("etc");
    LinuxSysfsPlatform platform(sysfs.Root());
    struct Case {
        std::string path;
        uint32_t error;  // 0: opens
    };
    const Case cases[] = {
        {"\\\\.\\usb1", 0},
        {"\\\\.\\1-2", 0},
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1", 0},
        {"\\\\.\\usb9", vorn::kErrorFileNotFound},
        {"\\\\.\\1-02", vorn::kErrorFileNotFound},          // not the kernel's name for 1-2
        {"\\\\.\\..\\..\\etc", vorn::kErrorFileNotFound},
        {"\\\\.\\1-2/../../usb1", vorn::kErrorFileNotFound},
        {"\\\\.\\" + std::string(70, '1'), vorn::kErrorFilenameExcedRange},
        {"/sys/devices/../devices/pci0000:00/0000:00:14.0/usb1", 123},  // invalid name
        {"/sys/devices/pci0000:00/usb1", vorn::kErrorFileNotFound},    // not where usb1 is
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2", vorn::kErrorFileNotFound},
        {"/etc", vorn::kErrorFileNotFound},
        {"", vorn::kErrorFileNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        vorn::Handle handle = Open(platform, c.path);
        if (c.error == 0) {
            ASSERT_NE(handle, vorn::kInvalidHandle);
            EXPECT_TRUE(platform.CloseHandle(handle));
        } else {
            EXPECT_EQ(handle, vorn::kInvalidHandle);
            EXPECT_EQ(platform.GetLastError(), c.error);
        }
    }
    EXPECT_EQ(platform.OpenHandles(), 0u);
}

TEST(SysfsPlatform, MisusedRequestsGetWindowsCodes) {
    FakeSysfs sysfs;
    BuildMachine(sysfs);
    LinuxSysfsPlatform platform(sysfs.Root());
    alignas(4) unsigned char reply[513];
    vorn::Handle root = Open(platform, "\\\\.\\usb1");
    vorn::Handle controller = Open(platform, "/sys/devices/pci0000:00/0000:00:14.0/usb1");
    ASSERT_NE(root, vorn::kInvalidHandle);
    ASSERT_NE(controller, vorn::kInvalidHandle);
    EXPECT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeConnectionInformationEx, 0, reply), vorn::kErrorInvalidParameter);
    EXPECT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeConnectionInformationEx, 4, reply), vorn::kErrorInvalidParameter);
    EXPECT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeConnectionName, 1, reply), vorn::kErrorInvalidParameter);
    EXPECT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeInformation, 0, reply, 20), vorn::kErrorInsufficientBuffer);
    EXPECT_EQ(Ioctl(platform, controller, vorn::kIoctlUsbGetNodeConnectionName, 1, reply), 1u);  // invalid function
    EXPECT_EQ(Ioctl(platform, 0x12345, vorn::kIoctlUsbGetNodeInformation, 0, reply), vorn::kErrorInvalidHandle);

    // A root hub name cut by a short buffer arrives without its terminator.
    EXPECT_EQ(Ioctl(platform, controller, vorn::kIoctlUsbGetRootHubName, 0, reply, 8), 0u);
    EXPECT_EQ(vorn::ReadU32(reply, 0), 14u);  // what the whole name needs: 4 + 2 * 5
    EXPECT_TRUE(platform.CloseHandle(root));
    EXPECT_FALSE(platform.CloseHandle(root));
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorInvalidHandle);
    EXPECT_TRUE(platform.CloseHandle(controller));

    vorn::DevInfoList list = platform.GetClassDevs(vorn::kGuidDevinterfaceUsbHostController,
                                                   vorn::kDigcfPresent | vorn::kDigcfDeviceInterface);
    vorn::SpDevinfoData info{};
    EXPECT_FALSE(platform.EnumDeviceInfo(list, 0, &info));  // cbSize 0
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorInvalidUserBuffer);
    info.cbSize = vorn::kSpDevinfoDataSize;
    EXPECT_FALSE(platform.EnumDeviceInfo(list, 1, &info));
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorNoMoreItems);
    ASSERT_TRUE(platform.EnumDeviceInfo(list, 0, &info));
    uint32_t needed = 0;
    EXPECT_FALSE(platform.GetDeviceRegistryProperty(list, &info, vorn::kSpdrpDeviceDesc, nullptr, reply, 10, &needed));
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorInsufficientBuffer);
    EXPECT_EQ(needed, 2u * (std::strlen("xHCI Host Controller (xhci_hcd, bus 1, 0000:00:14.0)") + 1));
    EXPECT_FALSE(platform.GetDeviceRegistryProperty(list, &info, vorn::kSpdrpHardwareId, nullptr, reply,
                                                    sizeof reply, nullptr));
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorInvalidData);
    EXPECT_TRUE(platform.DestroyDeviceInfoList(list));
    EXPECT_FALSE(platform.DestroyDeviceInfoList(list));
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorInvalidHandle);
}

// The lookup asks every device's driver property again and again: once the
// key is made, the answer is a copy of it from a table, which must say
// exactly what the first answer said, and what a buffer too small or no
// buffer gets; nothing past the property's bytes is written.
TEST(SysfsPlatform, ADriverPropertyAskedAgainAnswersAsTheFirstTime) {
    FakeSysfs sysfs;
    BuildMachine(sysfs);
    LinuxSysfsPlatform platform(sysfs.Root());
    const char* const keys[] = {"1-1#2", "1-2#3", "1-2.1#4"};
    for (int listCount = 0; listCount < 2; ++listCount) {
        vorn::DevInfoList list = platform.GetClassDevs(vorn::kGuidDevinterfaceUsbDevice,
                                                       vorn::kDigcfPresent | vorn::kDigcfDeviceInterface);
        ASSERT_NE(list, vorn::kInvalidDevInfo);
        for (uint32_t index = 0; index < 3; ++index) {
            SCOPED_TRACE(keys[index]);
            vorn::SpDevinfoData info{};
            info.cbSize = vorn::kSpDevinfoDataSize;
            ASSERT_TRUE(platform.EnumDeviceInfo(list, index, &info));
            std::u16string expected = u"{36FC9E60-C465-11CF-8056-444553540000}\\";
            for (const char* c = keys[index]; *c; ++c) expected += static_cast<char16_t>(*c);
            const uint32_t bytes = static_cast<uint32_t>((expected.size() + 1) * 2);
            for (int ask = 0; ask < 3; ++ask) {
                alignas(4) unsigned char buffer[513];
                std::memset(buffer, 0xAA, sizeof buffer);
                uint32_t type = 0, needed = 0;
                ASSERT_TRUE(platform.GetDeviceRegistryProperty(list, &info, vorn::kSpdrpDriver, &type, buffer,
                                                               sizeof buffer, &needed));
                EXPECT_EQ(type, vorn::kRegSz);
                EXPECT_EQ(needed, bytes);
                EXPECT_EQ(std::memcmp(buffer, expected.c_str(), bytes), 0);
                EXPECT_EQ(buffer[bytes], 0xAA) << "written past the property";
                // Exactly its size, one byte short, and none at all.
                EXPECT_TRUE(platform.GetDeviceRegistryProperty(list, &info, vorn::kSpdrpDriver, nullptr, buffer,
                                                               bytes, nullptr));
                needed = 0;
                EXPECT_FALSE(platform.GetDeviceRegistryProperty(list, &info, vorn::kSpdrpDriver, nullptr, buffer,
                                                                bytes - 1, &needed));
                EXPECT_EQ(platform.GetLastError(), vorn::kErrorInsufficientBuffer);
                EXPECT_EQ(needed, bytes);
                EXPECT_FALSE(platform.GetDeviceRegistryProperty(list, &info, vorn::kSpdrpDriver, nullptr, nullptr, 0,
                                                                &needed));
                EXPECT_EQ(platform.GetLastError(), vorn::kErrorInsufficientBuffer);
                // A record of the wrong size, or no entry of the list, as before.
                vorn::SpDevinfoData wrong = info;
                wrong.cbSize = 4;
                EXPECT_FALSE(platform.GetDeviceRegistryProperty(list, &wrong, vorn::kSpdrpDriver, nullptr, buffer,
                                                                sizeof buffer, nullptr));
                EXPECT_EQ(platform.GetLastError(), vorn::kErrorInvalidUserBuffer);
                wrong = info;
                wrong.Reserved = 0;
                EXPECT_FALSE(platform.GetDeviceRegistryProperty(list, &wrong, vorn::kSpdrpDriver, nullptr, buffer,
                                                                sizeof buffer, nullptr));
                EXPECT_EQ(platform.GetLastError(), vorn::kErrorInvalidParameter);
            }
        }
        EXPECT_TRUE(platform.DestroyDeviceInfoList(list));
        EXPECT_FALSE(platform.GetDeviceRegistryProperty(list, nullptr, vorn::kSpdrpDriver, nullptr, nullptr, 0,
                                                        nullptr));
        EXPECT_EQ(platform.GetLastError(), vorn::kErrorInvalidHandle) << "a list given back answers nothing";
    }
    EXPECT_EQ(platform.GetWork().devicesRead, 6u) << "each device read once a snapshot";
}

}  // namespace

namespace {

std::size_t ConnectionStatus(LinuxSysfsPlatform& platform, vorn::Handle hub, uint32_t port) {
    alignas(4) unsigned char reply[513];
    if (Ioctl(platform, hub, vorn::kIoctlUsbGetNodeConnectionInformationEx, port, reply) != 0) return 99;
    return vorn::ReadU32(reply, vorn::kConnInfoConnectionStatusOffset);
}

}  // namespace

// A scan sees the bus as it was when its first list or handle opened: one
// listing of the bus, every device read once, whatever the scan asks; the
// next scan looks again.
TEST(SysfsPlatform, OneSnapshotPerScanEveryDeviceReadOnce) {
    FakeSysfs sysfs;
    BuildMachine(sysfs, true);
    LinuxSysfsPlatform platform(sysfs.Root());
    ASSERT_EQ(ScanThrough(platform).log, Log(kHost, kPorts));
    const LinuxSysfsPlatform::Work first = platform.GetWork();
    EXPECT_EQ(first.snapshots, 1u);
    EXPECT_EQ(first.folderEntries, 4u);  // usb1, 1-1, 1-2, 1-2.1
    EXPECT_EQ(first.devicesRead, 4u);
    // descriptors, bConfigurationValue, devnum and speed of each; the two
    // hubs' port counts; the state of the one empty port with a port
    // folder; the three texts of each of the two devices the lookup found,
    // and of each of the two hubs (what the scan asks a hub to tell of
    // itself; the root hub's product describes the controller too).
    EXPECT_EQ(first.filesRead, 4u * 4 + 2 + 1 + 2 * 3 + 2 * 3);

    ASSERT_EQ(ScanThrough(platform).log, Log(kHost, kPorts));
    const LinuxSysfsPlatform::Work second = platform.GetWork();
    EXPECT_EQ(second.snapshots, 2u);
    EXPECT_EQ(second.devicesRead, 8u);
    EXPECT_EQ(second.filesRead, 2 * first.filesRead);
}

// What changes while a scan holds its snapshot: a device plugged in is seen
// by the next scan; one pulled, or replaced by another under its name, is
// reported at once as Windows reports a device that is off, whether or
// not the scan had read it yet.
// A port's driver key asks for the lookup, which walks the snapshot's list
// without a look and finds that very device: its hardware IDs and interface
// detail are still the port's visit, which looked a moment ago, so they need
// no look of their own. Anything else in between, or the entry asked again,
// and the device is looked for.
TEST(SysfsPlatform, TheLookupAPortAskedForIsThatPortsVisit) {
    for (bool between : {false, true}) {
        SCOPED_TRACE(between ? "another request in between" : "the lookup right after the key");
        FakeSysfs sysfs;
        BuildMachine(sysfs);
        LinuxSysfsPlatform platform(sysfs.Root());
        alignas(4) unsigned char reply[513];
        vorn::Handle root = Open(platform, "\\\\.\\usb1");
        ASSERT_NE(root, vorn::kInvalidHandle);
        ASSERT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeConnectionInformationEx, 1, reply), 0u);
        ASSERT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeConnectionDriverkeyName, 1, reply), 0u);
        sysfs.Remove(std::string(kRootHub) + "/1-1");
        if (between) {
            ASSERT_EQ(Ioctl(platform, root, vorn::kIoctlUsbGetNodeConnectionInformationEx, 3, reply), 0u);
        }

        vorn::DevInfoList list = platform.GetClassDevs(vorn::kGuidDevinterfaceUsbDevice,
                                                       vorn::kDigcfPresent | vorn::kDigcfDeviceInterface);
        ASSERT_NE(list, vorn::kInvalidDevInfo);
        vorn::SpDevinfoData info{};
        info.cbSize = vorn::kSpDevinfoDataSize;
        ASSERT_TRUE(platform.EnumDeviceInfo(list, 0, &info));  // 1-1
        ASSERT_TRUE(platform.GetDeviceRegistryProperty(list, &info, vorn::kSpdrpDriver, nullptr, reply, sizeof reply,
                                                       nullptr));
        const bool ids = platform.GetDeviceRegistryProperty(list, &info, vorn::kSpdrpHardwareId, nullptr, reply,
                                                            sizeof reply, nullptr);
        EXPECT_EQ(ids, !between);
        if (!between) {
            vorn::SpDeviceInterfaceData iface{};
            iface.cbSize = vorn::kSpDeviceInterfaceDataSize;
            ASSERT_TRUE(platform.EnumDeviceInterfaces(list, &info, vorn::kGuidDevinterfaceUsbDevice, 0, &iface));
            uint32_t size = 0;
            EXPECT_FALSE(platform.GetDeviceInterfaceDetail(list, &iface, nullptr, 0, &size, nullptr));
            EXPECT_EQ(platform.GetLastError(), vorn::kErrorInsufficientBuffer) << "the entry's visit, no look";
            EXPECT_GT(size, 0u);
            // Asked again, the entry looks, and the device is gone.
            EXPECT_FALSE(platform.GetDeviceRegistryProperty(list, &info, vorn::kSpdrpHardwareId, nullptr, reply,
                                                            sizeof reply, nullptr));
        }
        EXPECT_EQ(platform.GetLastError(), vorn::kErrorNoSuchDevice);
        EXPECT_TRUE(platform.DestroyDeviceInfoList(list));
        EXPECT_TRUE(platform.CloseHandle(root));
    }
}

TEST(SysfsPlatform, ChangesDuringAScanMeetTheSnapshot) {
    FakeSysfs sysfs;
    BuildMachine(sysfs, true);
    LinuxSysfsPlatform platform(sysfs.Root());
    vorn::DevInfoList list = platform.GetClassDevs(vorn::kGuidDevinterfaceUsbDevice,
                                                   vorn::kDigcfPresent | vorn::kDigcfDeviceInterface);
    ASSERT_NE(list, vorn::kInvalidDevInfo);
    vorn::Handle root = Open(platform, "\\\\.\\usb1");
    vorn::Handle hub = Open(platform, "\\\\.\\1-2");
    ASSERT_NE(root, vorn::kInvalidHandle);
    ASSERT_NE(hub, vorn::kInvalidHandle);
    EXPECT_EQ(ConnectionStatus(platform, hub, 1), vorn::kDeviceConnected);

    sysfs.UsbDevice(kHub, "1-2.2", DeviceAttributes("5a17", "c003", "00", "5", "0"), true);
    sysfs.Remove(std::string(kRootHub) + "/1-1");  // never read by this scan
    // Read by this scan (port 1 above), then another device in its place:
    // made beside it and moved there, as a folder new to the file system.
    sysfs.Folder("new", {{"idVendor", "046d"}, {"idProduct", "c078"}, {"bcdDevice", "0100"}, {"bDeviceClass", "00"}, {"devnum", "6"},
                         {"bConfigurationValue", "1"}});
    sysfs.Remove(std::string(kHub) + "/1-2.1");
    ASSERT_EQ(std::rename((sysfs.Root() + "/new").c_str(), (sysfs.Root() + "/" + kHub + "/1-2.1").c_str()), 0);
    EXPECT_EQ(ConnectionStatus(platform, hub, 2), vorn::kNoDeviceConnected);
    EXPECT_EQ(ConnectionStatus(platform, root, 1), vorn::kNoDeviceConnected);
    EXPECT_EQ(ConnectionStatus(platform, hub, 1), vorn::kNoDeviceConnected);
    EXPECT_EQ(ConnectionStatus(platform, root, 2), vorn::kDeviceConnected);  // the hub itself stayed

    // The list is the snapshot's: 1-1 is in it and gone, 1-2.2 is not in it.
    vorn::SpDevinfoData info{};
    info.cbSize = vorn::kSpDevinfoDataSize;
    ASSERT_TRUE(platform.EnumDeviceInfo(list, 0, &info));
    alignas(4) unsigned char buffer[513];
    EXPECT_FALSE(platform.GetDeviceRegistryProperty(list, &info, vorn::kSpdrpDriver, nullptr, buffer, sizeof buffer,
                                                    nullptr));
    EXPECT_EQ(platform.GetLastError(), vorn::kErrorNoSuchDevice);
    EXPECT_FALSE(platform.EnumDeviceInfo(list, 3, &info));
    EXPECT_TRUE(platform.CloseHandle(root));
    EXPECT_TRUE(platform.CloseHandle(hub));
    EXPECT_TRUE(platform.DestroyDeviceInfoList(list));

    EXPECT_EQ(ScanThrough(platform).log,
              Log(kHost, {"I ------>[Port0]NoDeviceConnected", "I ------>[Port1]1-2", "I -------->[Port0]Other device",
                          "I -------->[Port1]/dev/bus/usb/001/005", "I ------>[Port2]NoDeviceConnected"}));
    EXPECT_EQ(platform.GetWork().snapshots, 2u);
}

// The kernel puts a port's folder in its hub's interface folder, so a
// port's state is looked up there by name: what else the hub's folder
// holds costs nothing, however much it is.
TEST(SysfsPlatform, PortStatesCostTheSameHoweverFullTheHubsFolder) {
    FakeSysfs sysfs;
    sysfs.Folder(kController);
    auto root = DeviceAttributes("1d6b", "0002", "09", "1", "255");
    sysfs.UsbDevice(kController, "usb1", root, true);
    sysfs.UsbDevice(kRootHub, "1-1", DeviceAttributes("046d", "c077", "00", "2", "0"), true);
    for (int port = 2; port <= 255; ++port) {
        sysfs.Folder(std::string(kRootHub) + "/1-0:1.0/usb1-port" + std::to_string(port),
                     {{"state", port == 255 ? "powered" : "not attached"}});
    }
    LinuxSysfsPlatform platform(sysfs.Root());
    const ScanReport plain = ScanThrough(platform);
    ASSERT_EQ(plain.log.size(), 2 + 3 + 255 + 1u);
    EXPECT_EQ(plain.log[2 + 3 + 254], "E ------>[Port254]Error connect status 2\n");
    const LinuxSysfsPlatform::Work before = platform.GetWork();
    EXPECT_EQ(before.folderEntries, 2u);  // the bus folder's usb1 and 1-1: no other folder is listed

    // Names like interface folders, in the hub's folder and its interface's.
    for (int i = 0; i < 10000; ++i) {
        sysfs.Write(std::string(kRootHub) + "/1-0:" + std::to_string(i), "");
        sysfs.Write(std::string(kRootHub) + "/1-0:1.0/usb1-port" + std::to_string(1000 + i), "");
    }
    EXPECT_EQ(ScanThrough(platform).log, plain.log);
    const LinuxSysfsPlatform::Work after = platform.GetWork();
    EXPECT_EQ(after.folderEntries - before.folderEntries, before.folderEntries);
    EXPECT_EQ(after.filesRead - before.filesRead, before.filesRead);
    // One state per empty port; the port count and the controller's
    // uevent (it has no driver link) once; two devices of four facts each;
    // the three texts of the one the lookup found, and of the root hub
    // (whose product describes the controller).
    EXPECT_EQ(before.filesRead, 254u + 2 + 2 * 4 + 3 + 3);
}

namespace {

// Runs body as a user whom folder modes bind: this process when it is not
// root (root reads any folder), else a child that has become nobody. What
// body returns comes back through a pipe. False, with the reason, when no
// such user can be had here.
bool AsUnprivilegedUser(const std::function<std::string()>& body, std::string* result, std::string* why) {
    if (::geteuid() != 0) {
        *result = body();
        return true;
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        *why = "no pipe";
        return false;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const uid_t nobody = 65534;
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(77);
        const std::string text = body();
        std::size_t at = 0;
        while (at < text.size()) {
            const ssize_t n = ::write(fds[1], text.data() + at, text.size() - at);
            if (n <= 0) ::_exit(1);
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) result->append(chunk, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        *why = "running as root, and cannot become the user nobody (65534) here";
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "the unprivileged scan did not finish";
        ADD_FAILURE() << *why;
        return false;
    }
    return true;
}

}  // namespace

// A folder the user may not read still holds a device: its port is reported
// with the error of the request that failed (5, access denied), not passed
// over as empty, and for a hub its subtree is not hidden without a word.
TEST(SysfsPlatform, AnUnreadableDeviceFolderIsReportedNotHidden) {
    const std::string connectionDenied = "E Unable to get device connection information, 5";
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"devices/pci0000:00/0000:00:14.0/usb1/1-1", Ports({{0, {connectionDenied}}})},
        {kHub, Ports({{1, {connectionDenied}}, {2, {}}, {3, {}}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        FakeSysfs sysfs;
        BuildMachine(sysfs, true);
        const std::string folder = sysfs.Root() + "/" + c.first;
        ASSERT_EQ(::chmod(sysfs.Root().c_str(), 0755), 0);
        ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
        std::string log, why;
        const bool ran = AsUnprivilegedUser(
            [&] {
                if (::access(folder.c_str(), R_OK) == 0) return std::string("reads mode-000 folders");
                LinuxSysfsPlatform platform(sysfs.Root());
                std::string lines;
                for (const std::string& line : ScanThrough(platform).log) lines += line;
                return lines;
            },
            &log, &why);
        ::chmod(folder.c_str(), 0755);
        if (!ran) GTEST_SKIP() << why;
        if (log == "reads mode-000 folders") GTEST_SKIP() << "this user " << log << " (a capability)";
        std::string expected;
        for (const std::string& line : Log(kHost, c.second)) expected += line;
        EXPECT_EQ(log, expected);
    }
}

namespace {

struct Rig {
    int devices = 0, hubs = 0, emptyPorts = 0, controllers = 0;
};

// Fills the 7-port hub `name` (in folder `rel`) the way a burning station
// is built: hubs on its first three ports down to the fourth tier, boards
// and mice behind the others, its last port empty.
void FillHub(FakeSysfs& sysfs, const std::string& rel, const std::string& name, uint32_t bus, int tier, bool descriptors,
             int* budget, int* devnum, Rig* rig) {
    const std::string iface = (tier == 1 ? std::to_string(bus) + "-0" : name) + ":1.0";
    for (int port = 1; port <= 7; ++port) {
        const std::string child = tier == 1 ? std::to_string(bus) + "-" + std::to_string(port) : name + "." + std::to_string(port);
        if (port == 7 || *budget == 0) {
            sysfs.Folder(rel + "/" + iface + "/" + name + "-port" + std::to_string(port), {{"state", "not attached"}});
            ++rig->emptyPorts;
            continue;
        }
        --*budget;
        ++rig->devices;
        const std::string number = std::to_string((*devnum)++);
        const bool hub = port <= 3 && tier < 4;
        const bool board = rig->devices % 2 == 0;
        auto attributes = hub     ? DeviceAttributes("2109", "2817", "09", number.c_str(), "7")
                          : board ? DeviceAttributes("5a17", "c003", "00", number.c_str(), "0")
                                  : DeviceAttributes("046d", "c077", "00", number.c_str(), "0");
        if (!hub && board && rig->devices % 8 == 0) attributes["bConfigurationValue"] = "";  // not yet configured
        sysfs.UsbDevice(rel, child, attributes, descriptors);
        if (hub) {
            ++rig->hubs;
            FillHub(sysfs, rel + "/" + child, child, bus, tier + 1, descriptors, budget, devnum, rig);
        }
    }
}

Rig BuildRig(FakeSysfs& sysfs, int buses, int devicesPerBus, bool descriptors) {
    Rig rig;
    for (int bus = 1; bus <= buses; ++bus) {
        const std::string controller = "devices/pci0000:00/0000:00:0" + std::to_string(bus) + ".0";
        sysfs.Folder(controller, {{"uevent", "DRIVER=xhci_hcd"}});
        auto root = DeviceAttributes("1d6b", "0002", "09", "1", "7");
        root["product"] = "xHCI Host Controller";
        const std::string name = "usb" + std::to_string(bus);
        sysfs.UsbDevice(controller, name, root, descriptors);
        ++rig.controllers;
        ++rig.hubs;
        int budget = devicesPerBus, devnum = 2;
        FillHub(sysfs, controller + "/" + name, name, static_cast<uint32_t>(bus), 1, descriptors, &budget, &devnum, &rig);
    }
    return rig;
}

}  // namespace

// A station of 510 devices, each read once and answered alike whether the
// kernel's descriptors are there or only the attributes: the recording of
// the scan is the same byte for byte, and replays to the same scan.
TEST(SysfsPlatform, LargeRigRecordsAlikeFromDescriptorsAndAttributes) {
    std::string recorded[2];
    for (bool descriptors : {false, true}) {
        SCOPED_TRACE(descriptors ? "with descriptors" : "attributes only");
        FakeSysfs sysfs;
        const Rig rig = BuildRig(sysfs, 3, 170, descriptors);
        ASSERT_EQ(rig.devices, 510);
        LinuxSysfsPlatform live(sysfs.Root());
        vorn::sim::MachineRecorder recorder(live);
        const ScanReport scan = ScanThrough(recorder);
        EXPECT_EQ(scan.result, rig.hubs);
        std::size_t empty = 0;
        for (const std::string& line : scan.log) empty += line.find("NoDeviceConnected") != std::string::npos;
        EXPECT_EQ(empty, static_cast<std::size_t>(rig.emptyPorts));
        EXPECT_EQ(live.OpenLists(), 0u);
        EXPECT_EQ(live.OpenHandles(), 0u);
        recorded[descriptors] = vorn::sim::WriteTopology(recorder.GetTopology());
        vorn::sim::SimPlatform replay(vorn::sim::ParseTopology(recorded[descriptors], "recorded"));
        const ScanReport replayed = ScanThrough(replay);
        EXPECT_EQ(replayed.log, scan.log);
        EXPECT_EQ(replayed.tree, scan.tree);
        EXPECT_EQ(replayed.map, scan.map);

        // Linear work: one listing, every device and root hub read once; per
        // device its descriptor (or the nine attributes that stand in for
        // it) and three more facts, per hub its port count, per empty port
        // its state, per controller its uevent, and the three texts of
        // every device the lookup found (all but the hubs) and of every hub
        // (a root hub's product describes its controller).
        const LinuxSysfsPlatform::Work& work = live.GetWork();
        EXPECT_EQ(work.snapshots, 1u);
        EXPECT_EQ(work.devicesRead, static_cast<std::size_t>(rig.devices + rig.controllers));
        const std::size_t perDevice = descriptors ? 4 : 4 + 9;
        const std::size_t found = static_cast<std::size_t>(rig.devices - (rig.hubs - rig.controllers));
        EXPECT_EQ(work.filesRead,
                  perDevice * work.devicesRead + rig.hubs + rig.emptyPorts + rig.controllers + 3 * found +
                      3 * static_cast<std::size_t>(rig.hubs));
    }
    EXPECT_EQ(recorded[0], recorded[1]);
}
