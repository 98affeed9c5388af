#include "scan/backends/sysfs_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vorn {
namespace sysfs {

namespace {

// openat2's request, as the kernel's uapi header has it; glibc has no
// wrapper and older systems no header.
struct OpenHow {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
constexpr uint64_t kResolveNoXdev = 0x01;
constexpr uint64_t kResolveNoMagicLinks = 0x02;
constexpr uint64_t kResolveNoSymlinks = 0x04;
constexpr uint64_t kResolveBeneath = 0x08;

OpenAudit* g_audit = nullptr;
std::atomic<bool> g_forceByHand{false};
// Learnt from the first ENOSYS, so a kernel without openat2 is asked once.
std::atomic<bool> g_noOpenat2{false};

int Opened(int fd, int flags, Fd* out) {
    if (fd < 0) return errno;
    out->reset(fd);
    if (g_audit) g_audit->Opened(fd, flags);
    return 0;
}

int Openat2(int folder, const char* rel, int flags, Fd* out) {
#ifdef SYS_openat2
    OpenHow how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags));
    how.resolve = kResolveBeneath | kResolveNoSymlinks | kResolveNoMagicLinks | kResolveNoXdev;
    int fd;
    do {
        fd = static_cast<int>(::syscall(SYS_openat2, folder, rel, &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    return Opened(fd, flags, out);
#else
    (void)folder, (void)rel, (void)flags, (void)out;
    return ENOSYS;
#endif
}

// One component at a time, none of them a link and all on the folder's
// device: what RESOLVE_BENEATH with RESOLVE_NO_SYMLINKS and RESOLVE_NO_XDEV
// does, for kernels before 5.6.
int OpenByHand(int folder, const std::vector<std::string>& parts, int flags, Fd* out) {
    struct stat start;
    if (::fstat(folder, &start) != 0) return errno;
    Fd step;
    int at = folder;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        Fd next;
        if (int error = Opened(::openat(at, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), O_PATH, &next)) {
            return error;
        }
        struct stat st;
        if (::fstat(next.get(), &st) != 0) return errno;
        if (S_ISLNK(st.st_mode)) return ELOOP;
        if (st.st_dev != start.st_dev) return EXDEV;
        if ((!last || (flags & O_DIRECTORY)) && !S_ISDIR(st.st_mode)) return ENOTDIR;
        if (last) {
            if ((flags & ~(O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW)) == O_PATH) {
                out->reset(next.release());
                return 0;
            }
            return Opened(::openat(at, parts[i].c_str(), flags | O_NOFOLLOW | O_CLOEXEC), flags, out);
        }
        step.reset(next.release());
        at = step.get();
    }
    // The folder itself.
    return Opened(::openat(folder, ".", flags | O_CLOEXEC), flags, out);
}

}  // namespace

void SetOpenAudit(OpenAudit* audit) { g_audit = audit; }

void ResolveWithoutOpenat2(bool without) { g_forceByHand = without; }

int OpenRoot(const std::string& path, Fd* out) {
    return Opened(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), O_PATH | O_DIRECTORY, out);
}

namespace {

// A path already in the form the kernel is given: names joined by single
// slashes, none of them empty, "." or "..". Nearly every path the platform
// resolves is one, and goes to the kernel as it is.
bool IsPlainRelative(const std::string& rel) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rel.size(); ++i) {
        if (i < rel.size() && rel[i] != '/') continue;
        const std::size_t length = i - start;
        if (length == 0 || (length <= 2 && rel[start] == '.' && (length == 1 || rel[start + 1] == '.'))) return false;
        start = i + 1;
    }
    return true;
}

}  // namespace

int OpenBeneath(int folder, const std::string& rel, int flags, Fd* out) {
    if (!rel.empty() && rel[0] == '/') return EXDEV;
    bool asked = false;  // the kernel, with the path as it is
    if (!g_forceByHand && !g_noOpenat2 && IsPlainRelative(rel)) {
        const int error = Openat2(folder, rel.c_str(), flags | O_CLOEXEC, out);
        if (error != ENOSYS && error != EPERM) return error;
        if (error == ENOSYS) g_noOpenat2 = true;
        asked = true;
    }
    std::vector<std::string> parts;
    for (const std::string& part : SplitPath(rel)) {
        if (part == "..") return EXDEV;
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    flags |= O_CLOEXEC;
    if (!g_forceByHand && !g_noOpenat2 && !asked) {
        std::string joined;
        for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
        const int error = Openat2(folder, joined.empty() ? "." : joined.c_str(), flags, out);
        if (error != ENOSYS && error != EPERM) return error;
        // EPERM: a sandbox that forbids the call; the hand-made way says
        // whether the open itself is forbidden.
        if (error == ENOSYS) g_noOpenat2 = true;
    }
    return OpenByHand(folder, parts, flags, out);
}

namespace {

// The looks below go to the kernel directly, as openat2 does: a library
// interposed in front of libc's stat and readlink (umockdev's, which every
// emulated machine of the tests runs under) would add four calls to every
// one of them, and a name relative to a folder descriptor needs no
// redirection. Where the kernel lacks statx (before 4.11) or a sandbox
// forbids it, libc's own call does it.
int LookAt(int folder, const char* name, struct stat* st) {
#if defined(SYS_statx) && defined(STATX_TYPE)
    static std::atomic<bool> noStatx{false};
    if (!noStatx) {
        struct statx seen;
        long result;
        do {
            result = ::syscall(SYS_statx, folder, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                               STATX_TYPE | STATX_MODE | STATX_INO | STATX_UID, &seen);
        } while (result < 0 && errno == EINTR);
        if (result == 0) {
            std::memset(st, 0, sizeof *st);
            st->st_mode = seen.stx_mode;
            st->st_ino = seen.stx_ino;
            st->st_uid = seen.stx_uid;
            st->st_dev = makedev(seen.stx_dev_major, seen.stx_dev_minor);
            return 0;
        }
        if (errno != ENOSYS && errno != EPERM) return errno;
        noStatx = true;
    }
#endif
    return ::fstatat(folder, name, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// An attribute is read straight from the kernel too: its descriptor was
// opened below a folder descriptor, which such a library leaves alone, so
// its read wrapper (under umockdev two signal-mask calls around every
// read) has nothing to do for it.
ssize_t ReadAt(int fd, void* bytes, std::size_t size) {
#ifdef SYS_read
    return ::syscall(SYS_read, fd, bytes, size);
#else
    return ::read(fd, bytes, size);
#endif
}

ssize_t LinkAt(int folder, const char* name, char* buffer, std::size_t size) {
#ifdef SYS_readlinkat
    return ::syscall(SYS_readlinkat, folder, name, buffer, size);
#else
    return ::readlinkat(folder, name, buffer, size);
#endif
}

// The folder that holds rel's last name, beneath folder: *parent is folder
// itself for a name in it (nothing opened), else the folder opened into fd.
int ParentBeneath(int folder, const std::string& rel, Fd* fd, int* parent) {
    *parent = folder;
    const std::string dir = DirName(rel);
    if (dir.empty() && !rel.empty()) return 0;
    if (int error = OpenBeneath(folder, dir, O_PATH | O_DIRECTORY, fd)) return error;
    *parent = fd->get();
    return 0;
}

}  // namespace

int StatBeneath(int folder, const std::string& rel, struct stat* st) {
    const std::string base = BaseName(rel);
    if (base == "..") return EXDEV;
    Fd fd;
    if (int error = ParentBeneath(folder, rel, &fd, &folder)) return error;
    if (base.empty() || base == ".") return ::fstat(folder, st) == 0 ? 0 : errno;
    return LookAt(folder, base.c_str(), st);
}

int ReadLinkBeneath(int folder, const std::string& rel, std::string* target) {
    const std::string base = BaseName(rel);
    if (base == "..") return EXDEV;
    Fd fd;
    if (int error = ParentBeneath(folder, rel, &fd, &folder)) return error;
    char buffer[4096];
    const ssize_t n = LinkAt(folder, base.c_str(), buffer, sizeof buffer);
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) >= sizeof buffer) return ENAMETOOLONG;
    target->assign(buffer, static_cast<std::size_t>(n));
    return 0;
}

namespace {

// getdents64's records in buffer (n bytes), each name with its length and
// DT_* type handed to each; false for a record that does not fit.
template <typename Each>
bool EachEntry(const char* buffer, long n, Each each) {
    struct Dirent {
        uint64_t ino;
        int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
    };
    constexpr std::size_t kNameAt = offsetof(Dirent, name);
    for (long at = 0; at < n;) {
        const Dirent* entry = reinterpret_cast<const Dirent*>(buffer + at);
        if (entry->reclen <= kNameAt || at + entry->reclen > n) return false;
        each(entry->name, ::strnlen(entry->name, entry->reclen - kNameAt), entry->type);
        at += entry->reclen;
    }
    return true;
}

}  // namespace

int ListFolder(int folder, const std::string& rel, std::vector<std::string>* names) {
    Fd fd;
    if (int error = OpenBeneath(folder, rel, O_RDONLY | O_DIRECTORY, &fd)) return error;
    // Listed straight from the kernel: opendir's look at the descriptor and
    // its two fcntl calls would add three calls to every snapshot.
    alignas(8) char buffer[32768];
    for (;;) {
        long n;
        do {
            n = ::syscall(SYS_getdents64, fd.get(), buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return errno;
        if (n == 0) return 0;
        const bool whole = EachEntry(buffer, n, [names](const char* name, std::size_t length, unsigned char) {
            if (!(length == 1 && name[0] == '.') && !(length == 2 && name[0] == '.' && name[1] == '.')) {
                names->emplace_back(name, length);
            }
        });
        if (!whole) return EIO;
    }
}

bool OnSysfs(int folder) {
    constexpr long kSysfsMagic = 0x62656572;
    struct statfs fs;
    return ::fstatfs(folder, &fs) == 0 && static_cast<long>(fs.f_type) == kSysfsMagic;
}

namespace {

// Root's or this user's, and writable by nobody else.
bool Steady(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

OpenWay WayFor(int folder, bool onSysfs) {
    if (onSysfs) return OpenWay::Sysfs;
    struct stat st;
    if (::fstat(folder, &st) != 0) return OpenWay::Careful;
    return WayFor(st, false);
}

OpenWay WayFor(const struct stat& folder, bool onSysfs) {
    if (onSysfs) return OpenWay::Sysfs;
    return Steady(folder) ? OpenWay::Steady : OpenWay::Careful;
}

namespace {

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// The plain file name below folder, opened for reading without links and
// without waiting, so that whatever takes a name's place costs no wait; *seen
// is what was looked at (st_mode 0 where nothing was: on sysfs).
//  - Careful: the name opened as a path only; that very file looked at and,
//    only when plain, opened for reading through its descriptor's entry in
//    /proc/self/fd. Without /proc nothing is read.
//  - Steady: opened at once and kept only when fstat of the descriptor says
//    it is a plain file; whoever could put anything else there is root or
//    this user already.
//  - Sysfs: opened at once; sysfs has no device nodes, FIFOs or sockets.
int OpenPlainFile(int folder, const char* name, OpenWay way, Fd* fd, struct stat* seen) {
    std::memset(seen, 0, sizeof *seen);
    // A name in a folder below folder: that folder says who may change the
    // name. Below a Steady folder it is looked at (only root and this user
    // can swap it); below any other it is held, and read beneath.
    Fd parent;
    std::string base;
    const bool below = std::strchr(name, '/') != nullptr;
    if (below && way == OpenWay::Steady) {
        struct stat st;
        if (int error = StatBeneath(folder, DirName(name), &st)) return error;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        if (!Steady(st)) way = OpenWay::Careful;
    }
    if (below && way == OpenWay::Careful) {
        if (int error = OpenBeneath(folder, DirName(name), O_PATH | O_DIRECTORY, &parent)) return error;
        folder = parent.get();
        base = BaseName(name);
        name = base.c_str();
        way = WayFor(folder, false);
    }
    switch (way) {
        case OpenWay::Sysfs: return OpenBeneath(folder, name, kReadFlags, fd);
        case OpenWay::Steady:
            // No link is followed on the way, and a FIFO opened without
            // waiting is never read. A link fails its open (ELOOP), a socket
            // (ENXIO) and a device without a driver (ENXIO, ENODEV) theirs:
            // all of them are no file.
            if (int error = OpenBeneath(folder, name, kReadFlags | O_NOFOLLOW, fd)) {
                return error == ELOOP || error == ENXIO || error == ENODEV ? EINVAL : error;
            }
            if (::fstat(fd->get(), seen) != 0) return errno;
            if (S_ISREG(seen->st_mode)) return 0;
            fd->reset(-1);
            return EINVAL;
        case OpenWay::Careful: break;
    }
    Fd path;
    if (int error = OpenBeneath(folder, name, O_PATH, &path)) return error;
    if (::fstat(path.get(), seen) != 0) return errno;
    if (!S_ISREG(seen->st_mode)) return EINVAL;
    const std::string self = "/proc/self/fd/" + std::to_string(path.get());
    return Opened(::open(self.c_str(), kReadFlags | O_CLOEXEC), kReadFlags, fd);
}

bool StillTheOneSeen(int fd, const struct stat& seen) {
    struct stat now;
    return ::fstat(fd, &now) == 0 && now.st_dev == seen.st_dev && now.st_ino == seen.st_ino &&
           S_ISREG(now.st_mode);
}

// One read: sysfs fills the whole attribute in at the first one, and a
// regular file reads short only at its end. A failed or empty read of a
// file that is no longer the plain file seen, or is no plain file where
// nothing was looked at (on sysfs), is EINVAL, as
// a look before the open would have said.
int ReadOnce(int fd, const struct stat& seen, void* bytes, std::size_t size, std::size_t* got) {
    ssize_t n;
    do {
        n = ReadAt(fd, bytes, size);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        const int error = n < 0 ? errno : 0;
        struct stat now;
        if (seen.st_mode == 0) {
            if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) return EINVAL;
        } else if (!StillTheOneSeen(fd, seen)) {
            return EINVAL;
        }
        if (error != 0) return error;
    }
    *got = static_cast<std::size_t>(n);
    return 0;
}

}  // namespace

void ClosingBatch::Add(int fd) {
    if (m_count == kMost) Close();
    m_fds[m_count++] = fd;
}

void ClosingBatch::Close() {
    // close_range is Linux 5.9's; a kernel or sandbox without it is asked once.
    static std::atomic<bool> noCloseRange{false};
    std::sort(m_fds, m_fds + m_count);
    for (std::size_t first = 0, last; first < m_count; first = last + 1) {
        last = first;
        while (last + 1 < m_count && m_fds[last + 1] == m_fds[last] + 1) ++last;
#if defined(SYS_close_range)
        if (last > first && !noCloseRange.load(std::memory_order_relaxed)) {
            if (::syscall(SYS_close_range, static_cast<unsigned>(m_fds[first]), static_cast<unsigned>(m_fds[last]),
                          0u) == 0) {
                continue;
            }
            noCloseRange.store(true, std::memory_order_relaxed);
        }
#endif
        for (std::size_t i = first; i <= last; ++i) ::close(m_fds[i]);
    }
    m_count = 0;
}

namespace {

// The descriptor of a read, closed now or handed to the batch.
void Done(Fd* fd, ClosingBatch* later) {
    if (later && fd->get() >= 0) later->Add(fd->release());
}

}  // namespace

int ReadAttribute(int folder, const char* name, std::string* text, OpenWay way, ClosingBatch* later) {
    Fd fd;
    struct stat seen;
    if (int error = OpenPlainFile(folder, name, way, &fd, &seen)) return error;
    // A buffer the read fills is longer than any attribute read here.
    char chunk[kMaxAttributeBytes + 1];
    std::size_t have = 0;
    const int error = ReadOnce(fd.get(), seen, chunk, sizeof chunk, &have);
    Done(&fd, later);
    if (error) return error;
    if (have > kMaxAttributeBytes) return EOVERFLOW;
    if (have > 0 && chunk[have - 1] == '\n') --have;
    text->assign(chunk, have);
    return 0;
}

int ReadBytes(int folder, const char* name, unsigned char* bytes, std::size_t size, std::size_t* got, OpenWay way,
              ClosingBatch* later) {
    *got = 0;
    Fd fd;
    struct stat seen;
    if (int error = OpenPlainFile(folder, name, way, &fd, &seen)) return error;
    const int error = ReadOnce(fd.get(), seen, bytes, size, got);
    Done(&fd, later);
    return error;
}

bool ParseNumber(const std::string& text, int base, uint32_t max, uint32_t* value) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\n')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n')) --end;
    if (begin == end) return false;
    uint64_t v = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        if (digit >= base) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (v > max) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

int ReadNumber(int folder, const char* name, int base, uint32_t max, uint32_t* value, bool emptyIsZero,
               OpenWay way, ClosingBatch* later) {
    std::string text;
    int error = ReadAttribute(folder, name, &text, way, later);
    if (error != 0) return error;
    if (emptyIsZero && text.find_first_not_of(" \t\n") == std::string::npos) {
        *value = 0;
        return 0;
    }
    return ParseNumber(text, base, max, value) ? 0 : EINVAL;
}

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return parts;
}

bool JoinRelative(const std::string& base, const std::string& target, std::string* out) {
    // Folded in one string: a part is appended after a "/", and ".." cuts
    // the last part off again. Every bus entry of a scan comes through here.
    std::string joined;
    joined.reserve(base.size() + target.size() + 1);
    auto parts = [&](const std::string& path, bool fold) {
        std::size_t at = 0;
        while (at <= path.size()) {
            std::size_t slash = path.find('/', at);
            if (slash == std::string::npos) slash = path.size();
            const std::size_t length = slash - at;
            const char* part = path.data() + at;
            at = slash + 1;
            if (length == 0 || (fold && length == 1 && part[0] == '.')) continue;
            if (fold && length == 2 && part[0] == '.' && part[1] == '.') {
                if (joined.empty()) return false;
                const std::size_t last = joined.rfind('/');
                joined.resize(last == std::string::npos ? 0 : last);
                continue;
            }
            if (!joined.empty()) joined += '/';
            joined.append(part, length);
        }
        return true;
    };
    if (!parts(base, false) || !parts(target, true)) return false;
    *out = joined;
    return !joined.empty();
}

std::string DirName(const std::string& rel) {
    std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

std::string BaseName(const std::string& rel) {
    std::size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

}  // namespace sysfs
}  // namespace vorn
