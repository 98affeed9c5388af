/*
 * Answers device-list, file and hub requests out of a Topology held in memory, writing each reply
 * into the caller's buffer in the layout the Windows calls use. A counted request goes through
 * Injected first, which numbers and logs it and may fail it; then its arguments and the topology's
 * own failures are checked and the reply is built. Device lists and handles are plain numbers
 * looked up in m_lists and m_handles, and a list entry is passed around as its position plus one,
 * so that zero refers to nothing. When hubs share a name, the order of requests matters: answering
 * a name queues the hub in m_pendingOpens, and CreateFile takes it from there. The describing
 * requests bypass the counting, so they do not shift the call numbers that FailCall aims at.
 */
#include "sim/sim_platform.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "scan/port_description.h"
#include "scan/reply.h"
#include "text/text_convert.h"

namespace vorn {
namespace sim {
namespace {

// Stands in for ports the topology does not spell out. A hub with portCount 7 but 4 entries in
// ports answers connection indexes 5 to 7 from this default one. It is static because callers keep
// a reference to it.
const Port& EmptyPort() {
    static const Port empty;
    return empty;
}

// The shape in force until a text with its own shape is chosen; GetDeviceRegistryProperty keeps a
// pointer to it, so it has to be static.
const ReplyShape& PlainReply() {
    static const ReplyShape plain;
    return plain;
}

// Copies through memcpy because the target is a byte offset within a record and need not be
// aligned for 16-bit units. No terminator is written: callers pass a zero-filled record, and the
// zero unit left behind the text is the terminator.
void PutUnits(unsigned char* bytes, const WideString& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const uint16_t unit = static_cast<uint16_t>(text[i]);
        std::memcpy(bytes + i * sizeof unit, &unit, sizeof unit);
    }
}

// How many bytes of a reply of `size` bytes reach the caller: a short reply
// stops early.
std::size_t ShapedSize(std::size_t size, const ReplyShape& shape) {
    return shape.shortened ? std::min<std::size_t>(size, shape.bytes) : size;
}

// A name record (ActualLength, then the name) written the way the hub
// driver does: as many whole units as the caller's buffer holds, so a long
// name arrives cut and without its terminator; then shaped as the topology
// asks. Bytes before lengthOffset are the request's own and stay.
uint32_t WriteNameReply(void* out, uint32_t outSize, std::size_t lengthOffset, std::size_t nameOffset,
                        const WideString& name, const ReplyShape& shape) {
    // An unterminated reply loses the terminator from the record itself, so ActualLength comes out
    // two bytes smaller as well.
    const std::size_t units = name.size() + (shape.unterminated ? 0 : 1);
    std::vector<unsigned char> record(nameOffset + units * sizeof(USB_WCHAR), 0);
    // ActualLength is the whole record's length, set before any cutting, so that a caller with a
    // small buffer learns how much to ask for. With nameOffset 4 and a name of 10 units it is 4 +
    // 11 * 2 = 26, even when outSize 10 lets only 3 units through.
    WriteU32(record.data(), lengthOffset, static_cast<uint32_t>(record.size()));
    PutUnits(record.data() + nameOffset, name);
    // Rounds down to whole units: with nameOffset 4, an outSize of 11 gives room for 3 units, and
    // the odd last byte stays unwritten.
    const std::size_t room = outSize > nameOffset ? (outSize - nameOffset) / sizeof(USB_WCHAR) : 0;
    std::size_t size = std::min(record.size(), nameOffset + room * sizeof(USB_WCHAR));
    size = ShapedSize(size, shape);
    // A shortened reply may end before the length field; without this test the subtraction below
    // would wrap to a huge count.
    if (size > lengthOffset) {
        std::memcpy(static_cast<unsigned char*>(out) + lengthOffset, record.data() + lengthOffset, size - lengthOffset);
    }
    return static_cast<uint32_t>(size);
}

}  // namespace

// The switch has no default, so that a compiler can warn when a new Request is given no name here.
// The question mark serves only a value outside the enumeration.
const char* RequestName(Request request) {
    switch (request) {
        case Request::HostControllerList: return "host-controller list";
        case Request::DeviceList: return "USB device list";
        case Request::OtherList: return "device list of another class";
        case Request::EnumDeviceInterfaces: return "SetupDiEnumDeviceInterfaces";
        case Request::EnumDeviceInfo: return "SetupDiEnumDeviceInfo";
        case Request::InterfaceDetailSize: return "interface detail size";
        case Request::InterfaceDetail: return "interface detail";
        case Request::PropertyDeviceDesc: return "SPDRP_DEVICEDESC";
        case Request::PropertyHardwareId: return "SPDRP_HARDWAREID";
        case Request::PropertyDriver: return "SPDRP_DRIVER";
        case Request::PropertyOther: return "another registry property";
        case Request::CreateFile: return "CreateFileW";
        case Request::RootHubName: return "IOCTL_USB_GET_ROOT_HUB_NAME";
        case Request::NodeInformation: return "IOCTL_USB_GET_NODE_INFORMATION";
        case Request::ConnectionInformation: return "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX";
        case Request::DriverKeyName: return "IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME";
        case Request::ConnectionName: return "IOCTL_USB_GET_NODE_CONNECTION_NAME";
        case Request::OtherIoctl: return "another IOCTL";
    }
    return "?";
}

// Puts the account on one line, the misuses in the order they were met; those beyond the limit
// that Misuse keeps appear only as a number at the end.
std::string Account::Describe() const {
    std::ostringstream out;
    out << lists << " list(s), " << handles << " handle(s), " << blocks << " block(s) outstanding";
    for (const std::string& misuse : misuses) out << "; " << misuse;
    if (misusesDropped > 0) out << "; and " << misusesDropped << " misuse(s) more";
    return out.str();
}

const std::vector<int> SimPlatform::kNoEntries;

// Builds the lookup tables that later requests read. They hold raw pointers into m_topology, so
// the topology is moved in first, and changing it afterwards would leave them dangling.
SimPlatform::SimPlatform(Topology topology) : m_topology(std::move(topology)) {
    // Blocks that are already out at this moment belong to somebody else; GetAccount subtracts
    // them.
    m_blockBaseline = GlobalBlocksOutstanding();
    // The topology does not change, so neither do the lists; a lookup asks
    // for the device list once per port.
    for (std::size_t i = 0; i < m_topology.hostControllers.size(); ++i) {
        m_hostControllerEntries.push_back(static_cast<int>(i));
    }
    for (std::size_t i = 0; i < m_topology.devices.size(); ++i) {
        // An unlisted device is left out of the device list, yet a port can still refer to it,
        // because Port::device counts in m_topology.devices. The two numberings differ: with
        // devices 0, 1 and 2 and device 1 unlisted, list position 1 is device 2.
        if (m_topology.devices[i].listed) m_listedDevices.push_back(static_cast<int>(i));
    }
    for (const HostController& hc : m_topology.hostControllers) {
        m_hostControllerPaths.emplace(hc.interfacePath, &hc);
        // Every hub in the order a scan meets them, so that hubs sharing a
        // name are told apart by the order of their openings.
        std::vector<const Hub*> pending;
        if (hc.rootHub) pending.push_back(hc.rootHub.get());
        while (!pending.empty()) {
            const Hub* hub = pending.front();
            pending.erase(pending.begin());
            m_hubsByName.emplace(hub->name, hub);
            std::vector<const Hub*> below;
            for (const Port& port : hub->ports) {
                if (port.hub) below.push_back(port.hub.get());
            }
            // Children go in front of what is still waiting, which makes the walk depth first: for
            // a root with hubs A and B, where A holds C, the order is root, A, C, B. The explicit
            // list also keeps deep hub chains off the call stack.
            pending.insert(pending.begin(), below.begin(), below.end());
        }
    }
}

// The allocation hook is global and carries this object as its context; left installed, the next
// allocation would reach a destroyed platform.
SimPlatform::~SimPlatform() {
    if (m_hookInstalled) SetGlobalAllocFailHook(nullptr, nullptr);
}

// Call numbers start at 1, because Injected counts up before it compares, so call 0 never matches.
// A persistent failure also strikes every later request of the same kind: if call 3 is a
// CreateFile, all CreateFile requests after it fail too, until ClearFailures. Injections add up,
// and where two name the same call the later one gives the error.
void SimPlatform::FailCall(uint64_t call, uint32_t error, bool persistent) {
    m_injections.push_back(Injection{call, error, persistent});
}

// Counting starts over here, so n is relative to this call: 1 is the next allocation. Zero
// switches the failing and the counting off. The hook is installed on first use and stays until
// the destructor.
void SimPlatform::FailAllocation(uint64_t n) {
    m_allocations = 0;
    m_allocationCalls.clear();
    m_failAllocation = n;
    if (!m_hookInstalled) {
        SetGlobalAllocFailHook(&SimPlatform::AllocationHook, this);
        m_hookInstalled = true;
    }
}

// Says yes for exactly the n-th allocation; the counter runs on past it, so later ones go through.
bool SimPlatform::AllocationHook(void* context, std::size_t) {
    SimPlatform* self = static_cast<SimPlatform*>(context);
    if (self->m_failAllocation == 0) return false;
    // Notes after which request the allocation happened: one made between the third and the fourth
    // request is filed under 3.
    self->m_allocationCalls.push_back(self->m_calls);
    return ++self->m_allocations == self->m_failAllocation;
}

// Takes back what FailCall and FailAllocation asked for. The failures written in the topology
// stay, and the hook stays installed but returns at once while m_failAllocation is 0.
void SimPlatform::ClearFailures() {
    m_injections.clear();
    m_persistent.clear();
    m_failAllocation = 0;
}

// Numbering starts over, so injections still in place can strike again at the same numbers.
// m_lastRecord points into the log and must be dropped along with it.
void SimPlatform::ResetCalls() {
    m_calls = 0;
    m_callLog.clear();
    m_unrecorded = 0;
    m_lastRecord = nullptr;
}

// Counts entries, not bytes, of the bookkeeping that grows with requests. A waiting name costs
// one, plus one for each hub queued under it: two names with 3 hubs and 1 hub make 2 + 4 = 6. Open
// lists and handles are reported by GetAccount instead.
std::size_t SimPlatform::Footprint() const {
    std::size_t pending = 0;
    for (const auto& name : m_pendingOpens) pending += 1 + name.second.size();
    return m_callLog.size() + pending + m_misuses.size();
}

// The limit is capped at kMaxCallRecords. A limit below the present log size removes nothing;
// further requests are then just counted in m_unrecorded.
void SimPlatform::KeepCallRecord(bool keep, std::size_t limit) {
    m_keepCallRecord = keep;
    m_callRecordLimit = std::min(limit, kMaxCallRecords);
    m_lastRecord = nullptr;
    if (!keep) {
        m_callLog.clear();
        // Clearing alone would keep the log's capacity; this asks for the memory itself to be
        // given back.
        m_callLog.shrink_to_fit();
        m_unrecorded = 0;
    }
}

// A snapshot of what is still open at this moment. Blocks older than the platform that have been
// freed since lower the block count.
Account SimPlatform::GetAccount() const {
    Account account;
    account.lists = static_cast<long>(m_lists.size());
    account.handles = static_cast<long>(m_handles.size());
    account.blocks = GlobalBlocksOutstanding() - m_blockBaseline;
    account.misuses = m_misuses;
    account.misusesDropped = m_misusesDropped;
    return account;
}

// Works out which object a request is about, for the log, before the request has been checked. It
// therefore looks the list up itself instead of calling FindList, which would note a misuse a
// second time. An unknown list or entry just leaves the fields at their defaults.
Subject SimPlatform::SubjectOf(DevInfoList listHandle, std::uintptr_t entryPlusOne) const {
    Subject subject;
    subject.list = listHandle;
    auto found = m_lists.find(listHandle);
    if (found == m_lists.end() || entryPlusOne == 0 || entryPlusOne > found->second.entries->size()) return subject;
    // Goes from list position to topology index: with entries 0 and 2, an entryPlusOne of 2 gives
    // device 2.
    const int index = (*found->second.entries)[entryPlusOne - 1];
    if (found->second.cls == ListClass::HostControllers) subject.hostController = index;
    if (found->second.cls == ListClass::Devices) subject.device = index;
    return subject;
}

// Called once at the start of each counted request, before any argument check, so that even a
// malformed request uses up a number. Returns true when the request is to fail, with the last
// error already set.
bool SimPlatform::Injected(Request request, const Subject& subject) {
    ++m_calls;
    bool hit = false;
    uint32_t error = 0;
    for (const auto& persistent : m_persistent) {
        if (persistent.first == request) {
            hit = true;
            error = persistent.second;
        }
    }
    // Looked at after the persistent failures, so an error meant for this very call overrides a
    // lasting one for its kind.
    for (const Injection& injection : m_injections) {
        if (injection.call == m_calls) {
            hit = true;
            error = injection.error;
            if (injection.persistent) m_persistent.emplace_back(request, injection.error);
        }
    }
    if (request == Request::HostControllerList) {
        // A new scan: what the last one left behind is of no more use.
        m_callLog.clear();
        m_unrecorded = 0;
        // Names that the last scan was told but did not open would otherwise be served to the next
        // scan's openings and put the hubs out of order.
        m_pendingOpens.clear();
    }
    // Serves the current request only: adding a record may move the earlier ones, so the pointer
    // is taken afresh each time and stays null when nothing is logged.
    m_lastRecord = nullptr;
    if (m_keepCallRecord) {
        if (m_callLog.size() < m_callRecordLimit) {
            m_callLog.push_back(CallRecord{m_calls, request, hit, subject});
            m_lastRecord = &m_callLog.back();
        } else {
            ++m_unrecorded;
        }
    }
    // Without a hit the last error keeps its old value, as a successful Windows call commonly
    // leaves it.
    if (hit) m_lastError = error;
    return hit;
}

// Returns false so that a request can set its error and leave in one statement; those that return
// a handle or list call it and then return their invalid value. Injected failures do not come
// through here.
bool SimPlatform::Fail(uint32_t error) {
    m_lastError = error;
    if (m_lastRecord) m_lastRecord->failed = true;
    return false;
}

// Notes a wrong use by the caller, apart from the error the request may return: some requests note
// it and still answer. The kept texts are bounded, since a faulty loop could otherwise add them
// without end.
void SimPlatform::Misuse(const std::string& what) {
    if (m_misuses.size() < kMaxMisuses) {
        m_misuses.push_back(what);
    } else {
        ++m_misusesDropped;
    }
}

// Notes the misuse but leaves the last error to the caller, because DescribeDevice uses this too
// and must not change it.
const SimPlatform::List* SimPlatform::FindList(DevInfoList list) {
    auto found = m_lists.find(list);
    if (found == m_lists.end()) {
        Misuse("a request named a device list that is not open");
        return nullptr;
    }
    return &found->second;
}

// Undoes the plus one: Reserved 1 is position 0, and Reserved 0 is a record that was not filled
// in. The result is a position in the list; the topology index is found through list.entries.
int SimPlatform::EntryOf(const List& list, std::uintptr_t reserved) {
    if (reserved == 0 || reserved > list.entries->size()) {
        Misuse("a request named a device or interface that its list does not hold");
        return -1;
    }
    return static_cast<int>(reserved - 1);
}

// Expects a position that EntryOf or a loop over the entries has already bounded. Null means that
// the entry has no interface, which the enumeration passes over.
const WideString* SimPlatform::InterfacePathOf(const List& list, int entry) {
    if (list.cls == ListClass::HostControllers) {
        return &m_topology.hostControllers[(*list.entries)[entry]].interfacePath;
    }
    if (list.cls == ListClass::Devices) {
        const Device& device = m_topology.devices[(*list.entries)[entry]];
        return device.hasInterface ? &device.interfacePath : nullptr;
    }
    return nullptr;
}

DevInfoList SimPlatform::GetClassDevs(const USB_GUID& classGuid, uint32_t flags) {
    Request request = GuidEqual(classGuid, kGuidDevinterfaceUsbHostController) ? Request::HostControllerList
                      : GuidEqual(classGuid, kGuidDevinterfaceUsbDevice)      ? Request::DeviceList
                                                                              : Request::OtherList;
    if (Injected(request)) return kInvalidDevInfo;
    // Noted only: the list is still handed out, so that the scan goes on and the account shows
    // what was wrong.
    if (flags != (kDigcfPresent | kDigcfDeviceInterface)) Misuse("a device list was asked for with other flags");
    List list;
    if (request == Request::HostControllerList) {
        if (m_topology.failHostControllerList) {
            Fail(m_topology.failHostControllerList.error);
            return kInvalidDevInfo;
        }
        list.cls = ListClass::HostControllers;
        // The list borrows the entries made in the constructor, so opening one copies nothing
        // however long the device list is.
        list.entries = &m_hostControllerEntries;
    } else if (request == Request::DeviceList) {
        if (m_topology.failDeviceList) {
            Fail(m_topology.failDeviceList.error);
            return kInvalidDevInfo;
        }
        list.cls = ListClass::Devices;
        list.entries = &m_listedDevices;
    } else {
        list.cls = ListClass::Other;
    }
    DevInfoList handle = m_nextList;
    // Numbers are not handed out again, so a request with a destroyed list is caught by FindList
    // instead of landing in a newer one.
    m_nextList += 0x10;
    m_lists.emplace(handle, std::move(list));
    // The list had no number yet when Injected wrote the record, so it is filled in now.
    if (m_lastRecord) m_lastRecord->subject.list = handle;
    return handle;
}

bool SimPlatform::EnumDeviceInterfaces(DevInfoList listHandle, const SpDevinfoData* devInfo,
                                       const USB_GUID& interfaceClassGuid, uint32_t index,
                                       SpDeviceInterfaceData* interfaceData) {
    if (Injected(Request::EnumDeviceInterfaces,
                 SubjectOf(listHandle, devInfo ? devInfo->Reserved : std::uintptr_t(index) + 1))) {
        return false;
    }
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!interfaceData || interfaceData->cbSize != kSpDeviceInterfaceDataSize) {
        Misuse("SetupDiEnumDeviceInterfaces was given a record whose cbSize is not 28");
        return Fail(kErrorInvalidUserBuffer);
    }
    const USB_GUID& listGuid = list->cls == ListClass::HostControllers ? kGuidDevinterfaceUsbHostController
                                                                       : kGuidDevinterfaceUsbDevice;
    // A list opened for one class holds no interfaces of another, which reads as an enumeration
    // that ends at once.
    if (list->cls == ListClass::Other || !GuidEqual(interfaceClassGuid, listGuid)) return Fail(kErrorNoMoreItems);

    int entry = -1;
    // With a device given, index counts that device's own interfaces. It has one at most, so
    // anything but index 0 is past the end.
    if (devInfo) {
        int device = EntryOf(*list, devInfo->Reserved);
        if (device < 0) return Fail(kErrorInvalidParameter);
        if (index == 0 && InterfacePathOf(*list, device)) entry = device;
    } else {
        uint32_t seen = 0;
        for (std::size_t i = 0; i < list->entries->size() && entry < 0; ++i) {
            // Only entries with an interface raise the count. If the first and third entries have
            // one and the second does not, index 1 finds position 2.
            if (InterfacePathOf(*list, static_cast<int>(i)) && seen++ == index) entry = static_cast<int>(i);
        }
    }
    if (entry < 0) return Fail(kErrorNoMoreItems);
    interfaceData->InterfaceClassGuid = listGuid;
    interfaceData->Flags = 1;  // SPINT_ACTIVE
    // Position plus one, which GetDeviceInterfaceDetail turns back with EntryOf. The caller's
    // index would not do, as it skips entries without an interface.
    interfaceData->Reserved = static_cast<std::uintptr_t>(entry) + 1;
    return true;
}

bool SimPlatform::EnumDeviceInfo(DevInfoList listHandle, uint32_t index, SpDevinfoData* devInfo) {
    if (Injected(Request::EnumDeviceInfo, SubjectOf(listHandle, std::uintptr_t(index) + 1))) return false;
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!devInfo || devInfo->cbSize != kSpDevinfoDataSize) {
        Misuse("SetupDiEnumDeviceInfo was given a record whose cbSize is not 28");
        return Fail(kErrorInvalidUserBuffer);
    }
    // This error is how a caller learns that it has seen the whole list. Unlike the interface
    // enumeration, devices without an interface count here, so index is the position itself.
    if (index >= list->entries->size()) return Fail(kErrorNoMoreItems);
    devInfo->ClassGuid = list->cls == ListClass::Devices ? m_topology.devices[(*list->entries)[index]].classGuid
                                                         : kGuidClassUsb;
    devInfo->DevInst = index + 1;
    devInfo->Reserved = static_cast<std::uintptr_t>(index) + 1;
    return true;
}

bool SimPlatform::GetDeviceInterfaceDetail(DevInfoList listHandle, const SpDeviceInterfaceData* interfaceData,
                                           void* detail, uint32_t detailSize, uint32_t* requiredSize,
                                           SpDevinfoData* devInfo) {
    // The detail is read in two steps: a call without a block tells the size, then a call with a
    // block of that size gets the path. Each step is a request kind of its own, so either can be
    // made to fail alone.
    const bool sizeQuery = detail == nullptr;
    if (Injected(sizeQuery ? Request::InterfaceDetailSize : Request::InterfaceDetail,
                 SubjectOf(listHandle, interfaceData ? interfaceData->Reserved : 0))) {
        return false;
    }
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!interfaceData) return Fail(kErrorInvalidParameter);
    int entry = EntryOf(*list, interfaceData->Reserved);
    if (entry < 0) return Fail(kErrorInvalidParameter);
    const WideString* path = InterfacePathOf(*list, entry);
    if (!path) return Fail(kErrorNoMoreItems);

    const Failure* failure = nullptr;
    const ReplyShape* shape = nullptr;
    const Device* device = nullptr;
    if (list->cls == ListClass::HostControllers) {
        const HostController& hc = m_topology.hostControllers[(*list->entries)[entry]];
        failure = &hc.failInterfaceDetail;
        shape = &hc.replyInterfaceDetail;
    } else {
        device = &m_topology.devices[(*list->entries)[entry]];
        failure = &device->failInterfaceDetail;
        shape = &device->replyInterfaceDetail;
    }
    // For a terminated path of 30 units this makes 31 * 2 = 62 bytes behind
    // kDetailDevicePathOffset, unless the shape stops the reply earlier.
    const std::size_t units = path->size() + (shape->unterminated ? 0 : 1);
    const uint32_t needed = static_cast<uint32_t>(
        ShapedSize(kDetailDevicePathOffset + units * sizeof(USB_WCHAR), *shape));
    // A device in the topology may claim another size than its path needs. The claim is told by
    // the size query and by a refusal for lack of room; what gets copied goes by needed.
    const uint32_t reported = device && device->hasReportedDetailSize ? device->reportedDetailSize : needed;

    if (sizeQuery) {
        if (detailSize != 0) {
            Misuse("the interface detail size was asked for with a size but no block");
            return Fail(kErrorInvalidUserBuffer);
        }
        if (requiredSize) *requiredSize = reported;
        // A size query that worked still ends in this error, as in SetupAPI; the caller takes it
        // as the sign that requiredSize is filled in.
        return Fail(kErrorInsufficientBuffer);
    }
    // The size is tested first, so that the block is not read when it is too small to hold cbSize.
    if (detailSize < kDetailCbSize || ReadU32(detail, 0) != kDetailCbSize) {
        Misuse("the interface detail block does not start with cbSize 6");
        return Fail(kErrorInvalidUserBuffer);
    }
    // Reached only with a block in hand, so a detail failure set in the topology lets the size
    // query before it succeed.
    if (*failure) return Fail(failure->error);
    std::size_t size = needed;
    // A block that is too small refuses a terminated path but cuts an unterminated one to whole
    // units: 7 bytes behind the path's offset take 3 units, 6 bytes.
    if (detailSize < needed) {
        if (!shape->unterminated) {
            if (requiredSize) *requiredSize = reported;
            return Fail(kErrorInsufficientBuffer);
        }
        // An unterminated text runs to the end of the caller's block.
        size = kDetailDevicePathOffset + (detailSize - kDetailDevicePathOffset) / sizeof(USB_WCHAR) * sizeof(USB_WCHAR);
    }
    std::vector<unsigned char> record(kDetailDevicePathOffset + units * sizeof(USB_WCHAR), 0);
    PutUnits(record.data() + kDetailDevicePathOffset, *path);
    // Copying starts at the path, so the caller's cbSize stays as it was. A shape that ends before
    // the path copies nothing, and the test keeps the subtraction from wrapping.
    if (size > kDetailDevicePathOffset) {
        std::memcpy(static_cast<unsigned char*>(detail) + kDetailDevicePathOffset,
                    record.data() + kDetailDevicePathOffset, size - kDetailDevicePathOffset);
    }
    if (requiredSize) *requiredSize = needed;
    if (devInfo) {
        devInfo->ClassGuid = device ? device->classGuid : kGuidClassUsb;
        devInfo->DevInst = static_cast<uint32_t>(entry) + 1;
        // Numbered as in EnumDeviceInfo, so this record can go straight into a registry property
        // request on the same list.
        devInfo->Reserved = static_cast<std::uintptr_t>(entry) + 1;
    }
    return true;
}

// Not a request: nothing is counted or injected, and the last error stays.
bool SimPlatform::DescribeDevice(DevInfoList listHandle, const SpDevinfoData* devInfo,
                                 DeviceDescription* description) {
    const List* list = FindList(listHandle);
    if (!list || list->cls != ListClass::Devices || !devInfo || !description) return false;
    int entry = EntryOf(*list, devInfo->Reserved);
    if (entry < 0) return false;
    const Device& device = m_topology.devices[(*list->entries)[entry]];
    description->manufacturer = device.manufacturer;
    // Without a product text of its own, the device goes by the driver's description.
    description->product = device.product.empty() ? device.infDescription : device.product;
    description->serial = device.serial;
    description->speedKbps = device.speedKbps;
    // The fields are filled in either way; the result says whether at least one of them tells
    // something.
    return !description->manufacturer.empty() || !description->product.empty() || !description->serial.empty() ||
           device.speedKbps > 0;
}

// Not a request either.
bool SimPlatform::DescribeHub(Handle handle, DeviceDescription* description) {
    auto found = m_handles.find(handle);
    // A host controller's handle has no hub and is turned away here too. The handle is looked up
    // directly, so an unknown one gives false without being noted as a misuse.
    if (found == m_handles.end() || !found->second.hub || !description) return false;
    const Hub& hub = *found->second.hub;
    description->vendorId = hub.vendorId;
    description->productId = hub.productId;
    description->manufacturer = hub.manufacturer;
    description->product = hub.product;
    description->serial = hub.serial;
    description->speedKbps = hub.speedKbps;
    // A negative vendorId means that the topology gives none; zero counts as known.
    return hub.vendorId >= 0 || !hub.manufacturer.empty() || !hub.product.empty() || !hub.serial.empty() ||
           hub.speedKbps > 0;
}

// A hub on the port decides before a device does. Zero means that no speed is told, which the
// connection information then reports as high speed.
int32_t SimPlatform::PortSpeed(const Port& port) const {
    if (port.hub) return port.hub->speedKbps;
    if (port.device >= 0) return m_topology.devices[port.device].speedKbps;
    return 0;
}

namespace {

// The string descriptor of a text: as much of it as 255 bytes hold.
std::size_t WriteStringDescriptor(unsigned char* out, const WideString& text) {
    // The length is a single byte that counts its own two-byte header: 126 units make 2 + 252 =
    // 254, while 127 would make 256 and not fit.
    const std::size_t units = text.size() < 126 ? text.size() : 126;
    out[0] = static_cast<unsigned char>(2 + 2 * units);
    out[1] = 3;
    for (std::size_t i = 0; i < units; ++i) WriteU16(out, 2 + 2 * i, static_cast<uint16_t>(text[i]));
    return 2 + 2 * units;
}

}  // namespace

// Hands its error back as a value and leaves m_lastError and the call count alone, so a
// description read in the middle of a scan does not disturb it.
uint32_t SimPlatform::AnswerPortRequest(Handle handle, uint32_t code, const void* inBuffer, uint32_t inSize,
                                        void* outBuffer, uint32_t outSize, uint32_t* bytesReturned) {
    if (bytesReturned) *bytesReturned = 0;
    auto found = m_handles.find(handle);
    if (found == m_handles.end() || !found->second.hub) return kErrorInvalidHandle;
    const Hub& hub = *found->second.hub;
    if (code != kIoctlUsbGetNodeConnectionInformationExV2 && code != kIoctlUsbGetDescriptorFromNodeConnection) {
        return kErrorInvalidFunction;
    }
    // Such a hub behaves as if its driver did not know the request at all, so this comes before
    // the arguments are looked at.
    if (code == kIoctlUsbGetNodeConnectionInformationExV2 && hub.superSpeedReport == SuperSpeedReport::None) {
        return kErrorInvalidFunction;
    }
    const std::size_t header = code == kIoctlUsbGetNodeConnectionInformationExV2 ? kConnInfoV2Size
                                                                                 : kDescRequestDataOffset;
    if (!inBuffer || inSize < header || !outBuffer || outSize < header) return kErrorInsufficientBuffer;
    const uint32_t connectionIndex = ReadU32(inBuffer, kConnInfoConnectionIndexOffset);
    if (connectionIndex == 0 || connectionIndex > hub.portCount) return kErrorInvalidParameter;
    const Port& port = connectionIndex <= hub.ports.size() ? hub.ports[connectionIndex - 1] : EmptyPort();
    const bool connected = port.status == kDeviceConnected;
    // The speed of whatever the topology puts on a port counts only while the port reports a
    // connected device.
    const int32_t speed = connected ? PortSpeed(port) : 0;
    unsigned char* out = static_cast<unsigned char*>(outBuffer);

    if (code == kIoctlUsbGetNodeConnectionInformationExV2) {
        // Windows 8's driver asks for the record's own size and USB 3 among
        // the protocols.
        if (ReadU32(inBuffer, kConnInfoV2LengthOffset) != kConnInfoV2Size ||
            (ReadU32(inBuffer, kConnInfoV2ProtocolsOffset) & kUsbProtocol300) == 0) {
            return kErrorInvalidParameter;
        }
        uint32_t flags = 0;
        // Speeds are in kbit/s, so these are 5 and 10 Gbit/s. The steps add up: 10000000 sets all
        // four flags, 5000000 the first two, and 480000 none.
        if (speed >= 5000000) flags |= kV2OperatingAtSuperSpeed | kV2SuperSpeedCapable;
        if (speed >= 10000000) flags |= kV2OperatingAtSuperSpeedPlus | kV2SuperSpeedPlusCapable;
        unsigned char record[kConnInfoV2Size];
        std::memset(record, 0, sizeof record);
        WriteU32(record, kConnInfoConnectionIndexOffset, connectionIndex);
        WriteU32(record, kConnInfoV2LengthOffset, kConnInfoV2Size);
        WriteU32(record, kConnInfoV2ProtocolsOffset, kUsbProtocol110 | kUsbProtocol200 | kUsbProtocol300);
        WriteU32(record, kConnInfoV2FlagsOffset, flags);
        std::memcpy(out, record, sizeof record);
        if (bytesReturned) *bytesReturned = kConnInfoV2Size;
        return 0;
    }

    // Descriptors: only of a hub on the port, and only one whose IDs the
    // topology tells (a hub the file gives none stays as its name says).
    if (!connected || !port.hub || port.hub->vendorId < 0 || port.hub->productId < 0) return kErrorGenFailure;
    const Hub& child = *port.hub;
    const unsigned char* in = static_cast<const unsigned char*>(inBuffer);
    // The setup packet is little-endian: the high byte is the descriptor type, the low byte its
    // index. A value of 0x0303 asks for string 3, the serial. Both fields are read before the
    // reply is written, because request and reply may share one block.
    const uint16_t value = static_cast<uint16_t>(in[kDescRequestValueOffset] | (in[kDescRequestValueOffset + 1] << 8));
    const uint16_t wanted =
        static_cast<uint16_t>(in[kDescRequestLengthOffset] | (in[kDescRequestLengthOffset + 1] << 8));
    const uint8_t type = static_cast<uint8_t>(value >> 8);
    const uint8_t index = static_cast<uint8_t>(value & 0xFF);
    const WideString* texts[3] = {&child.manufacturer, &child.product, &child.serial};
    unsigned char descriptor[256];
    std::memset(descriptor, 0, sizeof descriptor);
    std::size_t size = 0;
    if (type == 1 && index == 0) {
        size = 18;
        descriptor[0] = 18;
        descriptor[1] = 1;
        // The USB release follows the speed told for the hub: 3.00 from 5 Gbit/s up, otherwise
        // 2.00.
        WriteU16(descriptor, 2, speed >= 5000000 ? 0x0300 : 0x0200);
        descriptor[4] = 9;  // bDeviceClass: hub
        WriteU16(descriptor, 8, static_cast<uint16_t>(child.vendorId));
        WriteU16(descriptor, 10, static_cast<uint16_t>(child.productId));
        // Manufacturer, product and serial get string indexes 1, 2 and 3, and 0 when there is no
        // such text. The string branch below relies on the same numbering.
        for (int i = 0; i < 3; ++i) descriptor[14 + i] = texts[i]->empty() ? 0 : static_cast<unsigned char>(i + 1);
        descriptor[17] = 1;
    } else if (type == 3 && index == 0) {
        size = 4;
        descriptor[0] = 4;
        descriptor[1] = 3;
        // String 0 lists the languages on offer: just one, US English. The language in the request
        // is not looked at.
        WriteU16(descriptor, 2, 0x0409);
    } else if (type == 3 && index >= 1 && index <= 3 && !texts[index - 1]->empty()) {
        size = WriteStringDescriptor(descriptor, *texts[index - 1]);
    } else {
        return kErrorGenFailure;
    }
    // Cut to what was asked for, then to the room there is; the header check above keeps the
    // subtraction from wrapping. The descriptor's first byte still tells the full length: asking
    // for 9 bytes of the device descriptor gives 9 bytes starting with 18, so the reader can ask
    // again.
    if (size > wanted) size = wanted;
    if (size > outSize - kDescRequestDataOffset) size = outSize - kDescRequestDataOffset;
    // The request's header comes back in front of the descriptor.
    std::memmove(out, inBuffer, kDescRequestDataOffset);
    std::memcpy(out + kDescRequestDataOffset, descriptor, size);
    if (bytesReturned) *bytesReturned = static_cast<uint32_t>(kDescRequestDataOffset + size);
    return 0;
}

namespace {

// The describing requests answered by the platform itself.
class SimPortRequests : public PortRequests {
public:
    // Keeps a reference, so the platform must outlive it; DescribePort makes one for the length of
    // a single call.
    SimPortRequests(SimPlatform& platform, Handle hub) : m_platform(platform), m_hub(hub) {}
    uint32_t Send(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                  uint32_t* returned) override {
        return m_platform.AnswerPortRequest(m_hub, code, in, inSize, out, outSize, returned);
    }

private:
    SimPlatform& m_platform;
    Handle m_hub;
};

}  // namespace

// Lets ReadPortDescription send its requests back into AnswerPortRequest instead of copying texts
// out of the topology, so a description goes through the same bytes that a hub driver would
// answer.
bool SimPlatform::DescribePort(Handle hub, uint32_t connectionIndex, bool isHub, DeviceDescription* description) {
    SimPortRequests requests(*this, hub);
    return ReadPortDescription(requests, connectionIndex, isHub, description);
}

namespace {

// SetupAPI's numbers for the manufacturer and capabilities properties, then the registry's DWORD
// type and the capability bit for a unique instance ID. Callers pass and expect the real values,
// so they cannot be chosen freely.
constexpr uint32_t kSpdrpMfg = 0x0B;
constexpr uint32_t kSpdrpCapabilities = 0x0F;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kCmDevcapUniqueId = 0x10;

// A value or text answered the way SetupAPI answers it: the size needed
// always, the value only when it fits.
uint32_t Answer(const void* value, std::size_t bytes, void* buffer, uint32_t bufferSize, uint32_t* requiredSize) {
    // Told before the room is checked, so that a call with a null buffer serves as a size query.
    if (requiredSize) *requiredSize = static_cast<uint32_t>(bytes);
    if (!buffer || bufferSize < bytes) return kErrorInsufficientBuffer;
    if (bytes > 0) std::memcpy(buffer, value, bytes);
    return 0;
}

uint32_t AnswerText(const WideString& text, void* buffer, uint32_t bufferSize, uint32_t* requiredSize) {
    // The copy is there to hold the terminator, which counts in the size: a text of 5 units needs
    // 12 bytes.
    WideString terminated = text;
    terminated.push_back(0);
    return Answer(terminated.data(), terminated.size() * sizeof(USB_WCHAR), buffer, bufferSize, requiredSize);
}

}  // namespace

// Shared checks of the describing requests. The error is set ahead of each test, so that a bare
// null return already carries the right code, and it becomes 0 only when the device is found.
const Device* SimPlatform::DescribedDevice(DevInfoList listHandle, const SpDevinfoData* devInfo, uint32_t* error) {
    const List* list = FindList(listHandle);
    *error = kErrorInvalidHandle;
    if (!list) return nullptr;
    *error = kErrorInvalidParameter;
    if (list->cls != ListClass::Devices || !devInfo) return nullptr;
    if (devInfo->cbSize != kSpDevinfoDataSize) {
        Misuse("a device was described with a record whose cbSize is not 28");
        *error = kErrorInvalidUserBuffer;
        return nullptr;
    }
    const int entry = EntryOf(*list, devInfo->Reserved);
    if (entry < 0) return nullptr;
    *error = 0;
    return &m_topology.devices[(*list->entries)[entry]];
}

// True only for an open USB device list. An unknown list gives false and so takes the counted
// path, where FindList notes the misuse; a host controller's description stays counted as well.
bool SimPlatform::IsDescribingProperty(DevInfoList list, uint32_t property) const {
    auto known = m_lists.find(list);
    return known != m_lists.end() && known->second.cls == ListClass::Devices && property != kSpdrpDriver &&
           property != kSpdrpHardwareId;
}

uint32_t SimPlatform::GetDescribingProperty(DevInfoList list, const SpDevinfoData* devInfo, uint32_t property,
                                            uint32_t* regType, void* buffer, uint32_t bufferSize,
                                            uint32_t* requiredSize) {
    uint32_t error = 0;
    const Device* found = DescribedDevice(list, devInfo, &error);
    if (!found) return error;
    const Device& device = *found;
    if (property == kSpdrpCapabilities) {
        if (regType) *regType = kRegDword;
        // The bit says that the device has a serial of its own, which is when GetDeviceInstanceId
        // ends the ID with that serial.
        const uint32_t capabilities = device.serial.empty() ? 0 : kCmDevcapUniqueId;
        return Answer(&capabilities, sizeof capabilities, buffer, bufferSize, requiredSize);
    }
    const WideString* text = property == kSpdrpMfg ? &device.manufacturer
                             : property == kSpdrpDeviceDesc ? &device.infDescription
                                                            : nullptr;
    // A text that the topology leaves empty is answered as a property the device does not have,
    // not as an empty string.
    if (!text || text->empty()) return kErrorInvalidData;
    if (regType) *regType = kRegSz;
    return AnswerText(*text, buffer, bufferSize, requiredSize);
}

uint32_t SimPlatform::GetDeviceInstanceId(DevInfoList list, const SpDevinfoData* devInfo, USB_WCHAR* buffer,
                                          uint32_t bufferUnits, uint32_t* requiredUnits) {
    uint32_t error = 0;
    const Device* device = DescribedDevice(list, devInfo, &error);
    if (!device) return error;
    // The device ID from the first hardware ID without its revision, then
    // the serial, or a last part that Windows makes up from the port.
    WideString id = device->hardwareIdProperty.substr(0, device->hardwareIdProperty.find(USB_WCHAR(0)));
    // Cuts the revision and whatever follows it: USB\VID_1234&PID_5678&REV_0100 becomes
    // USB\VID_1234&PID_5678.
    const std::size_t revision = id.find(Utf8ToUtf16("&REV_"));
    if (revision != WideString::npos) id.resize(revision);
    if (id.empty()) id = Utf8ToUtf16("USB\\VID_0000&PID_0000");
    // Enumerator and device ID hold one separator between them, whatever
    // the hardware ID holds.
    const std::size_t first = id.find(USB_WCHAR('\\'));
    // Leaves the first separator and turns later ones into #, so A\B\C becomes A\B#C. An ID
    // without a separator skips the loop and gets the USB enumerator in front below.
    for (std::size_t i = first == WideString::npos ? id.size() : first + 1; i < id.size(); ++i) {
        if (id[i] == USB_WCHAR('\\')) id[i] = USB_WCHAR('#');
    }
    if (first == WideString::npos) id = Utf8ToUtf16("USB\\") + id;
    id += USB_WCHAR('\\');
    // Without a serial the last number is the device's place in the topology, from 1. That keeps
    // such IDs distinct among equal devices and the same from call to call.
    id += device->serial.empty()
              ? Utf8ToUtf16("6&2f1c03a&0&" + std::to_string(device - m_topology.devices.data() + 1))
              : device->serial;
    id.push_back(0);
    // Counted in units with the terminator, not in bytes as the property requests count.
    if (requiredUnits) *requiredUnits = static_cast<uint32_t>(id.size());
    if (!buffer || bufferUnits < id.size()) return kErrorInsufficientBuffer;
    std::memcpy(buffer, id.data(), id.size() * sizeof(USB_WCHAR));
    return 0;
}

uint32_t SimPlatform::GetBusReportedDescription(DevInfoList list, const SpDevinfoData* devInfo, void* buffer,
                                                uint32_t bufferSize, uint32_t* requiredSize) {
    uint32_t error = 0;
    const Device* device = DescribedDevice(list, devInfo, &error);
    if (!device) return error;
    // Only the device's own product text counts here; the driver's description is left to the
    // registry property, so a caller can tell the two apart.
    if (device->product.empty()) return kErrorNotFound;
    return AnswerText(device->product, buffer, bufferSize, requiredSize);
}

bool SimPlatform::GetDeviceRegistryProperty(DevInfoList listHandle, const SpDevinfoData* devInfo, uint32_t property,
                                            uint32_t* regType, void* buffer, uint32_t bufferSize,
                                            uint32_t* requiredSize) {
    Request request = property == kSpdrpDeviceDesc   ? Request::PropertyDeviceDesc
                      : property == kSpdrpHardwareId ? Request::PropertyHardwareId
                      : property == kSpdrpDriver     ? Request::PropertyDriver
                                                     : Request::PropertyOther;
    // The scan reads only the driver key and hardware IDs of a device; the
    // rest describes it, aside of the scan's requests.
    if (IsDescribingProperty(listHandle, property)) {
        const uint32_t error = GetDescribingProperty(listHandle, devInfo, property, regType, buffer, bufferSize,
                                                     requiredSize);
        // Set directly and not through Fail, which would mark the log record of an earlier counted
        // request as failed.
        if (error != 0) m_lastError = error;
        return error == 0;
    }
    if (Injected(request, SubjectOf(listHandle, devInfo ? devInfo->Reserved : 0))) return false;
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!devInfo || devInfo->cbSize != kSpDevinfoDataSize) {
        Misuse("a registry property was asked for with a record whose cbSize is not 28");
        return Fail(kErrorInvalidUserBuffer);
    }
    int entry = EntryOf(*list, devInfo->Reserved);
    if (entry < 0) return Fail(kErrorInvalidParameter);

    const WideString* text = nullptr;
    const ReplyShape* shape = &PlainReply();
    bool terminated = true;  // a texts property; the hardware IDs carry their own terminators
    uint32_t type = kRegSz;
    if (list->cls == ListClass::HostControllers) {
        const HostController& hc = m_topology.hostControllers[(*list->entries)[entry]];
        // Of its properties a host controller answers only the description; anything else reads as
        // missing.
        if (request != Request::PropertyDeviceDesc || !hc.hasDescription) return Fail(kErrorInvalidData);
        text = &hc.description;
        shape = &hc.replyDescription;
    } else if (list->cls == ListClass::Devices) {
        const Device& device = m_topology.devices[(*list->entries)[entry]];
        if (request == Request::PropertyDriver) {
            if (device.failDriver) return Fail(device.failDriver.error);
            text = &device.driverKey;
            shape = &device.replyDriver;
        } else if (request == Request::PropertyHardwareId) {
            if (device.failHardwareId) return Fail(device.failHardwareId.error);
            text = &device.hardwareIdProperty;
            shape = &device.replyHardwareId;
            terminated = false;
            type = kRegMultiSz;
        } else {
            return Fail(kErrorInvalidData);
        }
    } else {
        return Fail(kErrorInvalidData);
    }
    if (shape->unterminated) terminated = false;
    // A driver key of 10 units takes 22 bytes with its terminator, hardware IDs of 10 units take
    // 20, and a shape shortened to 8 bytes makes either 8. The caller is told this shaped size, so
    // it cannot see from the size that the text was cut.
    std::size_t size = ShapedSize((text->size() + (terminated ? 1 : 0)) * sizeof(USB_WCHAR), *shape);
    // An unterminated text runs to the end of the caller's buffer.
    if (shape->unterminated && buffer && size > bufferSize) size = bufferSize / sizeof(USB_WCHAR) * sizeof(USB_WCHAR);
    if (requiredSize) *requiredSize = static_cast<uint32_t>(size);
    if (regType) *regType = type;
    // Size and type are already written at this point, so a call without a buffer, or with a small
    // one, still learns both.
    if (!buffer || bufferSize < size) return Fail(kErrorInsufficientBuffer);
    // Straight into the caller's buffer: a lookup reads this for every
    // device of the list, for every port.
    // The units as the text holds them, 16-bit in the machine's order as
    // everywhere else; what follows them (the terminator) is zero.
    static_assert(sizeof(USB_WCHAR) == sizeof(uint16_t), "16-bit texts");
    unsigned char* bytes = static_cast<unsigned char*>(buffer);
    // The shaped size may end inside the text or inside its terminator; taking the smaller one
    // keeps the copy within the text, and the rest is filled with zeros.
    const std::size_t textBytes = std::min(size, text->size() * sizeof(USB_WCHAR));
    if (textBytes > 0) std::memcpy(bytes, text->data(), textBytes);
    if (size > textBytes) std::memset(bytes + textBytes, 0, size - textBytes);
    return true;
}

// Releasing is not a counted request: it takes no call number and cannot be made to fail by
// injection. A second release of the same list is noted, since the first one removed it.
bool SimPlatform::DestroyDeviceInfoList(DevInfoList list) {
    if (m_lists.erase(list) == 0) {
        Misuse("a device list was destroyed that was not open");
        return Fail(kErrorInvalidHandle);
    }
    return true;
}

// Finds the object by the same steps as CreateFile, and has to be kept in step with it, but only
// looks at the head of the queue. It runs before Injected, so a failure injected into the open
// leaves the hub waiting for the next try.
Subject SimPlatform::OpenSubject(const USB_WCHAR* path) const {
    Subject subject;
    const WideString name = path ? WideString(path) : WideString();
    auto hc = m_hostControllerPaths.find(name);
    const WideString& kDeviceNamespace = WideDeviceNamespacePrefix();
    if (hc != m_hostControllerPaths.end()) {
        // The map points into the vector of host controllers, so the distance from its start is
        // the index.
        subject.hostController = static_cast<int>(hc->second - m_topology.hostControllers.data());
    } else if (name.compare(0, kDeviceNamespace.size(), kDeviceNamespace) == 0) {
        const WideString hubName = name.substr(kDeviceNamespace.size());
        auto pending = m_pendingOpens.find(hubName);
        if (pending != m_pendingOpens.end() && !pending->second.empty()) {
            subject.hub = pending->second.front();
        } else {
            auto any = m_hubsByName.find(hubName);
            if (any != m_hubsByName.end()) subject.hub = any->second;
        }
    }
    return subject;
}

Handle SimPlatform::CreateFile(const USB_WCHAR* path, uint32_t access, uint32_t share, uint32_t disposition,
                               uint32_t flagsAndAttributes) {
    if (Injected(Request::CreateFile, OpenSubject(path))) return kInvalidHandle;
    if (access != (kGenericRead | kGenericWrite) || share != (kFileShareRead | kFileShareWrite) ||
        disposition != kOpenExisting || flagsAndAttributes != 0) {
        // Noted only; the open goes on and can still succeed.
        Misuse("CreateFileW was called with other access, sharing, disposition or flags");
    }
    const WideString name = path ? WideString(path) : WideString();
    Target target;
    auto hc = m_hostControllerPaths.find(name);
    const WideString& kDeviceNamespace = WideDeviceNamespacePrefix();
    if (hc != m_hostControllerPaths.end()) {
        if (hc->second->failOpen) {
            Fail(hc->second->failOpen.error);
            return kInvalidHandle;
        }
        target.hostController = hc->second;
    } else if (name.compare(0, kDeviceNamespace.size(), kDeviceNamespace) == 0) {
        const WideString hubName = name.substr(kDeviceNamespace.size());
        auto pending = m_pendingOpens.find(hubName);
        if (pending != m_pendingOpens.end() && !pending->second.empty()) {
            // First named, first opened: when ports 1 and 2 both answered the name X, the first
            // open of X gets port 1's hub and the second gets port 2's.
            target.hub = pending->second.front();
            // Taken out before failOpen is looked at, so an open that fails has used its turn and
            // the next one reaches the following hub.
            pending->second.pop_front();
            if (pending->second.empty()) m_pendingOpens.erase(pending);
        } else {
            auto any = m_hubsByName.find(hubName);
            // For a name that is not waiting, such as a hub opened a second time, the index from
            // the constructor serves.
            if (any != m_hubsByName.end()) target.hub = any->second;
        }
        if (target.hub && target.hub->failOpen) {
            Fail(target.hub->failOpen.error);
            return kInvalidHandle;
        }
    }
    if (!target.hostController && !target.hub) {
        Fail(kErrorFileNotFound);
        return kInvalidHandle;
    }
    Handle handle = m_nextHandle;
    // As with lists, no number comes back, so a closed handle stays unknown.
    m_nextHandle += 4;
    m_handles.emplace(handle, target);
    return handle;
}

// Uncounted, like the release of a list; removing the entry is all there is to closing, and later
// requests on the handle then count as misuse.
bool SimPlatform::CloseHandle(Handle handle) {
    if (m_handles.erase(handle) == 0) {
        Misuse("a handle was closed that was not open");
        return Fail(kErrorInvalidHandle);
    }
    return true;
}

bool SimPlatform::DeviceIoControl(Handle handle, uint32_t code, const void* inBuffer, uint32_t inSize,
                                  void* outBuffer, uint32_t outSize, uint32_t* bytesReturned) {
    auto found = m_handles.find(handle);
    const Target* target = found == m_handles.end() ? nullptr : &found->second;
    // The kind is settled before Injected, which needs it for persistent failures and the log. A
    // code counts only on the right kind of handle: the root hub name asked of a hub stays
    // OtherIoctl and is refused below.
    Request request = Request::OtherIoctl;
    if (target && target->hostController && code == kIoctlUsbGetRootHubName) request = Request::RootHubName;
    if (target && target->hub) {
        if (code == kIoctlUsbGetNodeInformation) request = Request::NodeInformation;
        if (code == kIoctlUsbGetNodeConnectionInformationEx) request = Request::ConnectionInformation;
        if (code == kIoctlUsbGetNodeConnectionDriverkeyName) request = Request::DriverKeyName;
        if (code == kIoctlUsbGetNodeConnectionName) request = Request::ConnectionName;
    }
    Subject subject;
    if (target) subject.hub = target->hub;
    if (target && target->hostController) {
        subject.hostController = static_cast<int>(target->hostController - m_topology.hostControllers.data());
    }
    // Node information is about the hub as a whole and names no port. The other requests start
    // with the connection index, and four bytes are what ReadU32 takes.
    if (target && target->hub && request != Request::NodeInformation && inBuffer && inSize >= 4) {
        subject.connectionIndex = ReadU32(inBuffer, kConnInfoConnectionIndexOffset);
    }
    if (Injected(request, subject)) return false;
    // Every refusal from here on reports zero bytes; an injected failure has already returned and
    // leaves the caller's count untouched.
    if (bytesReturned) *bytesReturned = 0;
    if (!target) {
        Misuse("DeviceIoControl was sent to a handle that is not open");
        return Fail(kErrorInvalidHandle);
    }
    if (request == Request::OtherIoctl) {
        Misuse("DeviceIoControl was sent a request its device does not take");
        return Fail(kErrorInvalidFunction);
    }
    uint32_t written = 0;

    if (request == Request::RootHubName) {
        const HostController& hc = *target->hostController;
        if (hc.failRootHubName) return Fail(hc.failRootHubName.error);
        if (!hc.rootHub) return Fail(kErrorGenFailure);
        if (!outBuffer || outSize < kRootHubNameRecordSize) return Fail(kErrorInsufficientBuffer);
        written = WriteNameReply(outBuffer, outSize, 0, kRootHubNameOffset, hc.rootHub->name, hc.replyRootHubName);
        // The next open of this name is to reach this hub. It is queued under its full name even
        // if the reply was cut, so opening a cut name does not find it here.
        m_pendingOpens[hc.rootHub->name].push_back(hc.rootHub.get());
    } else if (request == Request::NodeInformation) {
        const Hub& hub = *target->hub;
        if (hub.failNodeInfo) return Fail(hub.failNodeInfo.error);
        if (!outBuffer || outSize < kNodeInfoSize) return Fail(kErrorInsufficientBuffer);
        unsigned char record[kNodeInfoSize];
        // The record is built whole and then cut by the shape; the caller's block holds at least
        // kNodeInfoSize, so the copy fits.
        written = static_cast<uint32_t>(ShapedSize(WriteHubNodeInformation(record, hub.portCount), hub.replyNodeInfo));
        std::memcpy(outBuffer, record, written);
    } else {
        const Hub& hub = *target->hub;
        const std::size_t minimum = request == Request::ConnectionInformation ? kConnInfoFixedSize
                                                                              : kConnectionNameRecordSize;
        // The index comes in and the reply goes out, so both blocks must be there and hold the
        // fixed part.
        if (!inBuffer || inSize < minimum || !outBuffer || outSize < minimum) {
            return Fail(kErrorInsufficientBuffer);
        }
        const uint32_t connectionIndex = ReadU32(inBuffer, kConnInfoConnectionIndexOffset);
        // Connection indexes start at 1. One past portCount is a mistake of the caller, while one
        // that merely has no entry in ports is answered as an empty port.
        if (connectionIndex == 0 || connectionIndex > hub.portCount) {
            Misuse("a port request named connection index " + std::to_string(connectionIndex) +
                   " of a hub with " + std::to_string(hub.portCount) + " ports");
            return Fail(kErrorInvalidParameter);
        }
        const Port& port = connectionIndex <= hub.ports.size() ? hub.ports[connectionIndex - 1] : EmptyPort();
        unsigned char* out = static_cast<unsigned char*>(outBuffer);

        if (request == Request::ConnectionInformation) {
            if (port.failConnectionInfo) return Fail(port.failConnectionInfo.error);
            // The reply's fixed part; the request's own bytes beyond it stay.
            unsigned char record[kConnInfoFixedSize];
            std::memset(record, 0, sizeof record);
            WriteU32(record, kConnInfoConnectionIndexOffset, connectionIndex);
            unsigned char* descriptor = record + kConnInfoDeviceDescriptorOffset;
            if (port.status == kDeviceConnected) {
                descriptor[0] = 18;  // bLength
                descriptor[1] = 1;   // bDescriptorType: device
                descriptor[2] = 0x00;
                descriptor[3] = 0x02;  // bcdUSB 2.00
                descriptor[4] = port.isHub ? 9 : 0;
                descriptor[17] = 1;  // bNumConfigurations
            }
            // Passed on as the topology gives it; a non-zero value here is part of how the scan
            // knows the board it looks for.
            record[kConnInfoCurrentConfigurationValueOffset] = port.config;
            // High speed unless the hub or device on the port tells another;
            // SuperSpeed too, where this hub's driver says so here.
            const int32_t speed = PortSpeed(port);
            uint8_t speedCode = speed > 0 ? SpeedCodeOf(speed) : 2;
            // Code 2 is high speed and higher codes are SuperSpeed. Unless this hub reports
            // SuperSpeed in this record, such a device shows as high speed here.
            if (speedCode > 2 && hub.superSpeedReport != SuperSpeedReport::Ex) speedCode = 2;
            record[kConnInfoSpeedOffset] = port.status != kDeviceConnected ? 0 : speedCode;
            record[kConnInfoDeviceIsHubOffset] = port.isHub ? 1 : 0;
            // Made up from the port: index 1 gives address 2. It is non-zero when connected and
            // differs between the ports of one hub, but not across hubs.
            uint16_t address = port.status == kDeviceConnected ? static_cast<uint16_t>(connectionIndex + 1) : 0;
            std::memcpy(record + kConnInfoDeviceAddressOffset, &address, sizeof address);
            WriteU32(record, kConnInfoNumberOfOpenPipesOffset, 0);
            WriteU32(record, kConnInfoConnectionStatusOffset, port.status);
            written = static_cast<uint32_t>(ShapedSize(sizeof record, port.replyConnectionInfo));
            std::memcpy(out, record, written);
        } else if (request == Request::DriverKeyName) {
            if (port.failDriverKey) return Fail(port.failDriverKey.error);
            const WideString* key = nullptr;
            if (port.status == kDeviceConnected && port.hub) key = &port.hub->driverKey;
            // Tested after the hub, so on a port that had both the device's key would be the
            // answer. With nothing connected the key stays null and the request is refused.
            if (port.status == kDeviceConnected && port.device >= 0) key = &m_topology.devices[port.device].driverKey;
            if (!key) return Fail(kErrorInvalidParameter);
            written = WriteNameReply(out, outSize, kConnNameActualLengthOffset, kConnNameOffset, *key,
                                     port.replyDriverKey);
        } else {
            if (port.failConnectionName) return Fail(port.failConnectionName.error);
            // Only a hub has a name to open; a port with a plain device is refused.
            if (port.status != kDeviceConnected || !port.hub) return Fail(kErrorInvalidParameter);
            written = WriteNameReply(out, outSize, kConnNameActualLengthOffset, kConnNameOffset, port.hub->name,
                                     port.replyConnectionName);
            // Queued for CreateFile just like the root hub, in the order in which the names were
            // answered.
            m_pendingOpens[port.hub->name].push_back(port.hub.get());
        }
    }
    if (bytesReturned) *bytesReturned = written;
    return true;
}

}  // namespace sim
}  // namespace vorn
