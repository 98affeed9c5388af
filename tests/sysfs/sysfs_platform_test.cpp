// The sysfs platform on folders laid out by hand: what each damaged or
// missing attribute turns into, devices that go away between two reads,
// names that would lead out of the bus, and the Windows error codes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fake_sysfs.h"
#include "platform_scan.h"
#include "scan/backends/sysfs_platform.h"
#include "scan/reply.h"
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
void BuildMachine(FakeSysfs& sysfs) {
    sysfs.Folder(kController, {{"vendor", "0x8086"}});
    sysfs.Folder("bus/pci/drivers/xhci_hcd");
    sysfs.Link(std::string(kController) + "/driver", "../../../bus/pci/drivers/xhci_hcd");
    auto root = DeviceAttributes("1d6b", "0002", "09", "1", "3");
    root["product"] = "xHCI Host Controller";
    sysfs.UsbDevice(kController, "usb1", root);
    sysfs.Folder(std::string(kRootHub) + "/1-0:1.0/usb1-port3", {{"state", "not attached"}});
    sysfs.UsbDevice(kRootHub, "1-1", DeviceAttributes("5a17", "c003", "00", "2", "0"));
    sysfs.UsbDevice(kRootHub, "1-2", DeviceAttributes("2109", "2817", "09", "3", "2"));
    sysfs.UsbDevice(kHub, "1-2.1", DeviceAttributes("046d", "c077", "00", "4", "0"));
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
    FakeSysfs sysfs;
    BuildMachine(sysfs);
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

TEST(SysfsPlatform, UntrustedAttributesFailTheRequestThatNeedsThem) {
    const std::string r = kRootHub;
    const std::string d = r + "/1-1";
    const std::string h = kHub;
    const std::string hostless;  // no "Host:" line
    struct Case {
        const char* what;
        std::function<void(FakeSysfs&)> damage;
        std::vector<std::string> log;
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
        {"device class missing", [&](FakeSysfs& s) { s.Remove(d + "/bDeviceClass"); }, Log(kHost, connectionInfoFails)},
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
                                "I ------>[Port0]Other device"}}}))},
        {"bus entry in a loop", [&](FakeSysfs& s) { s.Link("bus/usb/devices/1-1", "1-1"); }, Log(kHost, connectionInfoFails)},
        {"bus entry leading out of the root",
         [&](FakeSysfs& s) { s.Link("bus/usb/devices/1-1", "../../../../../../../../../../tmp"); },
         Log(kHost, Ports({{0, {"I ------>[Port0]NoDeviceConnected"}}}))},
        {"device not on the bus", [&](FakeSysfs& s) { s.Remove("bus/usb/devices/1-1"); },
         Log(kHost, Ports({{0, {"I ------>[Port0]NoDeviceConnected"}}}))},
        {"hub flag gone: a device like any other", [&](FakeSysfs& s) { s.Write(h + "/bDeviceClass", "00\n"); },
         Log(kHost, Ports({{1, {"I ------>[Port1]Other device"}}, {2, {}}, {3, {}}}))},
        {"hub port count missing", [&](FakeSysfs& s) { s.Remove(h + "/maxchild"); },
         Log(kHost, Ports({{2, {"E Get hub info failed, 31"}}, {3, {}}}))},
        {"port that failed to enumerate", [&](FakeSysfs& s) { s.Write(r + "/1-0:1.0/usb1-port3/state", "default\n"); },
         Log(kHost, Ports({{4, {"E ------>[Port2]Error connect status 2"}}}))},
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSysfs sysfs;
        BuildMachine(sysfs);
        c.damage(sysfs);
        LinuxSysfsPlatform platform(sysfs.Root());
        EXPECT_EQ(ScanThrough(platform).log, c.log);
        EXPECT_EQ(platform.OpenLists(), 0u);
        EXPECT_EQ(platform.OpenHandles(), 0u);
    }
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

    // An open hub that goes away, and a controller whose bus does.
    sysfs.Remove(kHub);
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

}  // namespace
