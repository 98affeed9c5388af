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
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            const std::string part = path.substr(0, at);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + part);
        }
    }
}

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
    if (!::mkdtemp(&pattern[0])) throw std::runtime_error("mkdtemp");
    m_root = pattern;
}

FakeSysfs::~FakeSysfs() { ::nftw(m_root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

void FakeSysfs::Folder(const std::string& rel, const std::map<std::string, std::string>& attributes) {
    MakeFolders(m_root + "/" + rel);
    for (const auto& attribute : attributes) Write(rel + "/" + attribute.first, attribute.second + "\n");
}

void FakeSysfs::Write(const std::string& rel, const std::string& content) {
    const std::string path = m_root + "/" + rel;
    MakeFolders(path.substr(0, path.rfind('/')));
    ::unlink(path.c_str());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

void FakeSysfs::Link(const std::string& rel, const std::string& target) {
    const std::string path = m_root + "/" + rel;
    MakeFolders(path.substr(0, path.rfind('/')));
    ::unlink(path.c_str());
    if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
}

void FakeSysfs::Remove(const std::string& rel) {
    ::nftw((m_root + "/" + rel).c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void FakeSysfs::UsbDevice(const std::string& parentRel, const std::string& name,
                          const std::map<std::string, std::string>& attributes) {
    const std::string rel = parentRel + "/" + name;
    Folder(rel, attributes);
    // bus/usb/devices/NAME -> ../../../devices/...
    Link("bus/usb/devices/" + name, Up("bus/usb/devices") + rel);
}

}  // namespace testing
}  // namespace vorn
