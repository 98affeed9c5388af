// A platform that serves a described topology with the results and byte
// layouts of the Windows requests, fails whatever a test asks it to, and
// keeps an account of every list, handle and block it hands out.
#ifndef VORN_SIM_SIM_PLATFORM_H
#define VORN_SIM_SIM_PLATFORM_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "scan/platform.h"
#include "sim/sim_topology.h"

namespace vorn {
namespace sim {

// The kinds of request the platform answers. A persistent injected failure
// fails every later request of the same kind.
enum class Request {
    HostControllerList,
    DeviceList,
    OtherList,
    EnumDeviceInterfaces,
    EnumDeviceInfo,
    InterfaceDetailSize,
    InterfaceDetail,
    PropertyDeviceDesc,
    PropertyHardwareId,
    PropertyDriver,
    PropertyOther,
    CreateFile,
    RootHubName,
    NodeInformation,
    ConnectionInformation,
    DriverKeyName,
    ConnectionName,
    OtherIoctl,
};
const char* RequestName(Request request);

// What a request was about, as far as the platform can tell from its
// arguments: a host controller or device (indices into the topology), a hub
// and the connection index it was asked about, and the device list named
// (for a list request: the list it created).
struct Subject {
    int hostController = -1;
    int device = -1;
    const Hub* hub = nullptr;
    uint32_t connectionIndex = 0;
    DevInfoList list = 0;
};

struct CallRecord {
    uint64_t number;  // 1 for the first request
    Request request;
    bool failed;
    Subject subject;
};

// What the platform handed out and did not get back, and calls it should
// never have been sent.
struct Account {
    long lists = 0;
    long handles = 0;
    long blocks = 0;
    std::vector<std::string> misuses;  // the first kMaxMisuses of them
    uint64_t misusesDropped = 0;
    bool Clean() const { return lists == 0 && handles == 0 && blocks == 0 && misuses.empty(); }
    std::string Describe() const;
};

class SimPlatform : public UsbPlatform {
public:
    explicit SimPlatform(Topology topology);
    ~SimPlatform() override;
    SimPlatform(const SimPlatform&) = delete;
    SimPlatform& operator=(const SimPlatform&) = delete;

    // Fails request number `call` (counted from 1 since construction or the
    // last ResetCalls) with `error`; when persistent, every later request
    // of the same kind fails too.
    void FailCall(uint64_t call, uint32_t error, bool persistent = false);
    // Fails the n-th global-block allocation from now (1 = the next one).
    void FailAllocation(uint64_t n);
    void ClearFailures();
    // Global-block allocations asked for since the last FailAllocation.
    uint64_t AllocationCount() const { return m_allocations; }
    // For each of those allocations, the number of requests made before it.
    const std::vector<uint64_t>& AllocationCalls() const { return m_allocationCalls; }

    // Requests made since construction or the last ResetCalls; the numbers
    // FailCall takes.
    uint64_t CallCount() const { return m_calls; }
    // The record of requests is kept only when a test asks for it, and then
    // only for the latest scan (a scan begins with the host-controller
    // list), at most kMaxCallRecords of them: a long run never grows it.
    void KeepCallRecord(bool keep, std::size_t limit = kMaxCallRecords);
    const std::vector<CallRecord>& Calls() const { return m_callLog; }
    // Requests of the latest scan that the record had no room for.
    uint64_t UnrecordedCalls() const { return m_unrecorded; }
    void ResetCalls();
    static constexpr std::size_t kMaxCallRecords = 1u << 20;
    static constexpr std::size_t kMaxMisuses = 64;

    // Entries of the platform's own bookkeeping that outlive a request:
    // records, names answered and not yet opened, misuses. Bounded per
    // scan however often the topology is scanned.
    std::size_t Footprint() const;

    Account GetAccount() const;

    const Topology& topology() const { return m_topology; }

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
    bool DescribePort(Handle hub, uint32_t connectionIndex, bool isHub, DeviceDescription* description) override;

    // The describing requests to a hub (the connection information's newer
    // form, and descriptors from a port), answered as the hub's driver
    // answers them, aside of the scan's requests like the reads below: 0 or
    // the error code the call fails with.
    uint32_t AnswerPortRequest(Handle hub, uint32_t code, const void* inBuffer, uint32_t inSize, void* outBuffer,
                               uint32_t outSize, uint32_t* bytesReturned);

    // The reads a Windows platform makes to describe a device, answered the
    // way Windows answers them: outside the scan's requests (nothing
    // counted, injected or kept as the last error), each returning 0 or the
    // error code the call fails with. GetDeviceRegistryProperty answers a
    // describing property (any but the driver key and hardware IDs of a
    // device: SPDRP_DEVICEDESC, SPDRP_MFG, SPDRP_CAPABILITIES) the same way.
    bool IsDescribingProperty(DevInfoList list, uint32_t property) const;
    uint32_t GetDescribingProperty(DevInfoList list, const SpDevinfoData* devInfo, uint32_t property,
                                   uint32_t* regType, void* buffer, uint32_t bufferSize, uint32_t* requiredSize);
    uint32_t GetDeviceInstanceId(DevInfoList list, const SpDevinfoData* devInfo, USB_WCHAR* buffer,
                                 uint32_t bufferUnits, uint32_t* requiredUnits);
    // DEVPKEY_Device_BusReportedDeviceDesc, a DEVPROP_TYPE_STRING.
    uint32_t GetBusReportedDescription(DevInfoList list, const SpDevinfoData* devInfo, void* buffer,
                                       uint32_t bufferSize, uint32_t* requiredSize);

private:
    // The link speed the hub or device on a port tells; 0: none.
    int32_t PortSpeed(const Port& port) const;
    // The device a describing read names, or null with *error set.
    const Device* DescribedDevice(DevInfoList list, const SpDevinfoData* devInfo, uint32_t* error);

    enum class ListClass { HostControllers, Devices, Other };
    static const std::vector<int> kNoEntries;
    struct List {
        ListClass cls;
        const std::vector<int>* entries = &kNoEntries;  // host-controller or device indices
    };
    struct Target {
        const HostController* hostController = nullptr;
        const Hub* hub = nullptr;
    };

    // Counts the request and tells whether an injected failure hits it.
    bool Injected(Request request, const Subject& subject = Subject());
    Subject SubjectOf(DevInfoList list, std::uintptr_t entryPlusOne) const;
    Subject OpenSubject(const USB_WCHAR* path) const;
    bool Fail(uint32_t error);
    void Misuse(const std::string& what);
    const List* FindList(DevInfoList list);
    // The entry a devinfo or interface record refers to, or -1.
    int EntryOf(const List& list, std::uintptr_t reserved);
    const WideString* InterfacePathOf(const List& list, int entry);
    static bool AllocationHook(void* context, std::size_t bytes);

    Topology m_topology;
    std::vector<int> m_hostControllerEntries;
    std::vector<int> m_listedDevices;
    std::map<WideString, const HostController*> m_hostControllerPaths;
    std::multimap<WideString, const Hub*> m_hubsByName;
    std::map<WideString, std::deque<const Hub*>> m_pendingOpens;

    std::map<DevInfoList, List> m_lists;
    std::map<Handle, Target> m_handles;
    DevInfoList m_nextList = 0x1000;
    Handle m_nextHandle = 0x100;
    long m_blockBaseline = 0;
    std::vector<std::string> m_misuses;

    uint64_t m_calls = 0;
    bool m_keepCallRecord = false;
    std::size_t m_callRecordLimit = kMaxCallRecords;
    std::vector<CallRecord> m_callLog;
    uint64_t m_unrecorded = 0;
    // The record of the latest request, when it has one.
    CallRecord* m_lastRecord = nullptr;
    uint64_t m_misusesDropped = 0;
    struct Injection {
        uint64_t call;
        uint32_t error;
        bool persistent;
    };
    std::vector<Injection> m_injections;
    std::vector<std::pair<Request, uint32_t>> m_persistent;
    uint64_t m_allocations = 0;
    std::vector<uint64_t> m_allocationCalls;
    uint64_t m_failAllocation = 0;
    bool m_hookInstalled = false;

    uint32_t m_lastError = 0;
};

}  // namespace sim
}  // namespace vorn

#endif  // VORN_SIM_SIM_PLATFORM_H
