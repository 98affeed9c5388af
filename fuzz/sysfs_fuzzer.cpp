// The scan through the real sysfs platform, over a folder tree the input
// lays out in a private temporary folder: device folders, attributes of
// any content, links of any shape (out of the root, in loops, through other
// links), FIFOs, names of any bytes. After every scan the tree must be
// sound through IUSBDevice, every log line one line without control
// characters, nothing the platform handed out left open, and every
// descriptor the reader opened inside the root, none of them a FIFO or
// another file that is no attribute opened for reading.
//
// Input: lines in the form of umockdev's device files, so that a recorded
// machine is a seed as it stands; backslash escapes (\n, \\, \xHH) work in
// every field.
//   P: /devices/...        the device folder the next lines are about
//   A: name=value          an attribute (the kernel's line end added)
//   H: name=hex            an attribute of the bytes given in hex
//   L: name=target         a link in the device folder
//   E: KEY=value           a line of the device's uevent; SUBSYSTEM=usb puts
//                          the device on the USB bus: its bus entry
//   R: name=bytes          a file of exactly these bytes
//   F: name                a FIFO
//   D: path                a folder anywhere below the root
//   X: path=target         a link anywhere below the root
//   O: by hand             resolve as on a kernel without openat2
// Other lines are ignored. VORN_FUZZ_SHOW_LOG=1 shows each scan's log. A link target starting with "@" is the root's
// own path followed by the rest, one starting with "!" a decoy machine
// outside the root. The tree can lead out of the root, but never out of
// the fuzzer's own folder: relative targets climb at most to it, and no
// other absolute target is made.
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "manager/usb_device_manager.h"
#include "log_collector.h"
#include "root_audit.h"
#include "scan/backends/sysfs_platform.h"
#include "scan/backends/sysfs_reader.h"
#include "tree_check.h"

namespace {

using namespace vorn;

constexpr std::size_t kMaxRecords = 512;

[[noreturn]] void Fault(const std::string& what) {
    std::fprintf(stderr, "sysfs_fuzzer: %s\n", what.c_str());
    std::abort();
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

void RemoveTree(const std::string& path) { ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

std::string Unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        if (next == 'n') {
            out += '\n';
        } else if (next == 'x' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += next;
        }
    }
    return out;
}

std::vector<std::string> Components(const std::string& path, bool* sound) {
    std::vector<std::string> parts;
    *sound = true;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(at, slash - at);
        if (part == "..") *sound = false;
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    return parts;
}

// The fuzzer's own folder: the root the platform reads, and beside it a
// machine that must never be read. Made once per process.
struct Place {
    std::string base;
    std::string root;
    std::string outside;

    Place() {
        const char* tmp = ::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-sysfs-fuzz-XXXXXX";
        if (!::mkdtemp(&pattern[0])) Fault("mkdtemp");
        base = pattern;
        root = base + "/root";
        outside = base + "/outside";
        const std::string decoy = outside + "/devices/pci0000:00/0000:00:14.0";
        for (const char* folder : {"/devices", "/devices/pci0000:00", "/devices/pci0000:00/0000:00:14.0",
                                   "/devices/pci0000:00/0000:00:14.0/usb1", "/bus", "/bus/usb",
                                   "/bus/usb/devices"}) {
            ::mkdir((outside + folder).c_str(), 0755);
        }
        for (const char* attribute : {"maxchild", "bDeviceClass", "devnum", "idVendor", "idProduct", "product"}) {
            const std::string path = decoy + "/usb1/" + attribute;
            if (FILE* file = std::fopen(path.c_str(), "w")) {
                std::fputs("7\n", file);
                std::fclose(file);
            }
        }
        // A link that cannot be made leaves a tree the run still reads.
        if (::symlink("../../../devices/pci0000:00/0000:00:14.0/usb1", (outside + "/bus/usb/devices/usb1").c_str()) != 0) {
        }
    }
    ~Place() { RemoveTree(base); }
};

Place& ThePlace() {
    static Place place;
    return place;
}

// Lays the input's tree out below the root, never through a link: every
// entry lies where its path says, which bounds where links can lead.
class Builder {
public:
    Builder(const Place& place, int root) : m_place(place), m_root(root) {}
    bool byHand = false;
    ~Builder() {
        for (const auto& folder : m_folders) ::close(folder.second);
    }
    Builder(const Builder&) = delete;
    Builder& operator=(const Builder&) = delete;

    void Line(const std::string& line) {
        if (line.size() < 3 || line[1] != ':' || line[2] != ' ') return;
        const char kind = line[0];
        const std::string rest = line.substr(3);
        const std::size_t eq = rest.find('=');
        const std::string key = Unescape(rest.substr(0, eq));
        const std::string value = eq == std::string::npos ? std::string() : Unescape(rest.substr(eq + 1));
        switch (kind) {
            case 'P':
                m_device = key;
                m_uevent.clear();
                MakeFolder(m_device);
                break;
            case 'A': File(Here(key), value + "\n"); break;
            case 'H': File(Here(key), Hex(rest.substr(eq == std::string::npos ? rest.size() : eq + 1))); break;
            case 'R': File(Here(key), value); break;
            case 'L': Link(Here(key), value); break;
            case 'X': Link(key, value); break;
            case 'D': MakeFolder(key); break;
            case 'F': Fifo(Here(key)); break;
            case 'O': byHand = byHand || rest == "by hand"; break;
            case 'E':
                // As umockdev does: the properties are the device's uevent.
                if (m_device.empty()) break;
                m_uevent += Unescape(rest) + "\n";
                File(Here("uevent"), m_uevent);
                if (rest == "SUBSYSTEM=usb") {
                    bool sound;
                    const std::vector<std::string> parts = Components(m_device, &sound);
                    if (!sound || parts.empty()) break;
                    std::string target = "../../..";
                    for (const std::string& part : parts) target += "/" + part;
                    Link("bus/usb/devices/" + parts.back(), target);
                }
                break;
            default: break;
        }
    }

private:
    std::string Here(const std::string& name) const { return m_device + "/" + name; }

    static std::string Hex(const std::string& text) {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
            if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
                !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
                break;
            }
            bytes += static_cast<char>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16));
        }
        return bytes;
    }

    // The folder that holds path's last part, made on the way; -1 when the
    // way is not sound (a "..", a link, a file).
    int Parent(const std::string& path, std::string* name, std::size_t* depth) {
        bool sound;
        std::vector<std::string> parts = Components(path, &sound);
        if (!sound || parts.empty()) return -1;
        *name = parts.back();
        parts.pop_back();
        *depth = parts.size();
        // Folders once made stay folders (nothing replaces one), so their
        // descriptors are kept for the rest of the build.
        int at = m_root;
        std::string made;
        for (const std::string& part : parts) {
            made += "/" + part;
            auto known = m_folders.find(made);
            if (known != m_folders.end()) {
                at = known->second;
                continue;
            }
            ::mkdirat(at, part.c_str(), 0755);
            const int next = ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) return -1;
            m_folders.emplace(made, next);
            at = next;
        }
        return ::dup(at);
    }

    void MakeFolder(const std::string& path) {
        std::string name;
        std::size_t depth;
        const int at = Parent(path, &name, &depth);
        if (at < 0) return;
        ::mkdirat(at, name.c_str(), 0755);
        ::close(at);
    }

    void File(const std::string& path, const std::string& content) {
        std::string name;
        std::size_t depth;
        const int at = Parent(path, &name, &depth);
        if (at < 0) return;
        const int fd = ::openat(at, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                                0644);
        ::close(at);
        if (fd < 0) return;
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            if (::write(fd, content.data(), content.size()) < 0) {
                // A full temporary folder: the tree is just smaller.
            }
        }
        ::close(fd);
    }

    void Fifo(const std::string& path) {
        std::string name;
        std::size_t depth;
        const int at = Parent(path, &name, &depth);
        if (at < 0) return;
        ::mkfifoat(at, name.c_str(), 0644);
        ::close(at);
    }

    void Link(const std::string& path, const std::string& target) {
        std::string name;
        std::size_t depth;
        const int at = Parent(path, &name, &depth);
        if (at < 0) return;
        std::string made;
        if (!target.empty() && (target[0] == '@' || target[0] == '!')) {
            bool sound;
            Components(target.substr(1), &sound);
            if (sound) made = (target[0] == '@' ? m_place.root : m_place.outside) + "/" + target.substr(1);
        } else if (!target.empty() && target[0] != '/') {
            // A run of ".." first, no deeper than up to the fuzzer's folder,
            // then none.
            std::size_t climbs = 0;
            bool sound = true, down = false;
            std::size_t pos = 0;
            while (pos <= target.size()) {
                std::size_t slash = target.find('/', pos);
                if (slash == std::string::npos) slash = target.size();
                const std::string part = target.substr(pos, slash - pos);
                if (part == "..") {
                    if (down) sound = false;
                    ++climbs;
                } else if (!part.empty() && part != ".") {
                    down = true;
                }
                pos = slash + 1;
            }
            if (sound && climbs <= depth + 1) made = target;
        }
        if (!made.empty()) {
            ::unlinkat(at, name.c_str(), 0);
            if (::symlinkat(made.c_str(), at, name.c_str()) != 0) {
            }
        }
        ::close(at);
    }

    const Place& m_place;
    int m_root;
    std::string m_device;
    std::string m_uevent;
    std::map<std::string, int> m_folders;
};

// A log line is one line, and shows nothing that could start another.
void CheckLine(const std::string& text) {
    if (text.empty() || text.back() != '\n') Fault("a log line does not end in a line end");
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) Fault("a control character in the log line: " + text);
        if (c == 0xC2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            Fault("a C1 control character in the log line: " + text);
        }
        if (c == 0xE2 && text.compare(i, 2, "\xE2\x80") == 0 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            Fault("a line separator in the log line: " + text);
        }
    }
}

void CheckTexts(IUSBDevice* node) {
    for (const std::string* text : {&node->GetName(), &node->GetDevicePath()}) {
        for (char c : *text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) Fault("a control character in a node's text");
        }
    }
    for (uint32_t i = 0; i < node->GetChildCount(); ++i) CheckTexts(node->GetChild(i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    Place& place = ThePlace();
    RemoveTree(place.root);
    if (::mkdir(place.root.c_str(), 0755) != 0) Fault("cannot make the root");
    bool byHand = false;
    {
        sysfs::Fd root(::open(place.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) Fault("cannot open the root");
        Builder builder(place, root.get());
        const std::string input(reinterpret_cast<const char*>(data), size);
        std::size_t at = 0, records = 0;
        while (at < input.size() && records++ < kMaxRecords) {
            std::size_t end = input.find('\n', at);
            if (end == std::string::npos) end = input.size();
            builder.Line(input.substr(at, end - at));
            at = end + 1;
        }
        byHand = builder.byHand;
    }
    sysfs::ResolveWithoutOpenat2(byHand);

    {
        LinuxSysfsPlatform platform(place.root);
        testing::RootAudit audit(place.root);
        LogCollector logger;
        CUSBDeviceManager manager(&platform);
        manager.Initialize(&logger);
        HubMap map;
        const int32_t result = manager.ScanDevices(&map);
        const std::string fault = testing::CheckScan(manager.RootDevice(), map, result);
        if (!fault.empty()) Fault(fault);
        if (manager.RootDevice()) CheckTexts(manager.RootDevice());
        static const bool show = ::getenv("VORN_FUZZ_SHOW_LOG") != nullptr;
        for (const LogEntry& line : logger.Entries()) {
            if (show) std::fputs(line.text.c_str(), stderr);
            CheckLine(line.text);
        }
        map.clear();
        manager.ReleaseDevices();
        if (platform.OpenLists() != 0 || platform.OpenHandles() != 0) Fault("a list or handle was left open");
        if (testing::RootAudit::CanTell() && !audit.Faults().empty()) Fault(audit.Faults().front());
    }
    sysfs::ResolveWithoutOpenat2(false);
    RemoveTree(place.root);
    return 0;
}
