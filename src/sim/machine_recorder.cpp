/*
 * Passes platform calls through to an inner UsbPlatform, returns its answers, and builds a
 * Topology from what went by, so that a replay can give the same answers. Separate calls are tied
 * together by what they share: list entries by their Reserved value, opened handles by the path
 * they were opened with. A hub name read from a reply waits in m_pendingOpens until CreateFile
 * opens it, and a device's driver key waits in m_awaitingLookup until the next device list is
 * requested. What a lookup found is merged into the topology when its list is destroyed, so a
 * recording is complete only after the lists are closed.
 */
#include "sim/machine_recorder.h"

#include <algorithm>
#include <memory>

#include "scan/reply.h"
#include "text/text_convert.h"

namespace vorn {
namespace sim {
namespace {

// Declared ahead because ports and hubs clone each other in turn.
std::unique_ptr<Hub> CloneHub(const Hub& hub);

// A port owns its hub through a unique_ptr, so it is copied field by field. A field added to Port
// must be added here too, or it silently drops out of GetTopology. The device member is an index,
// which stays valid because GetTopology copies the device list in the same order.
Port ClonePort(const Port& port) {
    Port copy;
    copy.status = port.status;
    copy.isHub = port.isHub;
    copy.config = port.config;
    if (port.hub) copy.hub = CloneHub(*port.hub);
    copy.device = port.device;
    copy.failConnectionInfo = port.failConnectionInfo;
    copy.failDriverKey = port.failDriverKey;
    copy.failConnectionName = port.failConnectionName;
    copy.replyConnectionInfo = port.replyConnectionInfo;
    copy.replyDriverKey = port.replyDriverKey;
    copy.replyConnectionName = port.replyConnectionName;
    return copy;
}

// Recurses through the ports, so the whole tree below the hub is duplicated and the copy shares no
// hub with the recorder. As with ClonePort, new fields have to be added by hand.
std::unique_ptr<Hub> CloneHub(const Hub& hub) {
    std::unique_ptr<Hub> copy(new Hub);
    copy->name = hub.name;
    copy->driverKey = hub.driverKey;
    copy->portCount = hub.portCount;
    for (const Port& port : hub.ports) copy->ports.push_back(ClonePort(port));
    copy->failOpen = hub.failOpen;
    copy->failNodeInfo = hub.failNodeInfo;
    copy->replyNodeInfo = hub.replyNodeInfo;
    copy->vendorId = hub.vendorId;
    copy->productId = hub.productId;
    copy->manufacturer = hub.manufacturer;
    copy->product = hub.product;
    copy->serial = hub.serial;
    copy->speedKbps = hub.speedKbps;
    return copy;
}

// A name reply as far as the bytes returned hold it: the name, and how the
// reply differs from the whole one a driver writes for that name into the
// caller's buffer (no terminator, fewer bytes).
WideString ReadNameReply(const void* out, uint32_t outSize, uint32_t returned, std::size_t nameOffset,
                         ReplyShape* shape) {
    // The count returned may be larger than the buffer, and reading past the buffer's end must not
    // happen.
    const uint32_t size = std::min(returned, outSize);
    bool terminated = false;
    WideString name = ReadWideText(out, size, nameOffset, &terminated);
    *shape = ReplyShape();
    shape->unterminated = !terminated;
    const std::size_t units = name.size() + (terminated ? 1 : 0);
    const std::size_t room = outSize > nameOffset ? (outSize - nameOffset) / sizeof(USB_WCHAR) : 0;
    // The bytes a full reply would take, capped by the caller's buffer. With a name offset of 8
    // and two-byte units, a terminated name of two letters needs 8 + 3 * 2 = 14. A reply of 4
    // bytes holds no unit at all, so whole is 8 and the shape is shortened to 4.
    const std::size_t whole = nameOffset + std::min(units, room) * sizeof(USB_WCHAR);
    if (size < whole) shape->Shorten(size);
    return name;
}

// The same for a text property of `size` bytes.
WideString ReadTextProperty(const WideString& units, uint32_t size, ReplyShape* shape) {
    // Without a terminator end is npos, and substr then takes all the units.
    const std::size_t end = units.find(USB_WCHAR(0));
    *shape = ReplyShape();
    shape->unterminated = end == WideString::npos;
    const WideString text = units.substr(0, end);
    if (size < (text.size() + (shape->unterminated ? 0 : 1)) * sizeof(USB_WCHAR)) shape->Shorten(size);
    return text;
}

// The property's code units as far as the reply holds them.
WideString PropertyUnits(const void* buffer, uint32_t bufferSize, uint32_t size) {
    const uint32_t bytes = std::min(bufferSize, size);
    WideString units;
    // A unit is taken only when all its bytes are there: a reply of 5 bytes gives two units and
    // the odd byte is dropped. Zero units are kept, so a list of several texts survives whole.
    for (uint32_t at = 0; at + sizeof(USB_WCHAR) <= bytes; at += sizeof(USB_WCHAR)) {
        uint16_t unit;
        std::memcpy(&unit, static_cast<const unsigned char*>(buffer) + at, sizeof unit);
        units += static_cast<USB_WCHAR>(unit);
    }
    return units;
}

}  // namespace

MachineRecorder::MachineRecorder(UsbPlatform& inner) : m_inner(inner) {}

// Null for a list that failed to open or was already destroyed; the callers then return the inner
// answer and record nothing.
MachineRecorder::ListRecord* MachineRecorder::FindList(DevInfoList list) {
    auto found = m_lists.find(list);
    return found == m_lists.end() ? nullptr : &found->second;
}

// Turns the Reserved value of a device or interface record back into the entry's index in its
// list, since the later calls carry no index. The result is -1 for a value that no enumeration of
// this list has handed out.
long MachineRecorder::IndexOf(const ListRecord& list, std::uintptr_t reserved) const {
    auto found = list.byReserved.find(reserved);
    return found == list.byReserved.end() ? -1 : static_cast<long>(found->second);
}

DevInfoList MachineRecorder::GetClassDevs(const USB_GUID& classGuid, uint32_t flags) {
    const DevInfoList list = m_inner.GetClassDevs(classGuid, flags);
    ListRecord record;
    if (GuidEqual(classGuid, kGuidDevinterfaceUsbHostController)) {
        record.kind = ListRecord::Kind::HostControllers;
        if (list == kInvalidDevInfo) m_topology.failHostControllerList.Set(Error());
    } else if (GuidEqual(classGuid, kGuidDevinterfaceUsbDevice)) {
        record.kind = ListRecord::Kind::Devices;
        if (list == kInvalidDevInfo) m_topology.failDeviceList.Set(Error());
        // The driver key read last claims this list as its lookup. The claim is cleared at once,
        // even when the list failed, so that a later list cannot be credited to the same device.
        record.lookupFor = m_awaitingLookup;
        m_awaitingLookup = -1;
    }
    // Assignment replaces whatever an earlier list with the same handle value left behind.
    if (list != kInvalidDevInfo) m_lists[list] = std::move(record);
    return list;
}

bool MachineRecorder::EnumDeviceInterfaces(DevInfoList list, const SpDevinfoData* devInfo,
                                             const USB_GUID& interfaceClassGuid, uint32_t index,
                                             SpDeviceInterfaceData* interfaceData) {
    const bool ok = m_inner.EnumDeviceInterfaces(list, devInfo, interfaceClassGuid, index, interfaceData);
    ListRecord* record = FindList(list);
    if (!record) return ok;
    if (record->kind == ListRecord::Kind::HostControllers && !devInfo && ok) {
        // Asking for the same index twice in one list must lead to the same controller, not add a
        // second one.
        auto known = record->hostControllerAt.find(index);
        if (known == record->hostControllerAt.end()) {
            m_topology.hostControllers.emplace_back();
            record->hostControllerAt[index] = static_cast<int>(m_topology.hostControllers.size() - 1);
        }
        record->byReserved[interfaceData->Reserved] = index;
    } else if (record->kind == ListRecord::Kind::Devices && devInfo) {
        const long at = IndexOf(*record, devInfo->Reserved);
        if (at < 0) return ok;
        ListedDevice& listed = record->devices[static_cast<uint32_t>(at)];
        if (ok) {
            // The interface is filed under its device's index, so that GetDeviceInterfaceDetail,
            // which sees only the interface, writes to the right device.
            record->byReserved[interfaceData->Reserved] = static_cast<uint32_t>(at);
        } else if (index == 0) {
            listed.device.hasInterface = false;
        }
    }
    return ok;
}

// Files the entry's Reserved value under its index for the calls that follow. For a host
// controller list this is the same index EnumDeviceInterfaces used, which is how a description
// finds its controller.
bool MachineRecorder::EnumDeviceInfo(DevInfoList list, uint32_t index, SpDevinfoData* devInfo) {
    const bool ok = m_inner.EnumDeviceInfo(list, index, devInfo);
    ListRecord* record = FindList(list);
    if (!record || !ok) return ok;
    record->byReserved[devInfo->Reserved] = index;
    if (record->kind == ListRecord::Kind::Devices) record->devices[index].device.classGuid = devInfo->ClassGuid;
    return ok;
}

bool MachineRecorder::GetDeviceInterfaceDetail(DevInfoList list, const SpDeviceInterfaceData* interfaceData,
                                                 void* detail, uint32_t detailSize, uint32_t* requiredSize,
                                                 SpDevinfoData* devInfo) {
    uint32_t size = 0;
    // The caller may pass null for the size, but the recorder wants it either way, so a local
    // stands in.
    const bool ok = m_inner.GetDeviceInterfaceDetail(list, interfaceData, detail, detailSize,
                                                     requiredSize ? requiredSize : &size, devInfo);
    if (requiredSize) size = *requiredSize;
    // Fetched straight after the inner call, before other work could disturb it.
    const uint32_t error = ok ? 0 : Error();
    ListRecord* record = FindList(list);
    if (!record || !interfaceData) return ok;
    const long at = IndexOf(*record, interfaceData->Reserved);
    if (at < 0) return ok;

    WideString path;
    ReplyShape shape;
    if (ok && detail) {
        bool terminated = false;
        path = ReadWideText(detail, detailSize, kDetailDevicePathOffset, &terminated);
        shape.unterminated = !terminated;
    }
    if (record->kind == ListRecord::Kind::HostControllers) {
        auto hc = record->hostControllerAt.find(static_cast<uint32_t>(at));
        // A call without a buffer only asks for the size, which is not recorded for controllers;
        // its expected failure must not count as a failed detail read.
        if (hc == record->hostControllerAt.end() || !detail) return ok;
        HostController& node = m_topology.hostControllers[static_cast<std::size_t>(hc->second)];
        if (ok) {
            node.interfacePath = path;
            node.replyInterfaceDetail = shape;
        } else {
            node.failInterfaceDetail.Set(error);
        }
    } else if (record->kind == ListRecord::Kind::Devices) {
        ListedDevice& listed = record->devices[static_cast<uint32_t>(at)];
        // The sizing call normally fails for want of a buffer, so only the size is noted here.
        // FinishLookup decides later whether that size is worth keeping.
        if (!detail) {
            listed.sizeReported = true;
            listed.reportedSize = size;
        } else {
            listed.detailRead = true;
            if (ok) {
                listed.device.interfacePath = path;
                listed.device.replyInterfaceDetail = shape;
            } else {
                listed.device.failInterfaceDetail.Set(error);
            }
        }
    }
    return ok;
}

// Records three properties: a controller's description, and a device's driver key and hardware ID.
// A failed description leaves hasDescription untouched, whereas failed device properties are
// stored with their error so that a replay fails at the same step.
bool MachineRecorder::GetDeviceRegistryProperty(DevInfoList list, const SpDevinfoData* devInfo, uint32_t property,
                                                  uint32_t* regType, void* buffer, uint32_t bufferSize,
                                                  uint32_t* requiredSize) {
    uint32_t size = 0;
    const bool ok = m_inner.GetDeviceRegistryProperty(list, devInfo, property, regType, buffer, bufferSize,
                                                      requiredSize ? requiredSize : &size);
    if (requiredSize) size = *requiredSize;
    const uint32_t error = ok ? 0 : Error();
    ListRecord* record = FindList(list);
    if (!record || !devInfo) return ok;
    const long at = IndexOf(*record, devInfo->Reserved);
    if (at < 0) return ok;
    const WideString units = ok && buffer ? PropertyUnits(buffer, bufferSize, size) : WideString();

    if (record->kind == ListRecord::Kind::HostControllers && property == kSpdrpDeviceDesc) {
        auto hc = record->hostControllerAt.find(static_cast<uint32_t>(at));
        if (hc == record->hostControllerAt.end() || !ok) return ok;
        HostController& node = m_topology.hostControllers[static_cast<std::size_t>(hc->second)];
        node.hasDescription = true;
        node.description = ReadTextProperty(units, std::min(size, bufferSize), &node.replyDescription);
    } else if (record->kind == ListRecord::Kind::Devices) {
        ListedDevice& listed = record->devices[static_cast<uint32_t>(at)];
        if (property == kSpdrpDriver) {
            listed.driverRead = true;
            if (ok) {
                listed.driver = ReadTextProperty(units, std::min(size, bufferSize), &listed.replyDriver);
            } else {
                listed.failDriver.Set(error);
            }
        } else if (property == kSpdrpHardwareId) {
            // Only the device that matched the driver key is asked for it.
            listed.matched = true;
            if (ok) {
                // Kept with its zero units, unlike the driver key, because this property is a list
                // of texts.
                listed.device.hardwareIdProperty = units;
            } else {
                listed.device.failHardwareId.Set(error);
            }
        }
    }
    return ok;
}

bool MachineRecorder::DescribeDevice(DevInfoList list, const SpDevinfoData* devInfo,
                                       DeviceDescription* description) {
    const bool ok = m_inner.DescribeDevice(list, devInfo, description);
    ListRecord* record = FindList(list);
    if (!ok || !record || !devInfo || record->kind != ListRecord::Kind::Devices) return ok;
    const long at = IndexOf(*record, devInfo->Reserved);
    if (at < 0) return ok;
    // Kept with the device, so that a replay tells the same.
    Device& device = record->devices[static_cast<uint32_t>(at)].device;
    device.manufacturer = description->manufacturer;
    device.product = description->product;
    device.serial = description->serial;
    // An unknown speed does not overwrite one already noted.
    if (description->speedKbps > 0) device.speedKbps = description->speedKbps;
    return ok;
}

bool MachineRecorder::DescribeHub(Handle handle, DeviceDescription* description) {
    const bool ok = m_inner.DescribeHub(handle, description);
    auto found = m_handles.find(handle);
    // Only a handle that CreateFile tied to a hub has somewhere to put the texts.
    if (!ok || found == m_handles.end() || !found->second.hub) return ok;
    Hub& hub = *found->second.hub;
    // The two IDs are taken as a pair or not at all.
    if (description->vendorId >= 0 && description->productId >= 0) {
        hub.vendorId = description->vendorId;
        hub.productId = description->productId;
    }
    hub.manufacturer = description->manufacturer;
    hub.product = description->product;
    hub.serial = description->serial;
    if (description->speedKbps > 0) hub.speedKbps = description->speedKbps;
    return ok;
}

// Runs once per device list, just before its record goes away. The matched entry replaces the
// placeholder device that the driver key request created; other entries whose driver key was asked
// for go to m_unmatched.
void MachineRecorder::FinishLookup(ListRecord& list) {
    for (auto& entry : list.devices) {
        ListedDevice& listed = entry.second;
        if (listed.matched && list.lookupFor >= 0) {
            Device& device = m_topology.devices[static_cast<std::size_t>(list.lookupFor)];
            // Saved across the assignment below: the listed device has no key of its own, and the
            // speed seen in the port's connection information is the fallback when the description
            // told none.
            const WideString key = device.driverKey;
            const int32_t speed = device.speedKbps;
            device = listed.device;
            device.driverKey = key;
            if (device.speedKbps == 0) device.speedKbps = speed;
            device.listed = true;
            device.replyDriver = listed.replyDriver;
            // The size an honest sizing call reports for this path. With a path offset of 4 and
            // two-byte units, a terminated path of 10 units gives 4 + 11 * 2 = 26. A report of 26
            // is then left out as derivable, while 30 is kept, as is a report after which the
            // detail was not read.
            const std::size_t units = device.interfacePath.size() + (device.replyInterfaceDetail.unterminated ? 0 : 1);
            const uint32_t trueSize = static_cast<uint32_t>(kDetailDevicePathOffset + units * sizeof(USB_WCHAR));
            if (listed.sizeReported && (!listed.detailRead || listed.reportedSize != trueSize) &&
                device.hasInterface) {
                device.hasReportedDetailSize = true;
                device.reportedDetailSize = listed.reportedSize;
            }
            // The claim is used up, so no second entry can overwrite the device.
            list.lookupFor = -1;
            continue;
        }
        // An entry that was enumerated but not asked for its driver key had no part in the lookup.
        if (!listed.driverRead) continue;
        // Another entry of the list: kept so that a replayed lookup passes
        // over it as this one did.
        Device other;
        other.driverKey = listed.driver;
        other.failDriver = listed.failDriver;
        other.replyDriver = listed.replyDriver;
        other.classGuid = listed.device.classGuid;
        other.hardwareIdProperty = MultiString({});  // never read
        bool known = false;
        // Each port's lookup walks the device list again and passes the same entries, so without
        // this check they would pile up with every port. Failures are compared by whether there is
        // one, not by their code.
        for (const Device& seen : m_unmatched) {
            known = known || (seen.driverKey == other.driverKey && bool(seen.failDriver) == bool(other.failDriver) &&
                              seen.replyDriver.unterminated == other.replyDriver.unterminated &&
                              seen.replyDriver.shortened == other.replyDriver.shortened &&
                              seen.replyDriver.bytes == other.replyDriver.bytes);
        }
        if (!known) m_unmatched.push_back(other);
    }
}

bool MachineRecorder::DestroyDeviceInfoList(DevInfoList list) {
    auto found = m_lists.find(list);
    if (found != m_lists.end()) {
        // The findings must be merged before the record is erased, and the record goes before the
        // inner call, after which the handle value may be given out again.
        if (found->second.kind == ListRecord::Kind::Devices) FinishLookup(found->second);
        m_lists.erase(found);
    }
    return m_inner.DestroyDeviceInfoList(list);
}

Handle MachineRecorder::CreateFile(const USB_WCHAR* path, uint32_t access, uint32_t share, uint32_t disposition,
                                     uint32_t flagsAndAttributes) {
    const Handle handle = m_inner.CreateFile(path, access, share, disposition, flagsAndAttributes);
    const uint32_t error = handle == kInvalidHandle ? Error() : 0;
    const WideString name = path ? WideString(path) : WideString();
    HandleTarget target;
    // A hub is opened by the namespace prefix plus the name its parent reported, so cutting the
    // prefix off gives back the key under which DeviceIoControl queued the hub.
    if (name.compare(0, WideDeviceNamespacePrefix().size(), WideDeviceNamespacePrefix()) == 0) {
        auto pending = m_pendingOpens.find(name.substr(WideDeviceNamespacePrefix().size()));
        if (pending != m_pendingOpens.end() && !pending->second.empty()) {
            // Hubs that reported the same name are matched in the order they were reported, one
            // open for each.
            target.hub = pending->second.front();
            pending->second.pop_front();
        }
    }
    if (!target.hub) {
        // Searched from the newest, so when a path was recorded more than once the open goes to
        // the latest controller. With three controllers the indices visited are 2, 1, 0, and with
        // none the loop does not run.
        for (std::size_t i = m_topology.hostControllers.size(); i-- > 0;) {
            if (m_topology.hostControllers[i].interfacePath == name) {
                target.hostController = static_cast<int>(i);
                break;
            }
        }
    }
    // A failed open yields no handle to look up later, so the error goes to the target now.
    if (handle == kInvalidHandle) {
        if (target.hub) target.hub->failOpen.Set(error);
        if (target.hostController >= 0) {
            m_topology.hostControllers[static_cast<std::size_t>(target.hostController)].failOpen.Set(error);
        }
    } else if (target.hub || target.hostController >= 0) {
        m_handles[handle] = target;
    }
    return handle;
}

bool MachineRecorder::CloseHandle(Handle handle) {
    // Forgotten before the inner close, because the platform may reuse the value for the next
    // open.
    m_handles.erase(handle);
    return m_inner.CloseHandle(handle);
}

bool MachineRecorder::DeviceIoControl(Handle handle, uint32_t code, const void* inBuffer, uint32_t inSize,
                                        void* outBuffer, uint32_t outSize, uint32_t* bytesReturned) {
    // Requests and replies share one buffer: the port is read first.
    const uint32_t connectionIndex = inBuffer && inSize >= 4 ? ReadU32(inBuffer, 0) : 0;
    // A local count, since the caller may pass null while the recorder needs the number to judge
    // how much of the reply is real.
    uint32_t returned = 0;
    const bool ok = m_inner.DeviceIoControl(handle, code, inBuffer, inSize, outBuffer, outSize, &returned);
    if (bytesReturned) *bytesReturned = returned;
    const uint32_t error = ok ? 0 : Error();
    auto found = m_handles.find(handle);
    if (found == m_handles.end()) return ok;
    const HandleTarget target = found->second;

    if (target.hostController >= 0) {
        if (code != kIoctlUsbGetRootHubName) return ok;
        HostController& hc = m_topology.hostControllers[static_cast<std::size_t>(target.hostController)];
        if (!ok || !outBuffer) {
            hc.failRootHubName.Set(error);
            return ok;
        }
        // A repeated request keeps the hub already recorded, together with its ports.
        if (!hc.rootHub) hc.rootHub.reset(new Hub);
        hc.rootHub->name = ReadNameReply(outBuffer, outSize, returned, kRootHubNameOffset, &hc.replyRootHubName);
        // The raw pointer stays good while vectors of controllers or ports grow, because the hub
        // itself lives on the heap behind a unique_ptr.
        m_pendingOpens[hc.rootHub->name].push_back(hc.rootHub.get());
        return ok;
    }

    Hub& hub = *target.hub;
    if (code == kIoctlUsbGetNodeInformation) {
        if (!ok || !outBuffer || outSize <= kNodeInfoNumberOfPortsOffset) {
            hub.failNodeInfo.Set(error);
            return ok;
        }
        hub.portCount = static_cast<const unsigned char*>(outBuffer)[kNodeInfoNumberOfPortsOffset];
        if (returned < kNodeInfoSize) hub.replyNodeInfo.Shorten(returned);
        // Only ever grown, so asking again does not lose ports already recorded.
        if (hub.ports.size() < hub.portCount) hub.ports.resize(hub.portCount);
        return ok;
    }
    // Connection indices start at 1: port 1 is ports[0]. Zero means the request carried no index,
    // and a hub whose node information was not read has no ports to record into.
    if (connectionIndex == 0 || connectionIndex > hub.ports.size()) return ok;
    Port& port = hub.ports[connectionIndex - 1];
    const unsigned char* out = static_cast<const unsigned char*>(outBuffer);

    if (code == kIoctlUsbGetNodeConnectionInformationEx) {
        if (!ok || !out || outSize < kConnInfoFixedSize) {
            port.failConnectionInfo.Set(error);
            return ok;
        }
        port.status = ReadU32(out, kConnInfoConnectionStatusOffset);
        port.config = out[kConnInfoCurrentConfigurationValueOffset];
        if (returned < kConnInfoFixedSize) port.replyConnectionInfo.Shorten(returned);
        // Reset for every port, so that one port's speed cannot leak to the next; the driver key
        // request that follows copies it into the new device. The byte is read only if the reply
        // reaches it, and a code of 2 leaves the speed at zero.
        m_portSpeed = 0;
        if (returned > kConnInfoSpeedOffset && out[kConnInfoSpeedOffset] != 2) {
            m_portSpeed = SpeedCodeKbps(out[kConnInfoSpeedOffset]);
        }
        // The hub is created here so that the driver key and name requests that follow find it.
        // They rely on the connection information having been read first.
        if (port.status == kDeviceConnected && out[kConnInfoDeviceIsHubOffset] != 0 && !port.hub) {
            port.hub.reset(new Hub);
            port.hub->speedKbps = m_portSpeed;
        }
        port.isHub = port.hub != nullptr;
    } else if (code == kIoctlUsbGetNodeConnectionDriverkeyName) {
        if (!ok || !out) {
            port.failDriverKey.Set(error);
            return ok;
        }
        const WideString key = ReadNameReply(out, outSize, returned, kConnNameOffset, &port.replyDriverKey);
        // A hub keeps its key itself and gets no entry among the devices, so no lookup is awaited
        // for it.
        if (port.hub) {
            port.hub->driverKey = key;
        } else if (port.device < 0) {
            // Seen on the port; whether the device list has it, the lookup
            // that follows tells.
            Device device;
            device.driverKey = key;
            // Stays false unless FinishLookup finds the device, which lets a replay show a port
            // whose device is missing from the list.
            device.listed = false;
            device.hardwareIdProperty.clear();
            device.speedKbps = m_portSpeed;
            m_topology.devices.push_back(device);
            port.device = static_cast<int>(m_topology.devices.size() - 1);
            // Picked up by the next device list in GetClassDevs.
            m_awaitingLookup = port.device;
        }
    } else if (code == kIoctlUsbGetNodeConnectionName) {
        if (!ok || !out || !port.hub) {
            port.failConnectionName.Set(error);
            return ok;
        }
        port.hub->name = ReadNameReply(out, outSize, returned, kConnNameOffset, &port.replyConnectionName);
        // Queued for CreateFile, which recognises the hub by this name alone.
        m_pendingOpens[port.hub->name].push_back(port.hub.get());
    }
    return ok;
}

// Returns a deep copy, so recording can go on without changing a topology already handed out.
// Controllers are rebuilt field by field because they own their root hubs.
Topology MachineRecorder::GetTopology() const {
    Topology copy;
    for (const HostController& hc : m_topology.hostControllers) {
        HostController node;
        node.hasDescription = hc.hasDescription;
        node.description = hc.description;
        node.interfacePath = hc.interfacePath;
        if (hc.rootHub) node.rootHub = CloneHub(*hc.rootHub);
        node.failInterfaceDetail = hc.failInterfaceDetail;
        node.failOpen = hc.failOpen;
        node.failRootHubName = hc.failRootHubName;
        node.replyDescription = hc.replyDescription;
        node.replyInterfaceDetail = hc.replyInterfaceDetail;
        node.replyRootHubName = hc.replyRootHubName;
        copy.hostControllers.push_back(std::move(node));
    }
    // Copied first and in order, since ports refer to devices by index; the unmatched entries may
    // only be appended after them.
    copy.devices = m_topology.devices;
    for (const Device& other : m_unmatched) {
        bool onPort = false;
        for (const Device& device : m_topology.devices) onPort = onPort || device.driverKey == other.driverKey;
        // An entry passed over in one port's lookup is often the device of another port. With
        // devices A and B on two ports, the lookup for B passes A, which is already in the list
        // and is not added again. An entry whose key could not be read is kept regardless, as it
        // cannot be told by its key.
        if (!onPort || other.failDriver) copy.devices.push_back(other);
    }
    copy.failHostControllerList = m_topology.failHostControllerList;
    copy.failDeviceList = m_topology.failDeviceList;
    return copy;
}

}  // namespace sim
}  // namespace vorn
