// Bounded reads of a sysfs tree: owners for descriptors, folder listings
// and batches of descriptors to close, attribute and number reads, and the
// folding of relative links.
// Every attribute is untrusted; the reads say how they failed with an errno.
//
// The root rule: every path is resolved beneath a folder descriptor (the
// root's, or a folder opened beneath it), by the kernel (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV) or, where the
// kernel lacks openat2, one component at a time with O_NOFOLLOW and the
// same device throughout. No link is followed on the way, no ".." is taken
// and no mount inside the root is entered, so nothing outside the root's
// own file system can be reached; the only links the platform follows are
// the bus entries', folded by JoinRelative and kept inside the root.
//
// A device node, FIFO or socket is never read, and never opened for
// reading where anyone but root and this user could have put it, even one
// swapped in for an attribute while it is read (OpenWay says how).
#ifndef VORN_SCAN_BACKENDS_SYSFS_READER_H
#define VORN_SCAN_BACKENDS_SYSFS_READER_H

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {
namespace sysfs {

// No attribute the platform reads is longer; a longer one is not what it
// claims to be.
constexpr std::size_t kMaxAttributeBytes = 4096;
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    void reset(int fd) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Descriptors closed together, when the batch is closed or destroyed: a
// device's visit reads seven or eight attributes one after the other, and
// the descriptors they got, all still held, are most often one run of
// numbers, which one close_range closes for a call each. A run is closed
// so only when every number in it is one the batch holds, so no descriptor
// of another thread's is ever touched; elsewhere, and on a kernel without
// close_range, each one is closed by itself.
class ClosingBatch {
public:
    ClosingBatch() = default;
    ~ClosingBatch() { Close(); }
    ClosingBatch(const ClosingBatch&) = delete;
    ClosingBatch& operator=(const ClosingBatch&) = delete;
    // Takes fd (not -1) over; a full batch is closed first.
    void Add(int fd);
    void Close();
    std::size_t size() const { return m_count; }

private:
    static constexpr std::size_t kMost = 16;
    int m_fds[kMost];
    std::size_t m_count = 0;
};

// The root folder itself, as an O_PATH descriptor; the root is the one path
// taken as given (links in it followed).
int OpenRoot(const std::string& path, Fd* out);

// rel below folder, with open(2)'s flags; rel has no "..", and no
// component of it, the last included, may be a link (ELOOP). EXDEV for a
// path that would leave folder.
int OpenBeneath(int folder, const std::string& rel, int flags, Fd* out);

// What rel below folder is, without following it (lstat beneath folder).
int StatBeneath(int folder, const std::string& rel, struct stat* st);

// The target of the link rel below folder; EINVAL when it is no link.
int ReadLinkBeneath(int folder, const std::string& rel, std::string* target);

// The names in the folder rel below folder (rel may be empty: folder
// itself), without "." and "..".
int ListFolder(int folder, const std::string& rel, std::vector<std::string>* names);

// How an attribute's file is opened, by what its folder can hold.
enum class OpenWay {
    // Careful, anywhere: opened as a path only (O_PATH), looked at through
    // that descriptor, and opened for reading (through /proc/self/fd, the
    // very file looked at) only when it is a plain file. No name can be
    // swapped between the look and the open.
    Careful,
    // A folder only root and this process's user may change (theirs, and
    // writable by nobody else): whoever could put a node in it is root or
    // this user already, so a file is opened at once (no link followed,
    // without waiting) and read only when fstat of its descriptor says it
    // is a plain file.
    Steady,
    // On sysfs (the root is, and no open leaves its file system): nothing
    // but plain files, folders and links can be there, so a file is opened
    // at once; a folder fails its read, a link its open.
    Sysfs,
};

// Whether the folder lies on sysfs.
bool OnSysfs(int folder);
// The way for attributes in folder: Sysfs when onSysfs, else Steady or
// Careful by the folder's owner and mode.
OpenWay WayFor(int folder, bool onSysfs);
// The same from what fstat said of the folder's descriptor, where the
// caller has looked already.
OpenWay WayFor(const struct stat& folder, bool onSysfs);

// The attribute's text without the line end sysfs gives it, or the errno
// of the failure: EINVAL for something that is not an attribute file,
// EOVERFLOW for one longer than any attribute read here.
// name may be a path below folder; it is resolved as OpenBeneath does, and
// the folder it lies in decides the way too (but on sysfs): looked at below
// a Steady folder, held and read beneath below any other.
// One read: sysfs hands out an attribute whole.
// later (may be null): takes the attribute's descriptor instead of closing
// it at once.
int ReadAttribute(int folder, const char* name, std::string* text, OpenWay way = OpenWay::Careful,
                  ClosingBatch* later = nullptr);

// The first bytes of a binary attribute (at most size; *got of them), or
// the errno of the failure; opened as ReadAttribute opens its file.
int ReadBytes(int folder, const char* name, unsigned char* bytes, std::size_t size, std::size_t* got,
              OpenWay way = OpenWay::Careful, ClosingBatch* later = nullptr);

// A whole number in the base given; blanks around it are allowed (sysfs
// pads some values), nothing else is.
bool ParseNumber(const std::string& text, int base, uint32_t max, uint32_t* value);

// errno of the read, EINVAL for a value that is no number or out of range.
int ReadNumber(int folder, const char* name, int base, uint32_t max, uint32_t* value, bool emptyIsZero = false,
               OpenWay way = OpenWay::Careful, ClosingBatch* later = nullptr);

std::vector<std::string> SplitPath(const std::string& path);

// Folds a link's target onto the folder that holds the link, without asking
// the file system; false when the result would leave the root.
bool JoinRelative(const std::string& base, const std::string& target, std::string* out);

std::string DirName(const std::string& rel);
std::string BaseName(const std::string& rel);

// Hooks for tests. The audit sees every descriptor the reader opens, with
// the flags it was opened with, before it is used; a test checks that each
// one lies inside the root and that only plain files and folders are
// opened for reading. Without openat2 the reader resolves by hand; a test
// can make it do so on a kernel that has openat2, to cover both ways.
class OpenAudit {
public:
    virtual void Opened(int fd, int flags) = 0;

protected:
    ~OpenAudit() = default;
};
void SetOpenAudit(OpenAudit* audit);
void ResolveWithoutOpenat2(bool without);

}  // namespace sysfs
}  // namespace vorn

#endif  // VORN_SCAN_BACKENDS_SYSFS_READER_H
