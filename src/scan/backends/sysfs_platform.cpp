#include "scan/backends/sysfs_platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "scan/backends/sysfs_names.h"
#include "scan/reply.h"
#include "text/text_convert.h"

namespace vorn {

using sysfs::Model;
using Held = sysfs::Model::Held;
using sysfs::Number;

namespace {

constexpr uint32_t kDeviceFailedEnumeration = 2;

// The mount point the platform shows in host-controller paths, whatever
// folder it reads: logs and recorded topologies do not depend on it.
const char kSysfsMount[] = "/sys";
const char kDriverKeyClass[] = "{36FC9E60-C465-11CF-8056-444553540000}\\";

// Windows' codes for the three kinds of request. A device that is gone has
// its own code in each; a fact that cannot be read or makes no sense is
// what Windows reports for a property that is not there (setup interface)
// or for a device that does not answer (hub driver).
uint32_t PropertyError(int error, bool gone) {
    if (gone) return kErrorNoSuchDevice;
    if (error == EACCES || error == EPERM) return kErrorAccessDenied;
    return kErrorInvalidData;
}

uint32_t IoctlError(int error, bool gone) {
    if (gone) return kErrorDeviceNotConnected;
    if (error == EACCES || error == EPERM) return kErrorAccessDenied;
    return kErrorGenFailure;
}

uint32_t OpenError(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return kErrorFileNotFound;
        case EACCES:
        case EPERM: return kErrorAccessDenied;
        case ELOOP: return kErrorCantResolveFilename;
        case ENAMETOOLONG: return kErrorFilenameExcedRange;
        case EMFILE:
        case ENFILE: return kErrorTooManyOpenFiles;
        case ENOMEM: return kErrorNotEnoughMemory;
        default: return kErrorGenFailure;
    }
}

// Device-reported text for showing: UTF-8 as far as it is valid, control
// characters (C0, DEL, C1, the line and paragraph separators) as blanks so
// it cannot break a log line.
WideString ShownText(const std::string& text) {
    WideString wide = Utf8ToUtf16(text);
    for (USB_WCHAR& c : wide) {
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) c = u' ';
    }
    return wide;
}

// A property's answer: its size and type, and the text itself where the
// buffer holds it; else the error for the request.
uint32_t CopyProperty(const WideString& data, uint32_t type, uint32_t* regType, void* buffer, uint32_t bufferSize,
                      uint32_t* requiredSize) {
    const uint32_t size = static_cast<uint32_t>(data.size() * sizeof(USB_WCHAR));
    if (requiredSize) *requiredSize = size;
    if (regType) *regType = type;
    if (!buffer || bufferSize < size) return kErrorInsufficientBuffer;
    static_assert(sizeof(USB_WCHAR) == 2, "wide texts are 16-bit");
    std::memcpy(buffer, data.data(), size);
    return 0;
}

// Texts of the answers, widened where they are made: kernel names, numbers
// and the fixed parts are ASCII.
void AppendAscii(WideString* to, const char* text) {
    for (; *text; ++text) *to += static_cast<USB_WCHAR>(static_cast<unsigned char>(*text));
}

void AppendName(WideString* to, const std::string& name) {
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            *to += Utf8ToUtf16(name);  // not a kernel name; made as any text is
            return;
        }
    }
    for (char c : name) *to += static_cast<USB_WCHAR>(c);
}

// A number as printf's "%0*u" writes it.
void AppendDecimal(WideString* to, uint32_t value, int width) {
    USB_WCHAR digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<USB_WCHAR>(u'0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (; width > n; --width) *to += u'0';
    while (n > 0) *to += digits[--n];
}

// A copy of a few dozen to a few hundred bytes in 16-byte steps, the last
// step overlapping the one before it: what the lookup's answers are, without
// a call.
inline void CopyShort(void* to, const void* from, std::size_t bytes) {
    unsigned char* out = static_cast<unsigned char*>(to);
    const unsigned char* in = static_cast<const unsigned char*>(from);
    if (bytes < 16) {
        std::memcpy(out, in, bytes);
        return;
    }
    std::size_t at = 0;
    for (; at + 16 < bytes; at += 16) std::memcpy(out + at, in + at, 16);
    std::memcpy(out + bytes - 16, in + bytes - 16, 16);
}

// Windows' USB_DEVICE_SPEED from the kernel's Mbit/s text.
uint8_t SpeedCode(const sysfs::Text& speed) {
    if (speed.error != 0) return 1;
    if (speed.value == "1.5") return 0;  // UsbLowSpeed
    if (speed.value == "12") return 1;   // UsbFullSpeed
    if (speed.value == "480") return 2;  // UsbHighSpeed
    uint32_t mbits = 0;
    if (sysfs::ParseNumber(speed.value, 10, 1000000, &mbits) && mbits >= 5000) return 3;  // UsbSuperSpeed
    return 1;
}

// The kernel's Mbit/s text as kbit/s; 0 when it is none.
int32_t SpeedKbps(const sysfs::Text& speed) {
    if (speed.error != 0) return 0;
    if (speed.value == "1.5") return 1500;
    uint32_t mbits = 0;
    if (!sysfs::ParseNumber(speed.value, 10, 1000000, &mbits) || mbits == 0) return 0;
    return static_cast<int32_t>(mbits) * 1000;
}

}  // namespace

// What the requests answer about a device, made once from its facts.
// error is the errno of the fact missing.
struct LinuxSysfsPlatform::Answers {
    bool made = false;
    int keyError = 0, idsError = 0, pathError = 0;
    WideString driverKey, hardwareIds, deviceNode;
    WideString driverProperty;  // the key with its terminator, as the property reads
    bool descriptionMade = false;  // root hubs: their controller's description
    WideString description;
};

struct LinuxSysfsPlatform::Snapshot {
    static constexpr std::size_t kNoEntry = ~std::size_t{0};
    Snapshot(const std::string& root, Work& work)
        : model(root, work), answers(model.All().size()), deviceEntry(model.All().size(), kNoEntry),
          deviceKeys(model.Devices().size()) {
        const std::vector<Device*>& devices = model.Devices();
        for (std::size_t entry = 0; entry < devices.size(); ++entry) deviceEntry[devices[entry]->index] = entry;
    }
    Model model;
    std::vector<Answers> answers;  // by Device::index
    // The device list's driver properties, by entry, once made: the lookup
    // asks for them about n * n / 2 times a scan.
    std::vector<std::size_t> deviceEntry;  // by Device::index: its entry in the device list
    std::vector<KeyAnswer> deviceKeys;
};

struct LinuxSysfsPlatform::List {
    enum class Class { HostControllers, Devices, Other } cls;
    // The model's, which outlives every list: a lookup's list costs no copy.
    const std::vector<Device*>* entries = &kNoEntries;
    static const std::vector<Device*> kNoEntries;
};

const std::vector<sysfs::Device*> LinuxSysfsPlatform::List::kNoEntries;

struct LinuxSysfsPlatform::OpenDevice {
    enum class Kind { HostController, Hub } kind;
    std::unique_ptr<Held> folder;  // held while the handle is open; the device is read through it

    Device& device() const { return folder->device(); }
};

LinuxSysfsPlatform::LinuxSysfsPlatform(std::string sysfsRoot) : m_root(std::move(sysfsRoot)) {
    while (m_root.size() > 1 && m_root.back() == '/') m_root.pop_back();
}

LinuxSysfsPlatform::~LinuxSysfsPlatform() = default;

bool LinuxSysfsPlatform::Fail(uint32_t error) {
    m_lastError = error;
    return false;
}

LinuxSysfsPlatform::Snapshot& LinuxSysfsPlatform::Hold() {
    if (!m_snapshot) m_snapshot.reset(new Snapshot(m_root, m_work));
    return *m_snapshot;
}

void LinuxSysfsPlatform::ReleaseIfIdle() {
    // The scan is over when it holds nothing: the next one looks again.
    if (m_lists.empty() && m_handles.empty()) m_snapshot.reset();
}

const LinuxSysfsPlatform::List* LinuxSysfsPlatform::FindList(DevInfoList list) {
    // The lookup asks about one list twice for every device in it: the
    // list found last is at hand.
    if (list == m_foundHandle) return m_found;
    auto found = m_lists.find(list);
    if (found == m_lists.end()) return nullptr;
    m_foundHandle = list;
    m_found = found->second.get();
    m_foundKeys = m_found->cls == List::Class::Devices ? &m_snapshot->deviceKeys : nullptr;
    return m_found;
}

sysfs::Device* LinuxSysfsPlatform::FindDevice(const List& list, std::uintptr_t reserved) {
    if (reserved == 0 || reserved > list.entries->size()) return nullptr;
    return (*list.entries)[reserved - 1];
}

// The driver key, hardware IDs and device node of a device, made once from
// the facts the model read.
inline const LinuxSysfsPlatform::Answers& LinuxSysfsPlatform::AnswersFor(Device& device) {
    Answers& answers = m_snapshot->answers[device.index];
    return answers.made ? answers : MakeAnswers(device, answers);
}

// Out of line: the lookup asks for a device's answers about n / 2 times a
// scan, and only the first one makes them.
const LinuxSysfsPlatform::Answers& LinuxSysfsPlatform::MakeAnswers(Device& device, Answers& answers) {
    m_snapshot->model.Read(device);
    answers.made = true;
    // Unique per device, and not the same for a device plugged in again at
    // the same place (its address changes).
    const Number& devnum = device.devnum;
    answers.keyError = devnum.error != 0 ? devnum.error : devnum.value == 0 || devnum.value > 999 ? EINVAL : 0;
    answers.pathError = answers.keyError;
    if (answers.keyError == 0) {
        WideString& key = answers.driverKey;
        key.reserve(sizeof kDriverKeyClass + device.name.size() + 5);
        AppendAscii(&key, kDriverKeyClass);
        AppendName(&key, device.name);
        key += USB_WCHAR('#');
        AppendDecimal(&key, devnum.value, 1);
        answers.driverProperty.reserve(key.size() + 1);
        answers.driverProperty = key;
        answers.driverProperty += USB_WCHAR(0);
        // The lookup's requests about this device are answered from here.
        const std::size_t entry = m_snapshot->deviceEntry[device.index];
        if (entry != Snapshot::kNoEntry) {
            m_snapshot->deviceKeys[entry] = KeyAnswer{answers.driverProperty.data(),
                                                      static_cast<uint32_t>(answers.driverProperty.size() * 2)};
        }
        // The device node a burning tool opens.
        WideString& node = answers.deviceNode;
        AppendAscii(&node, "/dev/bus/usb/");
        AppendDecimal(&node, device.Busnum(), 3);
        node += USB_WCHAR('/');
        AppendDecimal(&node, devnum.value, 3);
    }
    // The hardware IDs as Windows gives them, most specific first.
    answers.idsError = device.idVendor.error != 0    ? device.idVendor.error
                       : device.idProduct.error != 0 ? device.idProduct.error
                                                     : device.bcdDevice.error;
    if (answers.idsError == 0) {
        char full[48], plain[40];
        std::snprintf(full, sizeof full, "USB\\VID_%04X&PID_%04X&REV_%04X", static_cast<unsigned>(device.idVendor.value),
                      static_cast<unsigned>(device.idProduct.value), static_cast<unsigned>(device.bcdDevice.value));
        std::snprintf(plain, sizeof plain, "USB\\VID_%04X&PID_%04X", static_cast<unsigned>(device.idVendor.value),
                      static_cast<unsigned>(device.idProduct.value));
        answers.hardwareIds = Utf8ToUtf16(full) + USB_WCHAR(0) + Utf8ToUtf16(plain) + USB_WCHAR(0) + USB_WCHAR(0);
    }
    return answers;
}

bool LinuxSysfsPlatform::StillThere(const Device& device) { return m_snapshot->model.StillThere(device); }

bool LinuxSysfsPlatform::StillThereOnVisit(Way way, std::uintptr_t by, std::uintptr_t at, Device& device,
                                           int hubFolder, bool opens, bool read) {
    Visit& visit = m_visit;
    if (!opens && visit.way == way && visit.by == by && visit.at == at && visit.device == &device &&
        visit.request + 1 >= m_requests && visit.left > 0) {
        visit.request = m_requests;
        --visit.left;
        return true;
    }
    Model& model = m_snapshot->model;
    const bool there = read ? model.ReadIfStillThere(device, hubFolder) : model.StillThere(device, hubFolder);
    visit = Visit();
    // A port's visit: the driver key and the hub name; an entry's: the
    // interface detail, its size and then itself.
    if (there && opens) visit = Visit{way, by, at, &device, m_requests, 2};
    return there;
}

void LinuxSysfsPlatform::StillVisiting(Way way, std::uintptr_t by, std::uintptr_t at) {
    if (m_visit.way == way && m_visit.by == by && m_visit.at == at && m_visit.request + 1 >= m_requests) {
        m_visit.request = m_requests;
    }
}

DevInfoList LinuxSysfsPlatform::GetClassDevs(const USB_GUID& classGuid, uint32_t flags) {
    ++m_requests;
    std::unique_ptr<List> list(new List);
    list->cls = GuidEqual(classGuid, kGuidDevinterfaceUsbHostController) ? List::Class::HostControllers
                : GuidEqual(classGuid, kGuidDevinterfaceUsbDevice)      ? List::Class::Devices
                                                                        : List::Class::Other;
    const Model& model = Hold().model;
    if (list->cls != List::Class::Other) {
        if (int error = model.ListError()) {
            Fail(error == EACCES || error == EPERM ? kErrorAccessDenied : kErrorGenFailure);
            ReleaseIfIdle();
            return kInvalidDevInfo;
        }
        list->entries = list->cls == List::Class::HostControllers ? &model.RootHubs() : &model.Devices();
    }
    (void)flags;
    const DevInfoList handle = m_nextList;
    m_nextList += 0x10;
    m_lists.emplace(handle, std::move(list));
    return handle;
}

bool LinuxSysfsPlatform::EnumDeviceInterfaces(DevInfoList listHandle, const SpDevinfoData* devInfo,
                                              const USB_GUID& interfaceClassGuid, uint32_t index,
                                              SpDeviceInterfaceData* interfaceData) {
    ++m_requests;
    m_keyGiven = nullptr;
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!interfaceData || interfaceData->cbSize != kSpDeviceInterfaceDataSize) return Fail(kErrorInvalidUserBuffer);
    const USB_GUID& listGuid = list->cls == List::Class::HostControllers ? kGuidDevinterfaceUsbHostController
                                                                         : kGuidDevinterfaceUsbDevice;
    if (list->cls == List::Class::Other || !GuidEqual(interfaceClassGuid, listGuid)) return Fail(kErrorNoMoreItems);
    std::uintptr_t entry = 0;
    if (devInfo) {
        if (devInfo->cbSize != kSpDevinfoDataSize) return Fail(kErrorInvalidUserBuffer);
        if (!FindDevice(*list, devInfo->Reserved)) return Fail(kErrorInvalidParameter);
        // Every USB device has one interface: its device node.
        if (index != 0) return Fail(kErrorNoMoreItems);
        entry = devInfo->Reserved;
        StillVisiting(Way::Entry, listHandle, entry);
    } else {
        if (index >= list->entries->size()) return Fail(kErrorNoMoreItems);
        entry = static_cast<std::uintptr_t>(index) + 1;
    }
    interfaceData->InterfaceClassGuid = listGuid;
    interfaceData->Flags = 1;  // SPINT_ACTIVE
    interfaceData->Reserved = entry;
    return true;
}

bool LinuxSysfsPlatform::EnumDeviceInfo(DevInfoList listHandle, uint32_t index, SpDevinfoData* devInfo) {
    ++m_requests;
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!devInfo || devInfo->cbSize != kSpDevinfoDataSize) return Fail(kErrorInvalidUserBuffer);
    if (index >= list->entries->size()) return Fail(kErrorNoMoreItems);
    devInfo->ClassGuid = kGuidClassUsb;
    devInfo->DevInst = index + 1;
    devInfo->Reserved = static_cast<std::uintptr_t>(index) + 1;
    return true;
}

bool LinuxSysfsPlatform::GetDeviceInterfaceDetail(DevInfoList listHandle, const SpDeviceInterfaceData* interfaceData,
                                                  void* detail, uint32_t detailSize, uint32_t* requiredSize,
                                                  SpDevinfoData* devInfo) {
    ++m_requests;
    m_keyGiven = nullptr;
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!interfaceData) return Fail(kErrorInvalidParameter);
    Device* device = FindDevice(*list, interfaceData->Reserved);
    if (!device) return Fail(kErrorInvalidParameter);

    if (!StillThereOnVisit(Way::Entry, listHandle, interfaceData->Reserved, *device, -1, false,
                           list->cls != List::Class::HostControllers)) {
        return Fail(kErrorNoSuchDevice);
    }
    WideString path;
    if (list->cls == List::Class::HostControllers) {
        path = Utf8ToUtf16(std::string(kSysfsMount) + "/" + device->rel);
    } else {
        const Answers& answers = AnswersFor(*device);
        if (answers.pathError != 0) return Fail(PropertyError(answers.pathError, false));
        path = answers.deviceNode;
    }
    const uint32_t needed = static_cast<uint32_t>(kDetailDevicePathOffset + (path.size() + 1) * sizeof(USB_WCHAR));
    if (!detail) {
        if (detailSize != 0) return Fail(kErrorInvalidUserBuffer);
        if (requiredSize) *requiredSize = needed;
        return Fail(kErrorInsufficientBuffer);
    }
    if (detailSize < kDetailCbSize || ReadU32(detail, 0) != kDetailCbSize) return Fail(kErrorInvalidUserBuffer);
    if (requiredSize) *requiredSize = needed;
    if (detailSize < needed) return Fail(kErrorInsufficientBuffer);
    unsigned char* bytes = static_cast<unsigned char*>(detail);
    for (std::size_t i = 0; i <= path.size(); ++i) {
        const uint16_t unit = i < path.size() ? static_cast<uint16_t>(path[i]) : 0;
        std::memcpy(bytes + kDetailDevicePathOffset + i * sizeof unit, &unit, sizeof unit);
    }
    if (devInfo) {
        if (devInfo->cbSize != kSpDevinfoDataSize) return Fail(kErrorInvalidUserBuffer);
        devInfo->ClassGuid = kGuidClassUsb;
        devInfo->DevInst = static_cast<uint32_t>(interfaceData->Reserved);
        devInfo->Reserved = interfaceData->Reserved;
    }
    return true;
}

bool LinuxSysfsPlatform::GetDeviceRegistryProperty(DevInfoList listHandle, const SpDevinfoData* devInfo,
                                                   uint32_t property, uint32_t* regType, void* buffer,
                                                   uint32_t bufferSize, uint32_t* requiredSize) {
    ++m_requests;
    // The lookup's request, about n * n / 2 times a scan: a driver property
    // of the list asked about last, made already, that fits, is a copy.
    // Everything else, failures included, takes the way below.
    if (listHandle == m_foundHandle && m_foundKeys && property == kSpdrpDriver && devInfo &&
        devInfo->cbSize == kSpDevinfoDataSize && devInfo->Reserved - 1 < m_foundKeys->size()) {
        const KeyAnswer& key = (*m_foundKeys)[devInfo->Reserved - 1];
        if (key.units && buffer && bufferSize >= key.bytes) {
            if (regType) *regType = kRegSz;
            if (requiredSize) *requiredSize = key.bytes;
            CopyShort(buffer, key.units, key.bytes);
            return true;
        }
    }
    return AnyProperty(listHandle, devInfo, property, regType, buffer, bufferSize, requiredSize);
}

bool LinuxSysfsPlatform::AnyProperty(DevInfoList listHandle, const SpDevinfoData* devInfo, uint32_t property,
                                     uint32_t* regType, void* buffer, uint32_t bufferSize, uint32_t* requiredSize) {
    const List* list = FindList(listHandle);
    if (!list) return Fail(kErrorInvalidHandle);
    if (!devInfo || devInfo->cbSize != kSpDevinfoDataSize) return Fail(kErrorInvalidUserBuffer);
    Device* device = FindDevice(*list, devInfo->Reserved);
    if (!device) return Fail(kErrorInvalidParameter);

    if (property == kSpdrpDriver && list->cls != List::Class::HostControllers) {
        // The lookup asks this of every device in the list for every port,
        // so it is answered from the snapshot alone: the key names the
        // device the list was made of. Whether that device is still there
        // is asked by the requests about the one that matched.
        const Answers& answers = AnswersFor(*device);
        if (answers.keyError != 0) return Fail(PropertyError(answers.keyError, !StillThere(*device)));
        const uint32_t error = CopyProperty(answers.driverProperty, kRegSz, regType, buffer, bufferSize, requiredSize);
        return error == 0 || Fail(error);
    }
    return OtherProperty(listHandle, list, device, devInfo, property, regType, buffer, bufferSize, requiredSize);
}

// Every property but the lookup's driver keys, kept out of its way: the
// lookup's requests pay for no frame this part needs.
bool LinuxSysfsPlatform::OtherProperty(DevInfoList listHandle, const List* list, Device* device,
                                       const SpDevinfoData* devInfo, uint32_t property, uint32_t* regType,
                                       void* buffer, uint32_t bufferSize, uint32_t* requiredSize) {
    Model& model = m_snapshot->model;
    const Device* keyGiven = m_keyGiven;
    m_keyGiven = nullptr;
    WideString text;
    const WideString* data = &text;
    uint32_t type = kRegSz;
    int error = 0;
    if (list->cls == List::Class::HostControllers) {
        if (property != kSpdrpDeviceDesc) return Fail(kErrorInvalidData);
        // Opens a visit of the root hub that the controller's interface
        // detail shares; the root hub is read whole in it.
        if (!StillThereOnVisit(Way::Entry, listHandle, devInfo->Reserved, *device, -1, true, true)) {
            return Fail(kErrorNoSuchDevice);
        }
        // The root hub's product text, then the controller's driver, the bus
        // number and the controller's name, which tell two controllers of
        // one kind apart.
        const sysfs::Controller& controller = model.ControllerOf(*device);
        error = controller.error;
        Answers& answers = m_snapshot->answers[device->index];
        if (error == 0 && !answers.descriptionMade) {
            answers.descriptionMade = true;
            const std::string product = controller.product.error != 0 || controller.product.value.empty()
                                            ? "USB host controller"
                                            : controller.product.value;
            std::string details = controller.driver;
            details += (details.empty() ? "" : ", ") + std::string("bus ") + std::to_string(device->Busnum());
            if (!controller.folder.empty()) details += ", " + controller.folder;
            answers.description = ShownText(product + " (" + details + ")");
        }
        text = answers.description + USB_WCHAR(0);
    } else if (property == kSpdrpHardwareId && keyGiven == device) {
        // The lookup that a port's driver key was asked for has found that
        // very device: it is still the port's visit, which looked a moment
        // ago, and it opens the entry's visit without another look.
        m_visit = Visit{Way::Entry, listHandle, devInfo->Reserved, device, m_requests, 2};
        const Answers& answers = AnswersFor(*device);
        error = answers.idsError;
        data = &answers.hardwareIds;
        type = kRegMultiSz;
    } else {
        if (!StillThereOnVisit(Way::Entry, listHandle, devInfo->Reserved, *device, -1, true,
                               property == kSpdrpHardwareId)) {
            return Fail(kErrorNoSuchDevice);
        }
        if (property == kSpdrpHardwareId) {
            const Answers& answers = AnswersFor(*device);
            error = answers.idsError;
            data = &answers.hardwareIds;
            type = kRegMultiSz;
        } else if (property == kSpdrpDeviceDesc) {
            model.Texts(*device);
            error = device->product.error;
            text = ShownText(device->product.value) + USB_WCHAR(0);
        } else {
            return Fail(kErrorInvalidData);
        }
    }
    if (error != 0) return Fail(PropertyError(error, !StillThere(*device)));
    const uint32_t copied = CopyProperty(*data, type, regType, buffer, bufferSize, requiredSize);
    return copied == 0 || Fail(copied);
}

// The string descriptors the kernel read when the device was plugged in,
// read once per snapshot; a device without one, or gone since, just has no
// such text. The last-error code stays as the scan's requests left it.
bool LinuxSysfsPlatform::DescribeDevice(DevInfoList listHandle, const SpDevinfoData* devInfo,
                                        DeviceDescription* description) {
    ++m_requests;
    const List* list = FindList(listHandle);
    if (!list || !devInfo || !description || list->cls != List::Class::Devices) return false;
    Device* device = FindDevice(*list, devInfo->Reserved);
    // Not one of the scan's requests: what the snapshot holds is answer
    // enough, and a device gone since the snapshot fails the scan's own
    // requests about it just after.
    if (!device) return false;
    StillVisiting(Way::Entry, listHandle, devInfo->Reserved);
    m_snapshot->model.Texts(*device);
    description->manufacturer = ShownText(device->manufacturer.value);
    description->product = ShownText(device->product.value);
    description->serial = ShownText(device->serial.value);
    description->speedKbps = SpeedKbps(device->speed);
    return !description->manufacturer.empty() || !description->product.empty() || !description->serial.empty() ||
           description->speedKbps > 0;
}

// A hub's IDs, texts and speed, from the model as its open read it; not a
// request either.
bool LinuxSysfsPlatform::DescribeHub(Handle handle, DeviceDescription* description) {
    ++m_requests;
    m_keyGiven = nullptr;
    auto found = m_handles.find(handle);
    if (found == m_handles.end() || !description || found->second->kind != OpenDevice::Kind::Hub) return false;
    Device& device = found->second->device();
    m_snapshot->model.Read(device);
    m_snapshot->model.Texts(device);
    if (device.idVendor.error == 0 && device.idProduct.error == 0) {
        description->vendorId = static_cast<int32_t>(device.idVendor.value);
        description->productId = static_cast<int32_t>(device.idProduct.value);
    }
    description->manufacturer = ShownText(device.manufacturer.value);
    description->product = ShownText(device.product.value);
    description->serial = ShownText(device.serial.value);
    description->speedKbps = SpeedKbps(device.speed);
    return true;
}

bool LinuxSysfsPlatform::DestroyDeviceInfoList(DevInfoList list) {
    ++m_requests;
    m_keyGiven = nullptr;
    if (list == m_foundHandle) m_foundHandle = 0, m_found = nullptr, m_foundKeys = nullptr;
    if (m_lists.erase(list) == 0) return Fail(kErrorInvalidHandle);
    ReleaseIfIdle();
    return true;
}

Handle LinuxSysfsPlatform::CreateFile(const USB_WCHAR* widePath, uint32_t, uint32_t, uint32_t, uint32_t) {
    ++m_requests;
    m_keyGiven = nullptr;
    if (!widePath) {
        Fail(kErrorPathNotFound);
        return kInvalidHandle;
    }
    const std::string path = Utf16ToUtf8(widePath, WideLength(widePath));
    OpenDevice::Kind kind;
    std::string name;
    const std::string mount = std::string(kSysfsMount) + "/";
    const std::string ns = kDeviceNamespacePrefix;
    if (path.compare(0, ns.size(), ns) == 0) {
        // A hub by the name its name request gave.
        kind = OpenDevice::Kind::Hub;
        name = path.substr(ns.size());
        uint32_t bus = 0;
        if (!sysfs::IsRootHubName(name, &bus) && !sysfs::IsDeviceName(name, nullptr)) {
            Fail(name.size() > sysfs::kMaxNameLength ? kErrorFilenameExcedRange : kErrorFileNotFound);
            return kInvalidHandle;
        }
    } else if (path.compare(0, mount.size(), mount) == 0) {
        // A host controller by its interface path: its root hub's folder.
        kind = OpenDevice::Kind::HostController;
        for (const std::string& part : sysfs::SplitPath(path.substr(mount.size()))) {
            if (part.empty() || part == "." || part == "..") {
                Fail(kErrorInvalidName);
                return kInvalidHandle;
            }
        }
        name = sysfs::BaseName(path);
        uint32_t bus = 0;
        if (!sysfs::IsRootHubName(name, &bus)) {
            Fail(kErrorFileNotFound);
            return kInvalidHandle;
        }
    } else {
        Fail(kErrorFileNotFound);
        return kInvalidHandle;
    }

    Model& model = Hold().model;
    Device* device = model.Find(name);
    int error = device ? device->resolveError : ENOENT;
    if (error == 0 && kind == OpenDevice::Kind::HostController && mount + device->rel != path) error = ENOENT;
    // The folder is held open, so that the hub's own facts are read through
    // it; whether it is still the one the snapshot found is asked by every
    // request, by its identity.
    std::unique_ptr<OpenDevice> open(new OpenDevice{kind, nullptr});
    if (error == 0) error = model.Hold(*device, kind == OpenDevice::Kind::Hub, &open->folder);
    if (error != 0) {
        Fail(OpenError(error));
        ReleaseIfIdle();
        return kInvalidHandle;
    }
    const Handle handle = m_nextHandle;
    m_nextHandle += 4;
    m_handles.emplace(handle, std::move(open));
    return handle;
}

bool LinuxSysfsPlatform::CloseHandle(Handle handle) {
    ++m_requests;
    m_keyGiven = nullptr;
    if (m_handles.erase(handle) == 0) return Fail(kErrorInvalidHandle);
    ReleaseIfIdle();
    return true;
}

// The state of an empty port: the kernel's "state" attribute of the port
// (where it has one) tells a device that failed to enumerate from an empty
// port. Read through the hub's held folder, it also says that the hub is
// still the one held: the folder of a hub that was removed holds nothing
// any more (sysfs drops it with the device, and a removed folder of any
// file system cannot be entered). So where the request has not asked for
// the hub yet (askHub), the hub is looked for by name only when the state
// could not be read.
bool LinuxSysfsPlatform::EmptyPortStatus(OpenDevice& hub, uint32_t port, bool askHub, uint32_t* status) {
    std::string state;
    if (m_snapshot->model.PortState(*hub.folder, port, &state) != 0) {
        if (askHub && !StillThere(hub.device())) return Fail(kErrorDeviceNotConnected);
        *status = kNoDeviceConnected;
        return true;
    }
    *status = state.empty() || state == "not attached" ? kNoDeviceConnected : kDeviceFailedEnumeration;
    return true;
}

bool LinuxSysfsPlatform::DeviceIoControl(Handle handle, uint32_t code, const void* inBuffer, uint32_t inSize,
                                         void* outBuffer, uint32_t outSize, uint32_t* bytesReturned) {
    ++m_requests;
    m_keyGiven = nullptr;
    if (bytesReturned) *bytesReturned = 0;
    auto found = m_handles.find(handle);
    if (found == m_handles.end()) return Fail(kErrorInvalidHandle);
    OpenDevice& open = *found->second;
    Device& hub = open.device();
    Model& model = m_snapshot->model;
    unsigned char* out = static_cast<unsigned char*>(outBuffer);
    uint32_t written = 0;

    if (open.kind == OpenDevice::Kind::HostController) {
        if (code != kIoctlUsbGetRootHubName) return Fail(kErrorInvalidFunction);
        if (!StillThere(hub)) return Fail(kErrorDeviceNotConnected);
        if (!out || outSize < kRootHubNameRecordSize) return Fail(kErrorInsufficientBuffer);
        written = WriteWideName(out, outSize, 0, kRootHubNameOffset, Utf8ToUtf16(hub.name));
        if (bytesReturned) *bytesReturned = written;
        return true;
    }

    if (code != kIoctlUsbGetNodeInformation && code != kIoctlUsbGetNodeConnectionInformationEx &&
        code != kIoctlUsbGetNodeConnectionDriverkeyName && code != kIoctlUsbGetNodeConnectionName) {
        return Fail(kErrorInvalidFunction);
    }
    const Number& portCount = model.Maxchild(*open.folder);
    if (portCount.error != 0) return Fail(IoctlError(portCount.error, !StillThere(hub)));

    if (code == kIoctlUsbGetNodeInformation) {
        if (!StillThere(hub)) return Fail(kErrorDeviceNotConnected);
        if (!out || outSize < kNodeInfoSize) return Fail(kErrorInsufficientBuffer);
        const uint32_t size = WriteHubNodeInformation(out, portCount.value);
        if (bytesReturned) *bytesReturned = size;
        return true;
    }

    const std::size_t minimum = code == kIoctlUsbGetNodeConnectionInformationEx ? kConnInfoFixedSize
                                                                                : kConnectionNameRecordSize;
    if (!inBuffer || inSize < minimum || !out || outSize < minimum) {
        if (!StillThere(hub)) return Fail(kErrorDeviceNotConnected);
        return Fail(kErrorInsufficientBuffer);
    }
    const uint32_t port = ReadU32(inBuffer, kConnInfoConnectionIndexOffset);
    if (port == 0 || port > portCount.value) {
        if (!StillThere(hub)) return Fail(kErrorDeviceNotConnected);
        return Fail(kErrorInvalidParameter);
    }

    // The device on the port is the kernel's child of the hub by name. A
    // device that is still there says that its hub is; otherwise the hub is
    // asked.
    const int folder = open.folder->fd();
    int childError = 0;
    Device* child = model.ChildOn(hub, port, &childError);
    if (child && !StillThereOnVisit(Way::Port, handle, port, *child, folder,
                                    code == kIoctlUsbGetNodeConnectionInformationEx, true)) {
        child = nullptr;
    }
    if (child) {
        model.Read(*child, folder);
        if (child->openError == ENOENT || child->openError == ENOTDIR) {
            child = nullptr;  // gone since: nothing connected, as Windows reports it
        } else if (child->openError != 0) {
            // A folder the user may not read still holds a device: the port
            // is reported with the error, not passed over as empty.
            return Fail(IoctlError(child->openError, false));
        }
    }
    // An empty port's connection information asks the port itself, which
    // answers for the hub too (EmptyPortStatus).
    const bool portAnswers = !child && childError == 0 && code == kIoctlUsbGetNodeConnectionInformationEx;
    if (!child && !portAnswers && !StillThere(hub)) return Fail(kErrorDeviceNotConnected);
    if (childError != 0) return Fail(IoctlError(childError, false));
    // A fact the request needs failed to read: a device gone meanwhile is a
    // port with nothing connected.
    auto failed = [&](int error) {
        if (!model.StillThere(*child, folder)) {
            child = nullptr;
            return false;
        }
        return !Fail(IoctlError(error, false));
    };

    if (code == kIoctlUsbGetNodeConnectionInformationEx) {
        if (child) {
            const int error =
                child->bDeviceClass.error != 0 ? child->bDeviceClass.error : child->bConfigurationValue.error;
            if (error != 0 && failed(error)) return false;
        }
        // A failed request leaves the caller's buffer as it was.
        uint32_t status = kNoDeviceConnected;
        if (!child && !EmptyPortStatus(open, port, portAnswers, &status)) return false;
        std::memset(out + 4, 0, kConnInfoFixedSize - 4);
        WriteU32(out, kConnInfoConnectionIndexOffset, port);
        if (child) {
            status = kDeviceConnected;
            unsigned char* descriptor = out + kConnInfoDeviceDescriptorOffset;
            descriptor[0] = 18;  // bLength
            descriptor[1] = 1;   // bDescriptorType: device
            WriteU16(descriptor, 2, child->bcdUSB);
            descriptor[4] = static_cast<unsigned char>(child->bDeviceClass.value);
            descriptor[5] = child->bDeviceSubClass;
            descriptor[6] = child->bDeviceProtocol;
            descriptor[7] = child->bMaxPacketSize0;
            WriteU16(descriptor, 8, static_cast<uint16_t>(child->idVendor.value));
            WriteU16(descriptor, 10, static_cast<uint16_t>(child->idProduct.value));
            WriteU16(descriptor, 12, static_cast<uint16_t>(child->bcdDevice.value));
            descriptor[17] = child->bNumConfigurations;
            out[kConnInfoCurrentConfigurationValueOffset] = static_cast<unsigned char>(child->bConfigurationValue.value);
            out[kConnInfoSpeedOffset] = SpeedCode(child->speed);
            out[kConnInfoDeviceIsHubOffset] = child->bDeviceClass.value == sysfs::kHubClass ? 1 : 0;
            WriteU16(out, kConnInfoDeviceAddressOffset, static_cast<uint16_t>(child->devnum.value));
        }
        WriteU32(out, kConnInfoConnectionStatusOffset, status);
        written = kConnInfoFixedSize;
    } else if (code == kIoctlUsbGetNodeConnectionDriverkeyName) {
        if (child && AnswersFor(*child).keyError != 0 && failed(AnswersFor(*child).keyError)) return false;
        if (!child) return Fail(kErrorInvalidParameter);
        written = WriteWideName(out, outSize, kConnNameActualLengthOffset, kConnNameOffset, AnswersFor(*child).driverKey);
        m_keyGiven = child;
    } else {
        if (child && child->bDeviceClass.error != 0 && failed(child->bDeviceClass.error)) return false;
        if (!child || child->bDeviceClass.value != sysfs::kHubClass) return Fail(kErrorInvalidParameter);
        written = WriteWideName(out, outSize, kConnNameActualLengthOffset, kConnNameOffset,
                                Utf8ToUtf16(Model::ChildName(hub, port)));
    }
    if (bytesReturned) *bytesReturned = written;
    return true;
}

}  // namespace vorn
