// The bench's floor: the fewest reads that give what a USB tree shows, from
// /sys as it is, nothing checked that the kernel's own layout promises. One
// getdents64 listing of the bus; per device one O_PATH open of its folder
// (through its bus entry) and reads of `descriptors`, `speed`, the strings
// the descriptor's indices name (`manufacturer`, `product`, `serial`) and,
// for a hub, `maxchild`; each empty port's `state` in the hub's interface.
// It prints one line per device, in listing order, in one write. Built
// statically (bench/CMakeLists.txt), so its start is the least a process
// costs. No other use: it trusts the tree.
//
// With --rules=LEVEL it also pays, level by level, for what the sysfs
// platform's rules ask of a scan on a folder that is not sysfs (the bench's
// station; docs/linux-sysfs.md, "The root rule"), still without a scan's
// other work, so that each rule's price can be told from the rest:
//   1  `devnum` read as well (the address, the driver key, the device node)
//   2  every open through openat2 beneath the folder it starts from, no
//      link followed, no mount crossed; a device's folder reached by its
//      bus entry's link read and folded, and opened as a folder
//   3  the steady way: fstat of every attribute opened, read only if it is
//      a plain file, and of every device folder (its identity and owner)
//   4  the looks: a port's folder looked at before its state is read, and
//      each device looked at again when the lookup by driver key reaches it
//
//   floor_reader [--rules=LEVEL] [SYSFS_ROOT]     (default /sys)
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Entry {
    char name[64];
};

int ByName(const void* a, const void* b) {
    return std::strcmp(static_cast<const Entry*>(a)->name, static_cast<const Entry*>(b)->name);
}

int g_rules = 0;

int Open(int folder, const char* name, int flags) {
    if (g_rules < 2) return ::openat(folder, name, flags | O_CLOEXEC);
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(::syscall(SYS_openat2, folder, name, &how, sizeof how));
}

// One open, one read, one close; the bytes read (line end dropped for
// text), or -1.
long ReadAt(int folder, const char* name, char* out, long size, bool text) {
    const int fd = Open(folder, name, g_rules < 2 ? O_RDONLY : O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat st;
    if (g_rules >= 3 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    long n = ::read(fd, out, static_cast<std::size_t>(size - 1));
    ::close(fd);
    if (n < 0) return -1;
    if (text && n > 0 && out[n - 1] == '\n') --n;
    out[n] = 0;
    return n;
}

char g_out[1 << 22];
long g_used = 0;

void Put(const char* format, const char* a, const char* b, const char* c) {
    if (g_used > static_cast<long>(sizeof g_out) - 1024) return;
    g_used += std::snprintf(g_out + g_used, sizeof g_out - static_cast<std::size_t>(g_used), format, a, b, c);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strncmp(argv[1], "--rules=", 8) == 0) {
        g_rules = std::atoi(argv[1] + 8);
        --argc, ++argv;
    }
    const char* rootPath = argc > 1 ? argv[1] : "/sys";
    const int top = ::open(rootPath, O_PATH | O_DIRECTORY | O_CLOEXEC);
    char path[4096];
    std::snprintf(path, sizeof path, "%s/bus/usb/devices", rootPath);
    const int bus = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (bus < 0) {
        std::perror(path);
        return 1;
    }
    static Entry entries[8192];
    long count = 0;
    static char buffer[1 << 20];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, bus, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const unsigned short reclen = *reinterpret_cast<unsigned short*>(buffer + at + 16);
            const char* name = buffer + at + 19;
            at += reclen;
            // Devices and root hubs; interfaces have a ':'.
            if (name[0] == '.' || std::strchr(name, ':') || std::strlen(name) >= sizeof entries[0].name) continue;
            if (count < static_cast<long>(sizeof entries / sizeof entries[0])) std::strcpy(entries[count++].name, name);
        }
    }
    std::qsort(entries, static_cast<std::size_t>(count), sizeof entries[0], ByName);
    static const char* const kTexts[3] = {"manufacturer", "product", "serial"};
    for (long i = 0; i < count; ++i) {
        const char* name = entries[i].name;
        int folder = -1;
        if (g_rules < 2) {
            folder = ::openat(bus, name, O_PATH | O_DIRECTORY | O_CLOEXEC);
        } else {
            // The link read and folded onto bus/usb/devices: "../../../x" is x.
            char link[4096];
            const long n = ::readlinkat(bus, name, link, sizeof link - 1);
            if (n < 9 || std::strncmp(link, "../../../", 9) != 0) continue;
            link[n] = 0;
            folder = Open(top, link + 9, O_RDONLY | O_DIRECTORY);
            struct stat st;
            if (folder >= 0 && g_rules >= 3 && ::fstat(folder, &st) != 0) continue;
        }
        if (folder < 0) continue;
        unsigned char d[64];
        char speed[32], texts[3][256], number[32];
        if (ReadAt(folder, "descriptors", reinterpret_cast<char*>(d), sizeof d, false) < 18) d[4] = 0, d[14] = d[15] = d[16] = 0;
        if (ReadAt(folder, "speed", speed, sizeof speed, true) < 0) speed[0] = 0;
        if (g_rules >= 1 && ReadAt(folder, "devnum", number, sizeof number, true) < 0) number[0] = 0;
        // The lookup reaches the device and looks again: at its folder by
        // name (the cost of a look by name in a folder held).
        struct statx look;
        if (g_rules >= 4) ::statx(bus, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &look);
        for (int t = 0; t < 3; ++t) {
            texts[t][0] = 0;
            if (d[14 + t] != 0 && ReadAt(folder, kTexts[t], texts[t], sizeof texts[t], true) < 0) texts[t][0] = 0;
        }
        Put("%s %s %s", name, speed, texts[1]);
        Put(" %s %s%s", texts[0], texts[2], "\n");
        if (d[4] == 9 && ReadAt(folder, "maxchild", number, sizeof number, true) > 0) {
            const int ports = std::atoi(number);
            const bool root = std::strncmp(name, "usb", 3) == 0;
            char interface[96], child[256], state[128];
            if (root) std::snprintf(interface, sizeof interface, "%s-0:1.0", name + 3);
            else std::snprintf(interface, sizeof interface, "%s:1.0", name);
            for (int p = 1; p <= ports; ++p) {
                Entry key;
                if (root) std::snprintf(key.name, sizeof key.name, "%s-%d", name + 3, p);
                else std::snprintf(key.name, sizeof key.name, "%s.%d", name, p);
                if (std::bsearch(&key, entries, static_cast<std::size_t>(count), sizeof entries[0], ByName)) continue;
                if (g_rules >= 4) {
                    std::snprintf(child, sizeof child, "%s/%s-port%d", interface, name, p);
                    ::statx(folder, child, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_UID, &look);
                }
                std::snprintf(child, sizeof child, "%s/%s-port%d/state", interface, name, p);
                if (ReadAt(folder, child, state, sizeof state, true) >= 0) Put("  %s %s%s", key.name, state, "\n");
            }
        }
        ::close(folder);
    }
    ::close(bus);
    if (top >= 0) ::close(top);
    return ::write(1, g_out, static_cast<std::size_t>(g_used)) == g_used ? 0 : 1;
}
