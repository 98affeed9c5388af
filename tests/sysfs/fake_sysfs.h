// A folder laid out like sysfs, built by a test and removed after it:
// device folders with their attributes (written with the kernel's line
// end), the bus entries that link to them, and whatever damage a test does.
#ifndef VORN_TESTS_FAKE_SYSFS_H
#define VORN_TESTS_FAKE_SYSFS_H

#include <map>
#include <string>

namespace vorn {
namespace testing {

class FakeSysfs {
public:
    FakeSysfs();
    ~FakeSysfs();
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    const std::string& Root() const { return m_root; }

    // A folder below the root, with attributes "name" -> value; values get
    // a line end.
    void Folder(const std::string& rel, const std::map<std::string, std::string>& attributes = {});
    // A file's exact content.
    void Write(const std::string& rel, const std::string& content);
    void Link(const std::string& rel, const std::string& target);
    void Remove(const std::string& rel);

    // A USB device (or root hub) folder under parent, and its bus entry;
    // with descriptors, also the binary `descriptors` file the kernel
    // keeps beside the attributes.
    void UsbDevice(const std::string& parentRel, const std::string& name,
                   const std::map<std::string, std::string>& attributes, bool descriptors = false);

    // The 18-byte device descriptor that the attributes render (idVendor,
    // bDeviceClass, version...), as the kernel keeps it: little-endian.
    static std::string DeviceDescriptor(const std::map<std::string, std::string>& attributes);

private:
    std::string m_root;
};

}  // namespace testing
}  // namespace vorn

#endif  // VORN_TESTS_FAKE_SYSFS_H
