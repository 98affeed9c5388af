// The scan's Windows-shaped requests, answered from the sysfs model of the
// machine's USB bus (sysfs_model.h). This is the one layer of the Linux
// platform that knows Windows' records, codes and texts: the model reads
// sysfs in its own terms, and the answers below are made from its facts.
//
// One host controller per USB bus (the root hub usbN stands for it), hubs
// named and opened by their sysfs device names ("usb5", "5-2"), ports found
// by the kernel's naming of children ("5-2" port 4 is "5-2.4"), devices by
// their attributes. docs/linux-sysfs.md maps every request to its facts.
//
// A scan sees one model of the bus: made when its first list or handle
// opens, dropped when its last one is released. A device is looked for
// once per visit (the requests in a row about it by one hub port or one
// list entry, nothing else in between), so a device pulled mid-scan is
// reported as Windows reports it from the next visit on, and one plugged
// in mid-scan is seen by the next scan.
//
// A missing, unreadable, malformed or out-of-range fact, or a device gone
// since the snapshot, fails the request that needed it with the Windows
// error code the Windows platform gives for that kind of failure.
#ifndef VORN_SCAN_BACKENDS_SYSFS_PLATFORM_H
#define VORN_SCAN_BACKENDS_SYSFS_PLATFORM_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scan/backends/sysfs_model.h"
#include "scan/platform.h"

namespace vorn {

class LinuxSysfsPlatform : public UsbPlatform {
public:
    // sysfsRoot: where sysfs is mounted ("/sys"; umockdev redirects it), or
    // a directory laid out like it.
    explicit LinuxSysfsPlatform(std::string sysfsRoot = "/sys");
    ~LinuxSysfsPlatform() override;
    LinuxSysfsPlatform(const LinuxSysfsPlatform&) = delete;
    LinuxSysfsPlatform& operator=(const LinuxSysfsPlatform&) = delete;

    DevInfoList GetClassDevs(const USB_GUID& classGuid, uint32_t flags) override;
    bool EnumDeviceInterfaces(DevInfoList list, const SpDevinfoData* devInfo, const USB_GUID& interfaceClassGuid,
                              uint32_t index, SpDeviceInterfaceData* interfaceData) override;
    bool EnumDeviceInfo(DevInfoList list, uint32_t index, SpDevinfoData* devInfo) override;
    bool GetDeviceInterfaceDetail(DevInfoList list, const SpDeviceInterfaceData* interfaceData, void* detail,
                                  uint32_t detailSize, uint32_t* requiredSize, SpDevinfoData* devInfo) override;
    bool GetDeviceRegistryProperty(DevInfoList list, const SpDevinfoData* devInfo, uint32_t property,
                                   uint32_t* regType, void* buffer, uint32_t bufferSize,
                                   uint32_t* requiredSize) override;
    bool DestroyDeviceInfoList(DevInfoList list) override;
    Handle CreateFile(const USB_WCHAR* path, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t flagsAndAttributes) override;
    bool CloseHandle(Handle handle) override;
    bool DeviceIoControl(Handle handle, uint32_t ioControlCode, const void* inBuffer, uint32_t inSize,
                         void* outBuffer, uint32_t outSize, uint32_t* bytesReturned) override;
    uint32_t GetLastError() override { return m_lastError; }
    bool DescribeDevice(DevInfoList list, const SpDevinfoData* devInfo, DeviceDescription* description) override;
    bool DescribeHub(Handle hub, DeviceDescription* description) override;

    // Lists and handles handed out and not yet given back.
    std::size_t OpenLists() const { return m_lists.size(); }
    std::size_t OpenHandles() const { return m_handles.size(); }

    // What the platform has read so far, so that tests can count work
    // instead of timing it.
    using Work = sysfs::Work;
    const Work& GetWork() const { return m_work; }

private:
    struct Snapshot;
    struct List;
    struct OpenDevice;
    using Device = sysfs::Device;

    bool Fail(uint32_t error);
    const List* FindList(DevInfoList list);
    Device* FindDevice(const List& list, std::uintptr_t reserved);
    bool StillThere(const Device& device);
    // Requests in a row about one device by one way to it (a hub's port, a
    // list's entry) are one visit: the device is looked for at the request
    // that opens it (a port's connection information, an entry's hardware
    // IDs: asked again, they look again), and the few that follow it in
    // the scan's order are answered within it.
    enum class Way { None, Port, Entry };
    // read: the request needs the device's facts too; a device not read
    // yet is then looked for by the open of its folder for the read
    // (Model::ReadIfStillThere).
    bool StillThereOnVisit(Way way, std::uintptr_t by, std::uintptr_t at, Device& device, int hubFolder, bool opens,
                           bool read);
    void StillVisiting(Way way, std::uintptr_t by, std::uintptr_t at);
    struct Answers;
    // A made driver property: its units (terminator included) and bytes.
    struct KeyAnswer {
        const USB_WCHAR* units = nullptr;
        uint32_t bytes = 0;
    };
    bool AnyProperty(DevInfoList listHandle, const SpDevinfoData* devInfo, uint32_t property, uint32_t* regType,
                     void* buffer, uint32_t bufferSize, uint32_t* requiredSize);
    const Answers& AnswersFor(Device& device);
    const Answers& MakeAnswers(Device& device, Answers& answers);
    bool OtherProperty(DevInfoList listHandle, const List* list, Device* device, const SpDevinfoData* devInfo,
                       uint32_t property, uint32_t* regType, void* buffer, uint32_t bufferSize,
                       uint32_t* requiredSize);
    bool EmptyPortStatus(OpenDevice& hub, uint32_t port, bool askHub, uint32_t* status);
    Snapshot& Hold();
    void ReleaseIfIdle();

    std::string m_root;
    Work m_work;
    std::unique_ptr<Snapshot> m_snapshot;  // before the handles, whose folders it registers
    std::map<DevInfoList, std::unique_ptr<List>> m_lists;
    DevInfoList m_foundHandle = 0;  // the list FindList found last, while it lives
    const List* m_found = nullptr;
    const std::vector<KeyAnswer>* m_foundKeys = nullptr;  // its driver properties, for the device list
    std::map<Handle, std::unique_ptr<OpenDevice>> m_handles;
    DevInfoList m_nextList = 0x1000;
    Handle m_nextHandle = 0x100;
    uint32_t m_lastError = 0;
    std::uint64_t m_requests = 0;  // counted, so that a visit ends at any other request
    struct Visit {
        Way way = Way::None;
        std::uintptr_t by = 0, at = 0;
        const Device* device = nullptr;
        std::uint64_t request = 0;
        int left = 0;  // requests still answered within it
    } m_visit;
    // The device whose driver key a port's visit gave last, while only the
    // lookup's requests (a device list, its device infos and driver
    // properties) have followed: the lookup's hardware IDs of that device
    // are still that visit's.
    const Device* m_keyGiven = nullptr;
};

}  // namespace vorn

#endif  // VORN_SCAN_BACKENDS_SYSFS_PLATFORM_H
