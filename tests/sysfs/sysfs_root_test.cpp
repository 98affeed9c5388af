// The root rule of the sysfs platform against hostile trees: links that
// lead out of the root wherever they sit, files that are no attributes, and
// folder names that would forge log lines. Every descriptor the reader
// opens is audited against the root, with openat2 and with the way by hand
// that kernels without it get.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "fake_sysfs.h"
#include "platform_scan.h"
#include "root_audit.h"
#include "scan/backends/sysfs_names.h"
#include "scan/backends/sysfs_platform.h"
#include "scan/backends/sysfs_reader.h"

namespace {

using vorn::LinuxSysfsPlatform;
using vorn::testing::FakeSysfs;
using vorn::testing::RootAudit;
using vorn::testing::ScanThrough;
namespace sysfs = vorn::sysfs;

const char kController[] = "devices/pci0000:00/0000:00:14.0";
const char kRootHub[] = "devices/pci0000:00/0000:00:14.0/usb1";

std::map<std::string, std::string> Device(const char* product, const char* cls, const char* devnum,
                                          const char* maxchild) {
    return {{"idVendor", "046d"}, {"idProduct", "c077"}, {"bcdDevice", "0100"}, {"bDeviceClass", cls},
            {"bConfigurationValue", "1"}, {"devnum", devnum}, {"maxchild", maxchild},
            {"speed", "480"}, {"version", " 2.00"}, {"product", product}};
}

// A root hub with a device on port 1 and an empty port 2 whose port folder
// says nothing is attached. The same machine outside the root says
// otherwise at every turn: more ports, a port that failed to enumerate, a
// hub where the root has a device.
void Machine(FakeSysfs& sysfs, const std::string& controller, bool outside) {
    sysfs.Folder(controller);
    sysfs.UsbDevice(controller, "usb1", Device("Root hub", "09", "1", outside ? "4" : "2"));
    const std::string rootHub = controller + "/usb1";
    sysfs.Folder(rootHub + "/1-0:1.0/usb1-port2", {{"state", outside ? "default" : "not attached"}});
    sysfs.UsbDevice(rootHub, "1-1", Device("Mouse", outside ? "09" : "00", "2", outside ? "2" : "0"));
}

std::vector<std::string> Log(const std::vector<std::string>& body) {
    std::vector<std::string> lines = {"I Scan usb device", "I Vorn scan Halvoren Device"};
    lines.insert(lines.end(), body.begin(), body.end());
    lines.push_back("I Scan USB host controller complete");
    for (std::string& line : lines) line += "\n";
    return lines;
}

const std::vector<std::string> kScanned = {
    "I Host: Root hub (bus 1, 0000:00:14.0)",
    "I DevPath:/sys/devices/pci0000:00/0000:00:14.0/usb1",
    "I -->Roothub:usb1",
    "I ------>[Port0]Other device",
    "I ------>[Port1]NoDeviceConnected",
};

std::vector<std::string> Scanned(std::size_t line, const std::string& instead) {
    std::vector<std::string> lines = kScanned;
    lines[line] = instead;
    return lines;
}

// The two ways of resolving, each test runs under both.
class Resolving : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!RootAudit::CanTell()) {
            GTEST_SKIP() << "no /proc/self/fd: the audit cannot tell where a descriptor landed";
        }
        sysfs::ResolveWithoutOpenat2(GetParam());
    }
    void TearDown() override { sysfs::ResolveWithoutOpenat2(false); }
};

INSTANTIATE_TEST_SUITE_P(Both, Resolving, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? std::string("ByHand") : std::string("Openat2");
                         });

TEST_P(Resolving, NothingOutsideTheRootIsReadOrOpened) {
    FakeSysfs outside;
    Machine(outside, kController, true);
    const std::string away = outside.Root() + "/" + kController;
    struct Case {
        const char* what;
        std::function<void(FakeSysfs&, const std::string&)> damage;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"the tree as it is", [](FakeSysfs&, const std::string&) {}, Log(kScanned)},
        {"devices/pci0000:00 a link out",
         [&](FakeSysfs& s, const std::string&) {
             s.Remove("devices/pci0000:00");
             s.Link("devices/pci0000:00", outside.Root() + "/devices/pci0000:00");
         },
         Log({})},
        {"devices/pci0000:00 a link within the root",
         [&](FakeSysfs& s, const std::string&) {
             s.Folder("devices/elsewhere");
             std::rename((s.Root() + "/devices/pci0000:00").c_str(), (s.Root() + "/devices/elsewhere/pci").c_str());
             s.Link("devices/pci0000:00", "elsewhere/pci");
         },
         Log({})},
        {"the root hub's interface folder a link out",
         [&](FakeSysfs& s, const std::string&) {
             s.Remove(std::string(kRootHub) + "/1-0:1.0");
             s.Link(std::string(kRootHub) + "/1-0:1.0", away + "/usb1/1-0:1.0");
         },
         Log(kScanned)},
        {"a port folder a link out",
         [&](FakeSysfs& s, const std::string&) {
             s.Remove(std::string(kRootHub) + "/1-0:1.0/usb1-port2");
             s.Link(std::string(kRootHub) + "/1-0:1.0/usb1-port2", away + "/usb1/1-0:1.0/usb1-port2");
         },
         Log(kScanned)},
        {"bus/usb/devices a link out",
         [&](FakeSysfs& s, const std::string&) {
             s.Remove("bus/usb/devices");
             s.Link("bus/usb/devices", outside.Root() + "/bus/usb/devices");
         },
         {"I Scan usb device\n", "I Vorn scan Halvoren Device\n", "E Can not find any host controller, 31\n"}},
        {"bus/usb a link out, relative",
         [&](FakeSysfs& s, const std::string& up) {
             s.Remove("bus/usb");
             s.Link("bus/usb", up + outside.Root() + "/bus/usb");
         },
         {"I Scan usb device\n", "I Vorn scan Halvoren Device\n", "E Can not find any host controller, 31\n"}},
        {"a root hub's bus entry absolute, out",
         [&](FakeSysfs& s, const std::string&) { s.Link("bus/usb/devices/usb1", away + "/usb1"); }, Log({})},
        {"a root hub's bus entry absolute, into the root",
         [&](FakeSysfs& s, const std::string&) {
             s.Link("bus/usb/devices/usb1", s.Root() + "/" + kRootHub);
         },
         Log(kScanned)},
        {"a device's bus entry a ../ chain out",
         [&](FakeSysfs& s, const std::string& up) {
             s.Link("bus/usb/devices/1-1", "../../../" + up + away + "/usb1/1-1");
         },
         Log(Scanned(3, "I ------>[Port0]NoDeviceConnected"))},
        {"a device's bus entry a ../ chain that climbs back in",
         [&](FakeSysfs& s, const std::string&) {
             s.Link("bus/usb/devices/1-1", "../../../../../../../../" + std::string(kRootHub) + "/1-1");
         },
         Log(Scanned(3, "I ------>[Port0]NoDeviceConnected"))},
        {"a device's folder a link out",
         [&](FakeSysfs& s, const std::string&) {
             s.Remove(std::string(kRootHub) + "/1-1");
             s.Link(std::string(kRootHub) + "/1-1", away + "/usb1/1-1");
         },
         Log(Scanned(3, "E Unable to get device connection information, 31"))},
        {"a device's folder a link to a link",
         [&](FakeSysfs& s, const std::string&) {
             s.Remove(std::string(kRootHub) + "/1-1");
             s.Link(std::string(kRootHub) + "/1-1", "1-1.again");
             s.Link(std::string(kRootHub) + "/1-1.again", away + "/usb1/1-1");
         },
         Log(Scanned(3, "E Unable to get device connection information, 31"))},
        {"an attribute a link out",
         [&](FakeSysfs& s, const std::string&) {
             s.Link(std::string(kRootHub) + "/maxchild", away + "/usb1/maxchild");
         },
         Log({kScanned[0], kScanned[1], kScanned[2], "E Get hub info failed, 31"})},
    };
    // From any folder of the root up to the file system's top.
    std::string up;
    for (int i = 0; i < 32; ++i) up += "../";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSysfs sysfs;
        Machine(sysfs, kController, false);
        c.damage(sysfs, up);
        LinuxSysfsPlatform platform(sysfs.Root());
        RootAudit audit(sysfs.Root());
        EXPECT_EQ(ScanThrough(platform).log, c.log);
        EXPECT_GT(audit.Opens(), 0u);
        EXPECT_EQ(audit.Faults(), std::vector<std::string>());
        EXPECT_EQ(platform.OpenHandles(), 0u);
    }
}

// mkfifo, a bound socket, a character device where the system lets a test
// make one (the null device: harmless even if it were opened).
bool Plant(const std::string& path, char kind) {
    ::unlink(path.c_str());
    if (kind == 'p') return ::mkfifo(path.c_str(), 0644) == 0;
    if (kind == 'c') return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// A FIFO, socket or device node where an attribute should be is never
// read: in a folder only root and this user may change it is opened at
// once, without waiting, and let go when fstat says what it is; in a folder
// anyone may write to it is never opened at all.
TEST_P(Resolving, FilesThatAreNoAttributesAreNeverRead) {
    struct Case {
        const char* attribute;
        char kind;
        std::vector<std::string> log;
    };
    const std::string hub = kRootHub;
    const Case cases[] = {
        {"/maxchild", 'p', Log({kScanned[0], kScanned[1], kScanned[2], "E Get hub info failed, 31"})},
        {"/1-1/bDeviceClass", 's', Log(Scanned(3, "E Unable to get device connection information, 31"))},
        {"/product", 'c', Log(Scanned(0, "I Host: USB host controller (bus 1, 0000:00:14.0)"))},
        {"/1-0:1.0/usb1-port2/state", 'p', Log(kScanned)},
    };
    for (const bool open : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.attribute) + (open ? " in a folder anyone may write" : " in a steady folder"));
            FakeSysfs sysfs;
            Machine(sysfs, kController, false);
            const std::string path = sysfs.Root() + "/" + hub + c.attribute;
            if (!Plant(path, c.kind)) {
                std::printf("cannot make a '%c' file here (%s): case skipped\n", c.kind, std::strerror(errno));
                continue;
            }
            if (open) {
                ASSERT_EQ(::chmod(path.substr(0, path.rfind('/')).c_str(), 0777), 0);
            }
            LinuxSysfsPlatform platform(sysfs.Root());
            RootAudit audit(sysfs.Root());
            // A FIFO opened for reading would wait here for a writer.
            EXPECT_EQ(ScanThrough(platform).log, c.log);
            EXPECT_EQ(audit.Faults(), std::vector<std::string>());
            // A socket does not open; the others do, but only where nobody
            // else could have put them.
            EXPECT_EQ(audit.NodesInSteadyFolders() > 0, !open && c.kind != 's');
        }
    }
}

// A FIFO or device node swapped in for an attribute (the two names
// exchanged, over and over) while scans read it is never opened: inotify
// counts every open of the planted node. The device's folder is writable by
// everyone, so anyone could swap names in it.
TEST_P(Resolving, ANodeSwappedInWhileReadIsNeverOpened) {
    for (char kind : {'p', 'c'}) {
        SCOPED_TRACE(kind == 'p' ? "FIFO" : "character device");
        FakeSysfs sysfs;
        Machine(sysfs, kController, false);
        const std::string folder = sysfs.Root() + "/" + kRootHub + "/1-1";
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        if (!Plant(folder + "/planted", kind)) {
            std::printf("cannot make a '%c' file here (%s): case skipped\n", kind, std::strerror(errno));
            continue;
        }
        LinuxSysfsPlatform platform(sysfs.Root());
        ASSERT_EQ(ScanThrough(platform).log, Log(kScanned));  // read the careful way, alike
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, (folder + "/planted").c_str(), IN_OPEN), 0);
        const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        std::atomic<bool> stop{false};
        std::atomic<long> swaps{0};
        std::thread racer([&] {
            while (!stop) {
                for (const char* name : {"product", "idVendor"}) {
                    if (::renameat2(dir, name, dir, "planted", RENAME_EXCHANGE) == 0) ++swaps;
                }
            }
        });
        std::size_t scans = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        while (std::chrono::steady_clock::now() < until) {
            ScanThrough(platform);
            ++scans;
        }
        stop = true;
        racer.join();
        ::close(dir);
        std::size_t opens = 0;
        alignas(inotify_event) char events[4096];
        for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
            for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(sizeof(inotify_event)) +
                                             reinterpret_cast<inotify_event*>(events + at)->len) {
                opens += (reinterpret_cast<inotify_event*>(events + at)->mask & IN_OPEN) != 0;
            }
        }
        ::close(watch);
        EXPECT_EQ(opens, 0u) << "in " << scans << " scans and " << swaps << " swaps";
        EXPECT_GT(swaps.load(), 0);
    }
}

TEST_P(Resolving, PathsBeneathAFolderOnly) {
    FakeSysfs sysfs;
    sysfs.Folder("a/b", {{"file", "text"}});
    sysfs.Folder("elsewhere", {{"file", "text"}});
    sysfs.Link("a/link", "b");
    sysfs.Link("a/b/out", "../../elsewhere/file");
    ASSERT_TRUE(Plant(sysfs.Root() + "/a/fifo", 'p'));
    sysfs::Fd root;
    ASSERT_EQ(sysfs::OpenRoot(sysfs.Root() + "/a", &root), 0);
    struct Case {
        const char* rel;
        int flags;
        int error;
    };
    const Case cases[] = {
        {"b/file", O_RDONLY, 0},
        {"./b//file", O_RDONLY, 0},
        {"", O_RDONLY | O_DIRECTORY, 0},
        {"b", O_PATH | O_DIRECTORY, 0},
        {"fifo", O_PATH, 0},
        {"fifo", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {"b/file", O_RDONLY | O_DIRECTORY, ENOTDIR},
        {"b/file/x", O_RDONLY, ENOTDIR},
        {"missing", O_RDONLY, ENOENT},
        {"link", O_RDONLY | O_DIRECTORY, ELOOP},
        {"link/file", O_RDONLY, ELOOP},
        {"link", O_PATH, ELOOP},
        {"b/out", O_RDONLY, ELOOP},
        {"../elsewhere/file", O_RDONLY, EXDEV},
        {"b/../b/file", O_RDONLY, EXDEV},
        {"/etc/passwd", O_RDONLY, EXDEV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rel);
        sysfs::Fd fd;
        EXPECT_EQ(sysfs::OpenBeneath(root.get(), c.rel, c.flags, &fd), c.error);
        EXPECT_EQ(fd.get() >= 0, c.error == 0);
    }
    std::string text;
    EXPECT_EQ(sysfs::ReadAttribute(root.get(), "b/file", &text), 0);
    EXPECT_EQ(text, "text");
    EXPECT_EQ(sysfs::ReadAttribute(root.get(), "fifo", &text), EINVAL);
    EXPECT_EQ(sysfs::ReadAttribute(root.get(), "b", &text), EINVAL);
    EXPECT_EQ(sysfs::ReadLinkBeneath(root.get(), "link", &text), 0);
    EXPECT_EQ(text, "b");
    EXPECT_EQ(sysfs::ReadLinkBeneath(root.get(), "link/out", &text), ELOOP);
    EXPECT_EQ(sysfs::ReadLinkBeneath(root.get(), "b/file", &text), EINVAL);
    std::vector<std::string> names;
    EXPECT_EQ(sysfs::ListFolder(root.get(), "link", &names), ELOOP);
    EXPECT_EQ(sysfs::ListFolder(root.get(), "b", &names), 0);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"file", "out"}));
}

// A bus entry's link is folded as text onto the folder that holds it; a
// target that climbs above the root is refused, whatever comes after.
// Who may change a folder decides how its attributes are opened: sysfs
// holds nothing but files, folders and links; a folder only root and this
// user may change is looked at, then opened; any other the careful way.
TEST(SysfsRoot, TheWayOfAFolderFollowsWhoMayChangeIt) {
    FakeSysfs sysfs;
    struct Case {
        const char* folder;
        mode_t mode;
        bool nobodys;
        sysfs::OpenWay way;
    };
    const Case cases[] = {
        {"plain", 0755, false, sysfs::OpenWay::Steady},   {"private", 0700, false, sysfs::OpenWay::Steady},
        {"group", 0775, false, sysfs::OpenWay::Careful},  {"others", 0757, false, sysfs::OpenWay::Careful},
        {"sticky", 01777, false, sysfs::OpenWay::Careful}, {"nobodys", 0755, true, sysfs::OpenWay::Careful},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        sysfs.Folder(c.folder);
        const std::string path = sysfs.Root() + "/" + c.folder;
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        if (c.nobodys && (::geteuid() != 0 || ::chown(path.c_str(), 65534, 65534) != 0)) continue;
        const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(sysfs::OnSysfs(fd));
        EXPECT_EQ(sysfs::WayFor(fd, false), c.way);
        EXPECT_EQ(sysfs::WayFor(fd, true), sysfs::OpenWay::Sysfs);
        ::close(fd);
    }
    const int sys = ::open("/sys", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (sys >= 0) {
        struct statfs fs;
        EXPECT_EQ(sysfs::OnSysfs(sys), ::fstatfs(sys, &fs) == 0 && fs.f_type == 0x62656572);
        ::close(sys);
    }
}

// In a Steady folder an attribute is opened at once and read only when
// fstat of its descriptor says it is a plain file; whatever else stands
// under the name fails as "not a file", and a missing one as missing.
TEST(SysfsRoot, ASteadyFolderReadsOnlyItsPlainFiles) {
    FakeSysfs sysfs;
    sysfs.Folder("device", {{"speed", "480"}, {"empty", ""}});
    sysfs.Folder("device/1-1:1.0");
    sysfs.Link("device/driver", "../elsewhere");
    sysfs.Link("device/devnum", "speed");
    const std::string folder = sysfs.Root() + "/device";
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    struct Case {
        const char* name;
        char plant;  // a node made for the case (Plant's kinds), or 0
        int error;
        const char* text;
    };
    const Case cases[] = {
        {"speed", 0, 0, "480"},        {"empty", 0, 0, ""},          {"missing", 0, ENOENT, ""},
        {"1-1:1.0", 0, EINVAL, ""},    {"driver", 0, EINVAL, ""},    {"devnum", 0, EINVAL, ""},
        {"fifo", 'p', EINVAL, ""},     {"socket", 's', EINVAL, ""},  {"node", 'c', EINVAL, ""},
    };
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(sysfs::WayFor(fd, false), sysfs::OpenWay::Steady);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.plant && !Plant(folder + "/" + c.name, c.plant)) {
            std::printf("cannot make a '%c' file here (%s): case skipped\n", c.plant, std::strerror(errno));
            continue;
        }
        std::string text = "before";
        sysfs::ClosingBatch later;
        EXPECT_EQ(sysfs::ReadAttribute(fd, c.name, &text, sysfs::OpenWay::Steady, &later), c.error);
        if (c.error == 0) {
            EXPECT_EQ(text, c.text);
        }
        // Only a read's descriptor is kept for the batch to close.
        EXPECT_EQ(later.size(), c.error == 0 ? 1u : 0u);
    }
    ::close(fd);
}

TEST(SysfsRoot, LinkTargetsFoldOntoTheirFolder) {
    struct Case {
        const char* base;
        const char* target;
        const char* joined;  // nullptr: refused
    };
    const Case cases[] = {
        {"bus/usb/devices", "../../../devices/pci0000:00/0000:00:14.0/usb1", "devices/pci0000:00/0000:00:14.0/usb1"},
        {"bus/usb/devices", "./../..//../devices/./usb1/", "devices/usb1"},
        {"bus/usb", "../x/../y", "bus/y"},
        {"", "devices/a", "devices/a"},
        {"bus", ".../..x/.x", "bus/.../..x/.x"},  // names, not steps
        {"bus/usb/devices", "../../../../etc/passwd", nullptr},
        {"a", "b/../../../a", nullptr},
        {"", "..", nullptr},
        {"bus", "..", nullptr},  // nothing left: no folder
        {"", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.target);
        std::string joined = "unchanged";
        EXPECT_EQ(sysfs::JoinRelative(c.base, c.target, &joined), c.joined != nullptr);
        if (c.joined) {
            EXPECT_EQ(joined, c.joined);
        }
    }
}

// A folder name on the way to a root hub reaches the log (its device path)
// and the host's map; one that could not stand there as it is makes the
// entry a broken one, as a link out of the root does.
TEST(SysfsRoot, FolderNamesThatWouldForgeLogLinesAreBrokenEntries) {
    struct Case {
        const char* controller;
        bool scanned;
    };
    const Case cases[] = {
        {"0000:00:14.0\nE forged line", false},
        {"0000:00:14.0\rE forged line", false},
        {"0000:00:14.0\tx", false},
        {"0000:00:14.0\x7f", false},
        {"0000:00:14.0\xc2\x85", false},      // NEL, a C1 line end
        {"0000:00:14.0\xe2\x80\xa8", false},  // LINE SEPARATOR
        {"0000:00:14.0\xff", false},          // not UTF-8
        {"0000:00:14.0\xc0\xaf", false},      // an overlong '/'
        {"0000:00:14.0\xed\xa0\x80", false},  // a surrogate
        {"0000:00:14.0-\xc3\xbc\xe6\x97\xa5", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.controller);
        EXPECT_EQ(sysfs::IsShowablePath(std::string("devices/") + c.controller + "/usb1"), c.scanned);
        FakeSysfs sysfs;
        const std::string controller = std::string("devices/pci0000:00/") + c.controller;
        Machine(sysfs, controller, false);
        LinuxSysfsPlatform platform(sysfs.Root());
        const vorn::testing::ScanReport report = ScanThrough(platform);
        if (c.scanned) {
            ASSERT_EQ(report.log.size(), 8u);
            EXPECT_EQ(report.log[3], "I DevPath:/sys/" + controller + "/usb1\n");
        } else {
            EXPECT_EQ(report.log, Log({}));
        }
        for (const std::string& line : report.log) {
            EXPECT_EQ(line.find_first_of("\r\t\x7f"), std::string::npos) << line;
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        }
        for (const std::string& entry : report.map) EXPECT_EQ(entry.find('\n'), std::string::npos) << entry;
    }
}

// Texts a device reports are shown, their line breaks as blanks.
TEST(SysfsRoot, DeviceTextsBreakNoLine) {
    const std::pair<const char*, const char*> cases[] = {
        {"Hub\nE forged", "Hub E forged"},
        {"Hub\xc2\x85" "E forged", "Hub E forged"},
        {"Hub\xe2\x80\xa8" "E\xe2\x80\xa9" "forged", "Hub E forged"},
        {"Hub\x1b[2J\x7f", "Hub [2J "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        FakeSysfs sysfs;
        Machine(sysfs, kController, false);
        sysfs.Write(std::string(kRootHub) + "/product", std::string(c.first) + "\n");
        LinuxSysfsPlatform platform(sysfs.Root());
        EXPECT_EQ(ScanThrough(platform).log, Log(Scanned(0, std::string("I Host: ") + c.second + " (bus 1, 0000:00:14.0)")));
    }
}

// A hub's folder with a control character on the way: its ports' devices
// are broken entries, reported at the port, not hidden.
TEST(SysfsRoot, ABrokenEntryAtAPortIsReported) {
    FakeSysfs sysfs;
    Machine(sysfs, kController, false);
    const std::string moved = std::string(kRootHub) + "/odd\nname";
    sysfs.Folder(moved);
    std::rename((sysfs.Root() + "/" + kRootHub + "/1-1").c_str(), (sysfs.Root() + "/" + moved + "/1-1").c_str());
    sysfs.Link("bus/usb/devices/1-1", "../../../" + moved + "/1-1");
    LinuxSysfsPlatform platform(sysfs.Root());
    EXPECT_EQ(ScanThrough(platform).log, Log(Scanned(3, "E Unable to get device connection information, 31")));
}

}  // namespace

namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

// The descriptors a device's reads hand over are closed together: runs of
// numbers the batch holds in one call, never a number it does not hold
// (another thread's descriptor between two of its own stays open), and
// everything when more are handed over than one batch keeps.
TEST(SysfsClosingBatch, ClosesWhatItHoldsAndNothingElse) {
    std::vector<int> fds;
    for (int i = 0; i < 21; ++i) fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    for (int fd : fds) ASSERT_GE(fd, 0);
    const int foreign = fds[3];
    {
        sysfs::ClosingBatch batch;
        for (int fd : fds) {
            if (fd != foreign) batch.Add(fd);
        }
        EXPECT_LE(batch.size(), 16u);
        // Held until the batch is closed.
        EXPECT_TRUE(IsOpen(fds.back()));
    }
    for (int fd : fds) EXPECT_EQ(IsOpen(fd), fd == foreign) << fd;
    ::close(foreign);
    // Handed over out of order, with a gap: closed all the same.
    sysfs::ClosingBatch batch;
    const int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC), b = ::open("/dev/null", O_RDONLY | O_CLOEXEC),
              c = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(b);
    batch.Add(c);
    batch.Add(a);
    batch.Close();
    EXPECT_FALSE(IsOpen(a));
    EXPECT_FALSE(IsOpen(c));
    EXPECT_EQ(batch.size(), 0u);
}
