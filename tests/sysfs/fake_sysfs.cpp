/*
 * Builds a sysfs-like folder tree under a fresh temporary root, which the destructor deletes
 * again. Paths are given relative to that root, and missing parent folders are made on the way.
 * UsbDevice combines the simpler calls: a folder with attributes, optionally a binary descriptor
 * made from the same attributes, and a relative link from the bus folder.
 */
#include "fake_sysfs.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace vorn {
namespace testing {
namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void MakeFolders(const std::string& path) {
    // Starting at 1 skips the leading slash: "/a/b" makes "/a" and then "/a/b". Folders that
    // already exist are accepted.
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            const std::string part = path.substr(0, at);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + part);
        }
    }
}

// One step up per slash plus one for the last name: "bus/usb/devices" has two slashes and gives
// "../../../".
std::string Up(const std::string& rel) {
    std::string up;
    for (char c : rel) {
        if (c == '/') up += "../";
    }
    return up + "../";
}

}  // namespace

FakeSysfs::FakeSysfs() {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-sysfs-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and pattern
    // then holds the real name.
    if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
    m_root = pattern;
}

// FTW_DEPTH visits a folder's content before the folder, which remove needs to find empty;
// FTW_PHYS removes the links themselves instead of following them.
FakeSysfs::~FakeSysfs() { ::nftw(m_root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

void FakeSysfs::Folder(const std::string& rel, const std::map<std::string, std::string>& attributes) {
    MakeFolders(m_root + "/" + rel);
    for (const auto& attribute : attributes) Write(rel + "/" + attribute.first, attribute.second + "\n");
}

void FakeSysfs::Write(const std::string& rel, const std::string& content) {
    const std::string path = m_root + "/" + rel;
    MakeFolders(path.substr(0, path.rfind('/')));
    ::unlink(path.c_str());
    // With the old entry unlinked this creates a new file; had a symbolic link stayed there, the
    // write would have gone to its target.
    std::ofstream out(path, std::ios::binary);
    out << content;
}

void FakeSysfs::Link(const std::string& rel, const std::string& target) {
    const std::string path = m_root + "/" + rel;
    MakeFolders(path.substr(0, path.rfind('/')));
    ::unlink(path.c_str());
    // The target is stored as given and need not exist, so a test can leave a link dangling. An
    // entry still at the path would make symlink fail.
    if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
}

void FakeSysfs::Remove(const std::string& rel) {
    ::nftw((m_root + "/" + rel).c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void FakeSysfs::UsbDevice(const std::string& parentRel, const std::string& name,
                          const std::map<std::string, std::string>& attributes, bool descriptors) {
    const std::string rel = parentRel + "/" + name;
    Folder(rel, attributes);
    if (descriptors) Write(rel + "/descriptors", DeviceDescriptor(attributes));
    // bus/usb/devices/NAME -> ../../../devices/...
    Link("bus/usb/devices/" + name, Up("bus/usb/devices") + rel);
}

std::string FakeSysfs::DeviceDescriptor(const std::map<std::string, std::string>& attributes) {
    auto number = [&](const char* name, int base, unsigned long missing) {
        auto found = attributes.find(name);
        // An absent attribute takes the default, while one that is present but holds no number
        // makes stoul throw.
        return found == attributes.end() ? missing : std::stoul(found->second, nullptr, base);
    };
    unsigned long bcdUsb = 0x0200;
    auto version = attributes.find("version");
    if (version != attributes.end()) {
        const std::string& v = version->second;
        const std::size_t dot = v.find('.');
        // Both halves are read as hex digits, and stoul skips leading blanks: " 2.00" gives 2 << 8
        // | 0, which is 0x0200.
        bcdUsb = std::stoul(v.substr(0, dot), nullptr, 16) << 8 | std::stoul(v.substr(dot + 1), nullptr, 16);
    }
    // The low byte comes first, so 0x1d6b becomes 6b 1d.
    auto le16 = [](unsigned long value) { return std::string{char(value & 0xFF), char(value >> 8 & 0xFF)}; };
    std::string d;
    // This byte is the descriptor's own length, so the appends below must add up to 18 bytes in
    // exactly this order.
    d += char(18);
    d += char(1);
    d += le16(bcdUsb);
    d += char(number("bDeviceClass", 16, 0));
    d += char(number("bDeviceSubClass", 16, 0));
    d += char(number("bDeviceProtocol", 16, 0));
    d += char(number("bMaxPacketSize0", 10, 64));
    d += le16(number("idVendor", 16, 0));
    d += le16(number("idProduct", 16, 0));
    d += le16(number("bcdDevice", 16, 0));
    d += std::string{1, 2, 3};  // string indexes
    d += char(number("bNumConfigurations", 10, 1));
    return d;
}

}  // namespace testing
}  // namespace vorn
