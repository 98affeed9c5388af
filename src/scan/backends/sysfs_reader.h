// Bounded reads of a sysfs tree: owners for descriptors and folder
// listings, attribute and number reads, and the folding of relative links.
// Every attribute is untrusted; the reads say how they failed with an errno.
#ifndef VORN_SCAN_BACKENDS_SYSFS_READER_H
#define VORN_SCAN_BACKENDS_SYSFS_READER_H

#include <dirent.h>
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

class Dir {
public:
    explicit Dir(DIR* dir) : m_dir(dir) {}
    ~Dir() {
        if (m_dir) ::closedir(m_dir);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    DIR* get() const { return m_dir; }

private:
    DIR* m_dir;
};

// The attribute's text without the line end sysfs gives it, or the errno
// of the failure: EISDIR for a folder, EOVERFLOW for one longer than any
// attribute read here.
int ReadAttribute(int folder, const char* name, std::string* text);

// The first bytes of a binary attribute (at most size; *got of them), or
// the errno of the failure.
int ReadBytes(int folder, const char* name, unsigned char* bytes, std::size_t size, std::size_t* got);

// A whole number in the base given; blanks around it are allowed (sysfs
// pads some values), nothing else is.
bool ParseNumber(const std::string& text, int base, uint32_t max, uint32_t* value);

// errno of the read, EINVAL for a value that is no number or out of range.
int ReadNumber(int folder, const char* name, int base, uint32_t max, uint32_t* value, bool emptyIsZero = false);

std::vector<std::string> SplitPath(const std::string& path);

// Folds a link's target onto the folder that holds the link, without asking
// the file system; false when the result would leave the root.
bool JoinRelative(const std::string& base, const std::string& target, std::string* out);

std::string DirName(const std::string& rel);
std::string BaseName(const std::string& rel);

}  // namespace sysfs
}  // namespace vorn

#endif  // VORN_SCAN_BACKENDS_SYSFS_READER_H
