// A platform that passes every request on to another one and writes down
// what it answered, as a topology that the simulated platform serves the
// same way: a scan through the recorder, then a scan of its topology, give
// the same tree, hub map and log. It records any platform: the Windows
// one, sysfs, a simulation.
//
// Only what the scan asked for is known: a hub's ports beyond its port
// count, devices of the USB device list behind the one that matched, and
// properties nobody read are not in the topology. Failures are recorded
// against the object whose request failed, with the error code the
// platform reported; the file format keeps one failure per request kind
// and object, and a failed device list fails every later lookup.
#ifndef VORN_SIM_MACHINE_RECORDER_H
#define VORN_SIM_MACHINE_RECORDER_H

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "scan/platform.h"
#include "sim/sim_topology.h"

namespace vorn {
namespace sim {

class MachineRecorder : public UsbPlatform {
public:
    // inner must outlive the recorder.
    explicit MachineRecorder(UsbPlatform& inner);
    MachineRecorder(const MachineRecorder&) = delete;
    MachineRecorder& operator=(const MachineRecorder&) = delete;

    // What was answered so far.
    Topology GetTopology() const;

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
    uint32_t GetLastError() override { return m_inner.GetLastError(); }
    bool DescribeDevice(DevInfoList list, const SpDevinfoData* devInfo, DeviceDescription* description) override;
    bool DescribeHub(Handle hub, DeviceDescription* description) override;

private:
    // One entry of a USB device list, as far as the lookup read it.
    struct ListedDevice {
        bool driverRead = false;
        WideString driver;
        Failure failDriver;
        ReplyShape replyDriver;
        bool matched = false;  // its hardware ID was asked for: the lookup's match
        Device device;
        bool sizeReported = false;
        uint32_t reportedSize = 0;
        bool detailRead = false;
    };
    struct ListRecord {
        enum class Kind { HostControllers, Devices, Other } kind = Kind::Other;
        std::map<uint32_t, int> hostControllerAt;      // list index -> host controller
        std::map<std::uintptr_t, uint32_t> byReserved;  // the inner platform's references -> list index
        std::map<uint32_t, ListedDevice> devices;
        int lookupFor = -1;                             // the port device the lookup is for
    };
    struct HandleTarget {
        int hostController = -1;
        Hub* hub = nullptr;
    };

    uint32_t Error() { return m_inner.GetLastError(); }
    ListRecord* FindList(DevInfoList list);
    // The list index a record of the inner platform stands for, or -1.
    long IndexOf(const ListRecord& list, std::uintptr_t reserved) const;
    void FinishLookup(ListRecord& list);

    UsbPlatform& m_inner;
    Topology m_topology;
    std::map<DevInfoList, ListRecord> m_lists;
    std::map<Handle, HandleTarget> m_handles;
    // Hubs whose names were answered and not yet opened, by name: the next
    // open of a name reaches the hub that was named first.
    std::map<WideString, std::deque<Hub*>> m_pendingOpens;
    int m_awaitingLookup = -1;
    // The link speed the last connection information told (0: high speed,
    // as a replay's connection information says unless told otherwise).
    int32_t m_portSpeed = 0;
    // Entries of device lists that were read but matched no port's device.
    std::vector<Device> m_unmatched;
};

}  // namespace sim
}  // namespace vorn

#endif  // VORN_SIM_MACHINE_RECORDER_H
