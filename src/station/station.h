// A station's read-out of a scan, for every host that reads the tree the
// way any host does (usbscan, the C interface): every fact of a node read
// once through IUSBDevice and IUSBDeviceDetails, where it sits (its port
// place), what its port holds in the station's words, and why it is not
// what it seems. One table each for the node's fields, the states and the
// causes, from which the document, the change detection, the C interface
// and the bindings take theirs. Not part of the DLL.
#ifndef VORN_STATION_STATION_H
#define VORN_STATION_STATION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "VornUsbScanX3.h"
#include "walk/port_places.h"

namespace vorn {
namespace station {

// The tree deeper than this is not read. The scan stops descending long
// before (kMaxHubDepth), so this only keeps a host's stack safe from any
// tree it is handed.
constexpr int kMaxDepth = 64;

// Every fact of one node, texts as UTF-8.
struct NodeFacts {
    int32_t type = 0;            // USB_DEVICE_TYPE value as the node holds it
    std::string name;
    std::string devicePath;
    std::string location;
    int32_t hubNumber = 0;
    int32_t portIndex = 0;
    uint32_t flags = 0;
    USB_GUID classGuid{};
    uint32_t childCount = 0;     // GetChildCount

    // Where it sits (PortPlace).
    int32_t portNumber = 0;       // the physical port, from 1 as printed on hubs; 0 for a root hub
    // Unique on the machine and stable across rescans: the root hub's key
    // (RootKey), then "-" and the 1-based ports on the way down joined by
    // ".", e.g. "5-2.3"; a root hub's key is its RootKey alone.
    std::string portKey;
    // The same with a root key that no shell splits (vorn::ShortRootKeys):
    // what --hub takes unquoted on Windows.
    std::string shortKey;
    int32_t parentHubNumber = 0;  // the own hub number of the hub the port is on; 0 for a root hub
    std::string parentHubPath;    // that hub's device path; empty for a root hub

    // IUSBDeviceDetails.
    int32_t vendorId = -1;        // idVendor of the attached device; -1 when none is known
    int32_t productId = -1;       // idProduct; -1 when none is known
    std::string product;          // empty when none is reported
    std::string manufacturer;
    std::string serial;
    std::string hardwareId;       // the first hardware ID of the device on the port, whatever its type
    int32_t cause = 0;            // USB_DEVICE_CAUSE as the library tells it
    int32_t causeDetail = 0;      // the error code or status that goes with it
    std::string errorCause;       // CauseText of the two; empty when fine
    int32_t linkSpeedKbps = 0;    // the link's speed; 0 when the platform told none

    // What a host adds from the system beside the library (usbscan on
    // Linux: udev's hardware database), for devices that name themselves
    // poorly; empty otherwise.
    std::string vendorName;
    std::string modelName;
};

// The root hubs a host reaches through the map (MappedRootHubs, in
// hub-number order), each with its key (RootKeys of their names) and its
// short key (ShortRootKeys): the places every port key below them starts
// from.
struct KeyedRootHub {
    IUSBDevice* node;
    std::string key;
    std::string shortKey;
};
std::vector<KeyedRootHub> KeyedRootHubs(const HubMap& map);

// Every fact the node tells of itself; the place is the caller's (Place).
NodeFacts ReadNode(IUSBDevice* node);
void Place(const PortPlace& place, NodeFacts& node);

// Empties the map (its values point into the tree) and releases the tree,
// however a read of it ends.
class TreeRelease {
public:
    TreeRelease(IUSBDeviceManager& manager, HubMap& map) : m_manager(manager), m_map(map) {}
    ~TreeRelease() {
        m_map.clear();
        m_manager.ReleaseDevices();
    }
    TreeRelease(const TreeRelease&) = delete;
    TreeRelease& operator=(const TreeRelease&) = delete;

private:
    IUSBDeviceManager& m_manager;
    HubMap& m_map;
};

// What a port holds, in the words the tree, the watch, the summary, the
// document and the C interface share: the state table (kStates).
enum class PortState { Empty, Hub, Burning, NotBurning, NotConfigured, Device, Error, Unreadable };
PortState StateOf(const NodeFacts& port);

struct StateRow {
    PortState state;
    const char* word;      // the tree's: "empty", "BURNING", "not burning", ...
    const char* name;      // the document's "state": "empty", "burning", "notBurning", ...
    const char* constant;  // the C interface's VORNUSB_STATE_ name: "EMPTY", "BURNING", ...
};
extern const StateRow kStates[];
extern const std::size_t kStateCount;
const char* StateWord(PortState state);
const char* StateName(PortState state);

// A device of the burning-mode device's vendor that is not in burning
// mode: one of our boards in its normal mode.
bool TargetVendorNotBurning(const NodeFacts& node);

// The library's causes (USB_DEVICE_CAUSE): the cause table.
struct CauseRow {
    int32_t cause;
    const char* name;      // the document's cause code: "hubOpenFailed", ...
    const char* constant;  // the C interface's VORNUSB_CAUSE_ name: "HUB_OPEN_FAILED", ...
};
extern const CauseRow kCauses[];
extern const std::size_t kCauseCount;
// The cause's name in the document; "unknown" for a value not in the table.
const char* CauseName(int32_t cause);
// What the cause says, for a person: "connection status 4 (over-current)",
// "hub could not be opened: error 5 (access denied)"; empty for none.
std::string CauseText(int32_t cause, int32_t detail);
// The same in fewer words where a line is short: "over-current", "not
// opened: access denied" (a hub's, after the word hub).
std::string ShortCauseText(int32_t cause, int32_t detail);
// A Windows error code with its meaning where it is a common one.
std::string ErrorCodeText(int32_t code);

const char* TypeName(int32_t type);
// "{36FC9E60-C465-11CF-8056-444553540000}".
std::string GuidText(const USB_GUID& guid);

// The node's fields as the document writes them, in its order: the field
// table. A field is one row here and one member of NodeFacts; the tests
// hold the C interface, the bindings and the document's schema to it.
enum class FieldCoding {
    Int,             // a number
    IdOrNull,        // a number, null when negative (none known)
    PositiveOrNull,  // a number, null unless above 0
    Text,            // a string
    Guid,            // GuidText
    TypeName,        // TypeName of the type
    State,           // StateName of StateOf
    Cause,           // null, or {code, detail, text}: the cause, its detail and CauseText
};
// What a change of the field is, for the watch: a device that stays on its
// port but differs in a field of these is a -changed one.
enum FieldChange : unsigned {
    kNoChange = 0,
    kBurnDeviceChange = 1,  // for a burning-mode device
    kDeviceChange = 2,      // for any other device
};
struct NodeField {
    const char* key;       // the document's member
    FieldCoding coding;
    // The member it is read from: one of these, the one the coding takes.
    int32_t NodeFacts::*number;
    uint32_t NodeFacts::*unsignedNumber;
    std::string NodeFacts::*text;
    // vornusb_node_<accessor> in the C interface; null for the facts a
    // host adds from the system (vendorName, modelName).
    const char* accessor;
    unsigned change;       // FieldChange bits
};
extern const NodeField kNodeFields[];
extern const std::size_t kNodeFieldCount;

// Whether a and b differ in any field whose change bits include `change`.
bool FieldsDiffer(const NodeFacts& a, const NodeFacts& b, unsigned change);

}  // namespace station
}  // namespace vorn

#endif  // VORN_STATION_STATION_H
