// Every descriptor the sysfs reader opens while the audit lives: where it
// landed, and whether it was opened for reading while being neither a
// folder nor a plain file. That is a fault in a folder others may change;
// in one only root and this user may change (the reader opens attributes
// there at once, and reads only plain files) it is counted. Free of any
// test framework, so the sysfs fuzzer shares it with the tests.
#ifndef VORN_TESTS_ROOT_AUDIT_H
#define VORN_TESTS_ROOT_AUDIT_H

#include <cstddef>
#include <string>
#include <vector>

#include "scan/backends/sysfs_reader.h"

namespace vorn {
namespace testing {

class RootAudit : public sysfs::OpenAudit {
public:
    explicit RootAudit(const std::string& root);
    ~RootAudit();
    RootAudit(const RootAudit&) = delete;
    RootAudit& operator=(const RootAudit&) = delete;

    void Opened(int fd, int flags) override;

    // Where a descriptor lands can only be told through /proc.
    static bool CanTell();
    const std::vector<std::string>& Faults() const { return m_faults; }
    std::size_t Opens() const { return m_opens; }
    // Nodes, FIFOs and sockets opened in folders only root and this user
    // may change.
    std::size_t NodesInSteadyFolders() const { return m_nodesInSteadyFolders; }

private:
    std::string m_root;
    std::vector<std::string> m_faults;
    std::size_t m_opens = 0;
    std::size_t m_nodesInSteadyFolders = 0;
};

}  // namespace testing
}  // namespace vorn

#endif  // VORN_TESTS_ROOT_AUDIT_H
