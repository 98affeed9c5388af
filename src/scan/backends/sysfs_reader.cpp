#include "scan/backends/sysfs_reader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace vorn {
namespace sysfs {

int ReadAttribute(int folder, const char* name, std::string* text) {
    // No links and no waiting: an attribute is a plain file.
    Fd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return errno;
    // sysfs hands out an attribute in one read; a buffer the read fills is
    // longer than any attribute read here. A folder fails the read itself
    // (EISDIR), so it needs no look at the file's type first.
    char chunk[kMaxAttributeBytes + 1];
    ssize_t n;
    do {
        n = ::read(fd.get(), chunk, sizeof chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    std::size_t have = static_cast<std::size_t>(n);
    if (have > kMaxAttributeBytes) return EOVERFLOW;
    if (have > 0 && chunk[have - 1] == '\n') --have;
    text->assign(chunk, have);
    return 0;
}

int ReadBytes(int folder, const char* name, unsigned char* bytes, std::size_t size, std::size_t* got) {
    *got = 0;
    Fd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return errno;
    ssize_t n;
    do {
        n = ::read(fd.get(), bytes, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    *got = static_cast<std::size_t>(n);
    return 0;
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

int ReadNumber(int folder, const char* name, int base, uint32_t max, uint32_t* value, bool emptyIsZero) {
    std::string text;
    int error = ReadAttribute(folder, name, &text);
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
    std::vector<std::string> parts;
    for (const std::string& part : SplitPath(base)) {
        if (!part.empty()) parts.push_back(part);
    }
    for (const std::string& part : SplitPath(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else {
            parts.push_back(part);
        }
    }
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : "/") + part;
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
