/*
 * Turns one scanned device into plain NodeFacts and puts its type, state and cause into words.
 * ReadNode copies what the device tells, Place adds where it sits, and StateOf derives the port's
 * state from the type, vendor and cause. The tables kStates, kCauses and kNodeFields pair each
 * value or field with its names; the lookups search them by value, and FieldsDiffer runs over the
 * field table to compare two nodes. The functions keep no state between calls, so the one order
 * that matters is ReadNode before Place.
 */
#include "station/station.h"

#include <cstring>

#include "scan/target_device.h"
#include "text/text_convert.h"

namespace vorn {
namespace station {

// The node must not be null. If it offers no IUSBDeviceDetails, the defaults stay: vendor and
// product IDs -1, cause 0 and empty texts.
NodeFacts ReadNode(IUSBDevice* node) {
    NodeFacts v;
    v.type = node->GetType();
    v.name = NarrowToUtf8(node->GetName());
    v.devicePath = NarrowToUtf8(node->GetDevicePath());
    v.location = NarrowToUtf8(node->GetLocation());
    v.hubNumber = node->GetHubNumber();
    v.portIndex = node->GetPortIndex();
    // Setting no bit reads the whole flag word without changing it.
    v.flags = node->SetFlags(0);
    if (const USB_GUID* guid = node->GetClassGuid()) v.classGuid = *guid;
    v.childCount = node->GetChildCount();
    if (IUSBDeviceDetails* details = IUSBDeviceDetails::Of(node)) {
        v.vendorId = details->GetVendorId();
        v.productId = details->GetProductId();
        v.hardwareId = NarrowToUtf8(details->GetHardwareId());
        v.manufacturer = NarrowToUtf8(details->GetManufacturer());
        v.product = NarrowToUtf8(details->GetProduct());
        v.serial = NarrowToUtf8(details->GetSerialNumber());
        v.cause = details->GetCause();
        v.causeDetail = details->GetCauseDetail();
        // Derived from the two values just read, so the text and the numbers in one NodeFacts
        // agree.
        v.errorCause = CauseText(v.cause, v.causeDetail);
        v.linkSpeedKbps = details->GetLinkSpeedKbps();
    }
    return v;
}

std::vector<KeyedRootHub> KeyedRootHubs(const HubMap& map) {
    // The lists below run parallel: index i stands for the same root hub in rootHubs, keys and
    // shortKeys, so none of them may be filtered or sorted alone.
    const std::vector<IUSBDevice*> rootHubs = MappedRootHubs(map);
    std::vector<std::string> names;
    for (IUSBDevice* rootHub : rootHubs) names.push_back(NarrowToUtf8(rootHub->GetName()));
    const std::vector<std::string> keys = RootKeys(names);
    const std::vector<std::string> shortKeys = ShortRootKeys(keys);
    std::vector<KeyedRootHub> keyed;
    for (std::size_t i = 0; i < rootHubs.size(); ++i) keyed.push_back({rootHubs[i], keys[i], shortKeys[i]});
    return keyed;
}

// Overwrites the five place fields and leaves the rest, so it goes on a node that ReadNode has
// already filled.
void Place(const PortPlace& place, NodeFacts& node) {
    node.portNumber = place.portNumber;
    node.portKey = place.portKey;
    node.shortKey = place.shortKey;
    node.parentHubNumber = place.parentHubNumber;
    node.parentHubPath = place.parentHubPath;
}

// The vendor ID alone is not enough, as hubs and boards in burning mode can carry it too. The test
// does not ask whether the type is an error; StateOf calls it only for USB_TYPE_OTHER_DEVICE.
bool TargetVendorNotBurning(const NodeFacts& node) {
    return node.vendorId == kTargetVendorId && node.type != USB_TYPE_BURN_DEVICE && node.type != USB_TYPE_HUB &&
           node.type != USB_TYPE_ROOT_HUB;
}

// The type decides first; vendor and cause only split two of the types. USB_TYPE_ERROR with
// USB_CAUSE_NOT_CONFIGURED gives NotConfigured, while the same type with
// USB_CAUSE_CONNECTION_STATUS gives Error. The default also takes types that are no port's
// content, such as a host controller.
PortState StateOf(const NodeFacts& port) {
    switch (port.type) {
        case USB_TYPE_NO_DEVICE: return PortState::Empty;
        case USB_TYPE_HUB:
        case USB_TYPE_ROOT_HUB: return PortState::Hub;
        case USB_TYPE_BURN_DEVICE: return PortState::Burning;
        case USB_TYPE_OTHER_DEVICE: return TargetVendorNotBurning(port) ? PortState::NotBurning : PortState::Device;
        case USB_TYPE_ERROR: return port.cause == USB_CAUSE_NOT_CONFIGURED ? PortState::NotConfigured : PortState::Error;
        case USB_TYPE_UNCLASSIFIED: return PortState::Unreadable;
        default: return PortState::Error;
    }
}

// Lookups compare the state and do not index by it, so the row order is free for them. A new
// PortState needs a row here, or StateWord and StateName fall back to "error".
const StateRow kStates[] = {
    {PortState::Empty, "empty", "empty", "EMPTY"},
    {PortState::Hub, "hub", "hub", "HUB"},
    {PortState::Burning, "BURNING", "burning", "BURNING"},
    {PortState::NotBurning, "not burning", "notBurning", "NOT_BURNING"},
    {PortState::NotConfigured, "not configured", "notConfigured", "NOT_CONFIGURED"},
    {PortState::Device, "device", "device", "DEVICE"},
    {PortState::Error, "error", "error", "ERROR"},
    {PortState::Unreadable, "unreadable", "unreadable", "UNREADABLE"},
};
// The header declares the table without a size, so code outside this source cannot use sizeof on
// it and needs this count.
const std::size_t kStateCount = sizeof kStates / sizeof kStates[0];

const char* StateWord(PortState state) {
    for (const StateRow& row : kStates) {
        if (row.state == state) return row.word;
    }
    return "error";
}

const char* StateName(PortState state) {
    for (const StateRow& row : kStates) {
        if (row.state == state) return row.name;
    }
    return "error";
}

// A new cause needs a row here and a case in CauseText; without them it reads as "unknown" and
// "cause" with its number.
const CauseRow kCauses[] = {
    {USB_CAUSE_NONE, "none", "NONE"},
    {USB_CAUSE_CONNECTION_UNREADABLE, "connectionUnreadable", "CONNECTION_UNREADABLE"},
    {USB_CAUSE_CONNECTION_STATUS, "connectionStatus", "CONNECTION_STATUS"},
    {USB_CAUSE_DRIVER_KEY_UNREADABLE, "driverKeyUnreadable", "DRIVER_KEY_UNREADABLE"},
    {USB_CAUSE_HUB_NAME_UNREADABLE, "hubNameUnreadable", "HUB_NAME_UNREADABLE"},
    {USB_CAUSE_NOT_CONFIGURED, "notConfigured", "NOT_CONFIGURED"},
    {USB_CAUSE_HUB_OPEN_FAILED, "hubOpenFailed", "HUB_OPEN_FAILED"},
    {USB_CAUSE_HUB_INFO_UNREADABLE, "hubInfoUnreadable", "HUB_INFO_UNREADABLE"},
    {USB_CAUSE_HUB_NOT_SCANNED, "hubNotScanned", "HUB_NOT_SCANNED"},
    {USB_CAUSE_DEVICE_LIST_UNAVAILABLE, "deviceListUnavailable", "DEVICE_LIST_UNAVAILABLE"},
    {USB_CAUSE_DRIVER_KEY_UNCONVERTIBLE, "driverKeyUnconvertible", "DRIVER_KEY_UNCONVERTIBLE"},
    {USB_CAUSE_DEVICE_NOT_FOUND, "deviceNotFound", "DEVICE_NOT_FOUND"},
};
const std::size_t kCauseCount = sizeof kCauses / sizeof kCauses[0];

const char* CauseName(int32_t cause) {
    for (const CauseRow& row : kCauses) {
        if (row.cause == cause) return row.name;
    }
    return "unknown";
}

namespace {

// The meaning of a common Windows error code; null for another.
const char* ErrorCodeMeaning(int32_t code) {
    const char* meaning = nullptr;
    // The cast makes a negative code a large unsigned value, which matches no case and so has no
    // meaning.
    switch (static_cast<uint32_t>(code)) {
        case 1: meaning = "invalid function"; break;
        case 2: meaning = "file not found"; break;
        case 3: meaning = "path not found"; break;
        case 5: meaning = "access denied"; break;
        case 6: meaning = "invalid handle"; break;
        case 8: meaning = "not enough memory"; break;
        case 13: meaning = "invalid data"; break;
        case 31: meaning = "device not functioning"; break;
        case 87: meaning = "invalid parameter"; break;
        case 122: meaning = "insufficient buffer"; break;
        case 123: meaning = "invalid name"; break;
        case 206: meaning = "name too long"; break;
        case 1167: meaning = "device not connected"; break;
        default: break;
    }
    return meaning;
}

// "access denied", or "error 1234" for a code without a meaning here.
std::string ShortErrorCodeText(int32_t code) {
    const char* meaning = ErrorCodeMeaning(code);
    return meaning ? std::string(meaning) : "error " + std::to_string(code);
}

// What a USB_CONNECTION_STATUS value past DeviceConnected means; null for
// one without a meaning of its own.
const char* ConnectionStatusMeaning(int32_t status) {
    // Indexed by the status itself. Entries 0 and 1 are null because they mean no device and a
    // connected device, neither of them a failure.
    static const char* const kStatus[] = {nullptr, nullptr, "enumeration failed", "general failure",
                                          "over-current", "not enough power", "not enough bandwidth",
                                          "hubs nested too deep", "in a legacy hub", "enumerating",
                                          "reset"};
    // The range check keeps the index inside the 11 entries; a status of 11 or a negative one
    // gives null.
    return status >= 2 && status <= 10 ? kStatus[status] : nullptr;
}

}  // namespace

// Code 5 gives "error 5 (access denied)"; 1234, which has no meaning here, gives "error 1234".
std::string ErrorCodeText(int32_t code) {
    std::string text = "error " + std::to_string(code);
    if (const char* meaning = ErrorCodeMeaning(code)) text += std::string(" (") + meaning + ")";
    return text;
}

// Only three causes have a shorter form. A connection status without a meaning leaves the switch
// and gets the full text: 4 gives "over-current", but 42 gives "connection status 42".
std::string ShortCauseText(int32_t cause, int32_t detail) {
    switch (cause) {
        case USB_CAUSE_CONNECTION_STATUS:
            if (const char* meaning = ConnectionStatusMeaning(detail)) return meaning;
            break;
        case USB_CAUSE_HUB_OPEN_FAILED: return "not opened: " + ShortErrorCodeText(detail);
        case USB_CAUSE_HUB_INFO_UNREADABLE: return "unreadable: " + ShortErrorCodeText(detail);
        default: break;
    }
    return CauseText(cause, detail);
}

std::string CauseText(int32_t cause, int32_t detail) {
    switch (cause) {
        case USB_CAUSE_NONE: return std::string();
        case USB_CAUSE_CONNECTION_UNREADABLE: return "connection unreadable: " + ErrorCodeText(detail);
        case USB_CAUSE_CONNECTION_STATUS: {
            // Printed as unsigned, so a detail of -1 reads 4294967295, whereas ErrorCodeText
            // prints its code signed.
            std::string text = "connection status " + std::to_string(static_cast<uint32_t>(detail));
            if (const char* meaning = ConnectionStatusMeaning(detail)) text += std::string(" (") + meaning + ")";
            return text;
        }
        case USB_CAUSE_DRIVER_KEY_UNREADABLE: return "driver key unreadable: " + ErrorCodeText(detail);
        case USB_CAUSE_HUB_NAME_UNREADABLE: return "a hub whose name is unreadable";
        case USB_CAUSE_NOT_CONFIGURED: return "burning-mode device without a configuration";
        case USB_CAUSE_HUB_OPEN_FAILED: return "hub could not be opened: " + ErrorCodeText(detail);
        case USB_CAUSE_HUB_INFO_UNREADABLE: return "hub unreadable: " + ErrorCodeText(detail);
        case USB_CAUSE_HUB_NOT_SCANNED: return "hub not scanned: nested too deep, or too many hubs";
        case USB_CAUSE_DEVICE_LIST_UNAVAILABLE: return "the device list could not be read";
        case USB_CAUSE_DRIVER_KEY_UNCONVERTIBLE: return "driver key not readable as text";
        case USB_CAUSE_DEVICE_NOT_FOUND: return "no present device has its driver key";
        default: return "cause " + std::to_string(cause);
    }
}

const char* TypeName(int32_t type) {
    switch (type) {
        case USB_TYPE_UNCLASSIFIED: return "USB_TYPE_UNCLASSIFIED";
        case USB_TYPE_ROOT: return "USB_TYPE_ROOT";
        case USB_TYPE_NO_DEVICE: return "USB_TYPE_NO_DEVICE";
        case USB_TYPE_HOST_CONTROLLER: return "USB_TYPE_HOST_CONTROLLER";
        case USB_TYPE_HUB: return "USB_TYPE_HUB";
        case USB_TYPE_ROOT_HUB: return "USB_TYPE_ROOT_HUB";
        case USB_TYPE_BURN_DEVICE: return "USB_TYPE_BURN_DEVICE";
        case USB_TYPE_OTHER_DEVICE: return "USB_TYPE_OTHER_DEVICE";
        case USB_TYPE_ERROR: return "USB_TYPE_ERROR";
        default: return "USB_TYPE_UNKNOWN";
    }
}

// Every node of a document carries one; formatted by hand, as printf's
// parsing of the pattern cost more than the rest of the node.
std::string GuidText(const USB_GUID& g) {
    static const char kHex[] = "0123456789ABCDEF";
    // The braces and dashes stay as they are here; the calls below overwrite every zero, at
    // offsets that skip the dashes at 9, 14, 19 and 24.
    std::string text = "{00000000-0000-0000-0000-000000000000}";
    // Writes a fixed number of hex digits from the right, taking the lowest four bits each time,
    // so short values keep their leading zeros. For put(10, 0x1A2B, 4), B goes to 13, A to 12, 2
    // to 11 and 1 to 10.
    auto put = [&](std::size_t at, uint32_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value >>= 4) text[at + static_cast<std::size_t>(i)] = kHex[value & 0xF];
    };
    put(1, g.Data1, 8);
    put(10, g.Data2, 4);
    put(15, g.Data3, 4);
    put(20, g.Data4[0], 2);
    put(22, g.Data4[1], 2);
    // The last six bytes take two characters each, from offset 25 for byte 2 to offset 35 for byte
    // 7, just before the closing brace at 37.
    for (int i = 2; i < 8; ++i) put(25 + 2 * static_cast<std::size_t>(i - 2), g.Data4[i], 2);
    return text;
}

namespace {

using F = NodeFacts;
// Typed null member pointers for the slots a row does not use. FieldsDiffer tests each slot for
// null before it reads through it.
constexpr int32_t F::*kNoNumber = nullptr;
constexpr uint32_t F::*kNoUnsigned = nullptr;
constexpr std::string F::*kNoText = nullptr;

NodeField Number(const char* key, FieldCoding coding, int32_t F::*member, const char* accessor,
                 unsigned change = kNoChange) {
    return {key, coding, member, kNoUnsigned, kNoText, accessor, change};
}
NodeField Text(const char* key, std::string F::*member, const char* accessor, unsigned change = kNoChange) {
    return {key, FieldCoding::Text, kNoNumber, kNoUnsigned, member, accessor, change};
}
// For fields that no single number or text member holds. With all three pointers null, a
// comparison has to go by the coding, and FieldsDiffer does so for Cause and Guid only; a State
// row given change bits would never count as different.
NodeField Whole(const char* key, FieldCoding coding, const char* accessor, unsigned change = kNoChange) {
    return {key, coding, kNoNumber, kNoUnsigned, kNoText, accessor, change};
}

}  // namespace

// The row order is the document's order. Type appears twice, as a name and as a number, and only
// the first carries change bits, as both read the same member. The flags row is written out
// because the helpers cover no unsigned member.
const NodeField kNodeFields[] = {
    Number("type", FieldCoding::TypeName, &F::type, "type", kDeviceChange),
    Number("typeValue", FieldCoding::Int, &F::type, "type"),
    Text("name", &F::name, "name", kBurnDeviceChange),
    Text("devicePath", &F::devicePath, "device_path", kBurnDeviceChange),
    Text("location", &F::location, "location"),
    Number("hubNumber", FieldCoding::Int, &F::hubNumber, "hub_number"),
    Number("portIndex", FieldCoding::Int, &F::portIndex, "port_index"),
    {"flags", FieldCoding::Int, kNoNumber, &F::flags, kNoText, "flags", kNoChange},
    Whole("classGuid", FieldCoding::Guid, "class_guid"),
    Number("portNumber", FieldCoding::Int, &F::portNumber, "port_number"),
    Text("portKey", &F::portKey, "port_key"),
    Text("shortKey", &F::shortKey, "short_key"),
    Number("parentHubNumber", FieldCoding::Int, &F::parentHubNumber, "parent_hub_number"),
    Text("parentHubPath", &F::parentHubPath, "parent_hub_path"),
    Number("vendorId", FieldCoding::IdOrNull, &F::vendorId, "vendor_id", kDeviceChange),
    Number("productId", FieldCoding::IdOrNull, &F::productId, "product_id", kDeviceChange),
    Text("hardwareId", &F::hardwareId, "hardware_id"),
    Text("manufacturer", &F::manufacturer, "manufacturer"),
    Text("product", &F::product, "product", kDeviceChange),
    Text("serial", &F::serial, "serial_number", kBurnDeviceChange | kDeviceChange),
    Whole("state", FieldCoding::State, "state"),
    Number("linkSpeedKbps", FieldCoding::PositiveOrNull, &F::linkSpeedKbps, "link_speed_kbps"),
    Text("vendorName", &F::vendorName, nullptr),
    Text("modelName", &F::modelName, nullptr),
    Whole("cause", FieldCoding::Cause, "cause", kDeviceChange),
};
const std::size_t kNodeFieldCount = sizeof kNodeFields / sizeof kNodeFields[0];

// Compares only rows that share a bit with the mask. With kBurnDeviceChange these are name,
// devicePath and serial; with kDeviceChange they are type, vendorId, productId, product, serial
// and cause. A mask of 0 selects no row and gives false.
bool FieldsDiffer(const NodeFacts& a, const NodeFacts& b, unsigned change) {
    for (const NodeField& field : kNodeFields) {
        if (!(field.change & change)) continue;
        if (field.number && a.*field.number != b.*field.number) return true;
        if (field.unsignedNumber && a.*field.unsignedNumber != b.*field.unsignedNumber) return true;
        if (field.text && a.*field.text != b.*field.text) return true;
        // The detail counts as well: a port that goes from connection status 4 to 5 keeps its
        // cause but differs.
        if (field.coding == FieldCoding::Cause && (a.cause != b.cause || a.causeDetail != b.causeDetail)) return true;
        if (field.coding == FieldCoding::Guid && std::memcmp(&a.classGuid, &b.classGuid, sizeof a.classGuid) != 0)
            return true;
    }
    return false;
}

}  // namespace station
}  // namespace vorn
