/*
 * Checks where each descriptor reported by the sysfs reader landed, using the link that /proc
 * keeps for it. Construction registers the audit and destruction sets the hook to null, so two
 * audits must not overlap. Opened gathers faults and counts, which the owner reads afterwards.
 */
#include "root_audit.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorn {
namespace testing {
namespace {

std::string RealPath(const std::string& path) {
    char resolved[PATH_MAX];
    // The /proc links hold resolved paths, so the root must be resolved too before comparing.
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

}  // namespace

RootAudit::RootAudit(const std::string& root) : m_root(RealPath(root)) { sysfs::SetOpenAudit(this); }

RootAudit::~RootAudit() { sysfs::SetOpenAudit(nullptr); }

bool RootAudit::CanTell() { return ::access("/proc/self/fd", F_OK) == 0; }

void RootAudit::Opened(int fd, int flags) {
    ++m_opens;
    char target[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // readlink adds no terminator, hence the length; a failed read becomes "(unknown)", which is
    // then faulted as outside.
    const std::string path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "(unknown)";
    // The added slash keeps root /tmp/a from accepting /tmp/ab.
    if (path != m_root && path.compare(0, m_root.size() + 1, m_root + "/") != 0) {
        m_faults.push_back("opened outside the root: " + path);
    }
    struct stat st;
    // O_PATH descriptors cannot read, so they are exempt.
    if ((flags & O_PATH) == 0 && (::fstat(fd, &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)))) {
        // Only in a folder that nobody but root and this user may change,
        // where whoever put it there could open it anyway; never read there.
        struct stat folder;
        const std::size_t slash = path.rfind('/');
        const bool steady = slash != std::string::npos && slash > 0 &&
                            ::lstat(path.substr(0, slash).c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
                            (folder.st_uid == 0 || folder.st_uid == ::geteuid()) &&
                            (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        if (steady) {
            ++m_nodesInSteadyFolders;
        } else {
            m_faults.push_back("opened for reading, not a file, where others may change it: " + path);
        }
    }
}

}  // namespace testing
}  // namespace vorn
