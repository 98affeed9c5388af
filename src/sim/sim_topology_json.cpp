// The topology file: JSON read with positions, so every refusal names the
// file position and the key's path. A file is taken whole or not at all.
#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <iterator>
#include <functional>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/vfs.h>
#endif
#endif

#include "scan/platform.h"
#include "sim/positioned_json.h"
#include "sim/sim_topology.h"
#include "text/text_convert.h"

namespace vorn {
namespace sim {
namespace {

using nlohmann::json;

// Walks the document, checks every key and value, and builds the topology.
class Reader {
public:
    // Keeps references only, so the text, the source name and the parsed document must outlive the
    // reader. ParseTopology holds all three for the length of its Read call.
    Reader(const std::string& text, const std::string& source, const PositionedSax& sax)
        : m_text(text), m_source(source), m_sax(sax) {}

    // Meant for one call per Reader: the counters for default names and for the limits run on
    // through the document and are not reset. Any refusal leaves by a TopologyError, so the caller
    // gets a whole topology or none.
    Topology Read(const json& doc) {
        Topology topology;
        Expect(doc, "", json::value_t::object, "an object");
        CheckKeys(doc, "", {"version", "comment", "hostControllers", "devices", "fail"});
        if (doc.contains("version")) {
            // The least and the greatest accepted version are both 1, so the check itself is all
            // that is wanted and the value is dropped.
            uint64_t version = Unsigned(doc["version"], "/version", 1, 1);
            (void)version;
        }
        // The document is const, and nlohmann's operator[] on a const object requires the key to
        // exist, so each lookup in this class comes after a contains() check.
        if (!doc.contains("hostControllers")) Refuse("", "the key \"hostControllers\" is missing", false);
        const json& hcs = doc["hostControllers"];
        Expect(hcs, "/hostControllers", json::value_t::array, "a list");
        // Must be set before the first host controller is read, because ReadPort appends its
        // devices through this pointer. It points to a local and is of no use once Read has
        // returned.
        m_topology = &topology;
        if (hcs.size() > kMaxHostControllers) {
            Refuse("/hostControllers", "more than " + std::to_string(kMaxHostControllers) + " host controllers", false);
        }
        for (std::size_t i = 0; i < hcs.size(); ++i) {
            topology.hostControllers.push_back(ReadHostController(hcs[i], "/hostControllers/" + std::to_string(i)));
        }
        // Read after the host controllers, so the devices on ports come first in the list. With
        // three devices on ports, these hold indices 0 to 2 and the first extra device becomes 3;
        // the indices kept in the ports stay valid.
        if (doc.contains("devices")) {
            const json& devices = doc["devices"];
            Expect(devices, "/devices", json::value_t::array, "a list");
            for (std::size_t i = 0; i < devices.size(); ++i) {
                topology.devices.push_back(ReadDevice(devices[i], "/devices/" + std::to_string(i)));
            }
        }
        ReadFailures(doc, "", {{"hostControllerList", &topology.failHostControllerList},
                               {"deviceList", &topology.failDeviceList}});
        return topology;
    }

private:
    // Does not return. The message reads source:position: key path: reason. With atKey the
    // position is that of the key (an unknown or forbidden key), otherwise that of its value; a
    // missing key is reported at the object that lacks it.
    [[noreturn]] void Refuse(const std::string& pointer, const std::string& message, bool atKey) {
        std::size_t offset = 0;
        // The position is looked up by the node the pointer leads to in m_sax.root, so the
        // document given to Read has to be that same root. If none is found, the offset stays 0,
        // the start of the text.
        if (const Position* position = m_sax.Find(Resolve(pointer))) {
            // A value may have no key position, and then the position of the value itself serves.
            offset = atKey && position->keyAt != Position::kNone ? position->keyAt : position->valueAt;
        }
        throw TopologyError(m_source + ":" + LineColumn(m_text, offset) + ": " +
                            Readable(pointer.empty() ? std::string("/") : pointer) + ": " + message);
    }

    const json* Resolve(const std::string& pointer) const { return ResolvePointer(m_sax.root, pointer); }

    // Compares the exact JSON type. Numbers go through Unsigned instead, as the library keeps
    // signed, unsigned and floating numbers as different types.
    void Expect(const json& value, const std::string& pointer, json::value_t type, const char* what) {
        if (value.type() != type) Refuse(pointer, std::string("expected ") + what, false);
    }
    void ExpectObject(const json& value, const std::string& pointer) {
        Expect(value, pointer, json::value_t::object, "an object");
    }

    // Refuses the first key that is not in the allowed list. With onlyThese false the loop is
    // skipped and only the type of "comment" is checked; ReadFailures and ReadShapes use that
    // after checking the keys against their own request names.
    void CheckKeys(const json& object, const std::string& pointer, std::initializer_list<const char*> allowed,
                   bool onlyThese = true) {
        for (auto it = object.begin(); onlyThese && it != object.end(); ++it) {
            bool known = false;
            for (const char* key : allowed) known = known || it.key() == key;
            if (!known) {
                std::string list;
                for (const char* key : allowed) {
                    // The message names the keys that carry meaning; "comment" is accepted but not
                    // offered.
                    if (std::string(key) == "comment") continue;
                    list += list.empty() ? "" : ", ";
                    list += key;
                }
                Refuse(pointer + "/" + EscapePointer(it.key()), "unknown key (allowed: " + list + ")", true);
            }
        }
        if (object.contains("comment") && !object["comment"].is_string()) {
            Refuse(pointer + "/comment", "expected a text", false);
        }
    }

    // Both bounds are inclusive. A negative number or one with a fraction or exponent, such as
    // 1.0, is refused by its type before the range is looked at. Callers choose a maximum that
    // fits the type they cast the result to.
    uint64_t Unsigned(const json& value, const std::string& pointer, uint64_t min, uint64_t max) {
        if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
            Refuse(pointer, "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max),
                   false);
        }
        // The value is known not to be negative here, so reading it as uint64_t cannot wrap.
        uint64_t v = value.get<uint64_t>();
        if (v < min || v > max) {
            Refuse(pointer, "the value " + std::to_string(v) + " is out of range (" + std::to_string(min) +
                                " to " + std::to_string(max) + ")",
                   false);
        }
        return v;
    }

    bool Boolean(const json& value, const std::string& pointer) {
        if (!value.is_boolean()) Refuse(pointer, "expected true or false", false);
        return value.get<bool>();
    }

    // A text: a JSON string (UTF-8), or {"units": [...]} for any 16-bit
    // code units, unpaired surrogates and embedded zeros included.
    WideString Text(const json& value, const std::string& pointer) {
        // The limit is checked after the conversion because it counts 16-bit units, not bytes or
        // characters: a character above U+FFFF takes two of them.
        if (value.is_string()) {
            WideString text = Utf8ToUtf16(value.get<std::string>());
            if (text.size() > kMaxTextUnits) Refuse(pointer, TextTooLong(), false);
            return text;
        }
        if (value.is_object()) {
            CheckKeys(value, pointer, {"comment", "units"});
            if (!value.contains("units")) Refuse(pointer, "the key \"units\" is missing", false);
            const json& units = value["units"];
            Expect(units, pointer + "/units", json::value_t::array, "a list of 16-bit code units");
            // Checked before the loop, so an oversized list is refused without being converted.
            if (units.size() > kMaxTextUnits) Refuse(pointer, TextTooLong(), false);
            WideString text;
            for (std::size_t i = 0; i < units.size(); ++i) {
                // The range 0 to 0xFFFF makes the cast lossless. No check for surrogate pairs is
                // made, which lets a file hold texts that UTF-8 cannot express.
                text += static_cast<USB_WCHAR>(Unsigned(units[i], pointer + "/units/" + std::to_string(i), 0, 0xFFFF));
            }
            return text;
        }
        Refuse(pointer, "expected a text (a string, or {\"units\": [...]})", false);
    }

    static std::string TextTooLong() {
        return "a text of more than " + std::to_string(kMaxTextUnits) + " 16-bit units";
    }

    // The requests of an object that the file may make fail, each with the
    // Windows error code it then gives.
    struct Failable {
        const char* request;
        // Points into the object being built, which the caller keeps alive during the ReadFailures
        // call.
        Failure* failure;
    };

    // Goes over the keys of "fail" first and over the known requests second, so an unknown key is
    // refused before any failure is set. An object without "fail" keeps its failures unset.
    void ReadFailures(const json& value, const std::string& pointer, std::initializer_list<Failable> requests) {
        if (!value.contains("fail")) return;
        const std::string at = pointer + "/fail";
        const json& fail = value["fail"];
        ExpectObject(fail, at);
        for (auto it = fail.begin(); it != fail.end(); ++it) {
            if (it.key() == "comment") continue;
            bool known = false;
            for (const Failable& r : requests) known = known || it.key() == r.request;
            if (!known) {
                std::string list;
                for (const Failable& r : requests) list += (list.empty() ? "" : ", ") + std::string(r.request);
                Refuse(at + "/" + EscapePointer(it.key()), "unknown key (allowed: " + list + ")", true);
            }
        }
        // The names were checked above; this call only makes sure that a "comment" is a text.
        CheckKeys(fail, at, {"comment"}, false);
        for (const Failable& r : requests) {
            if (!fail.contains(r.request)) continue;
            // Set marks the failure even for the code 0, so naming a request in the file is enough
            // to make it fail, whatever the number.
            r.failure->Set(static_cast<uint32_t>(Unsigned(fail[r.request], at + "/" + r.request, 0, 0xFFFFFFFFull)));
        }
    }

    // The requests of an object whose replies the file may shape: any of
    // them may be short, those that return a text may leave out its
    // terminator.
    struct Shapeable {
        const char* request;
        ReplyShape* shape;
        // True when the reply carries a text, which is the condition for naming the request under
        // "unterminated".
        bool text;
    };

    // "shortReply" maps request names to byte counts, while "unterminated" is a plain list of
    // names. Both may name the same request, since they set separate members of its ReplyShape.
    void ReadShapes(const json& value, const std::string& pointer, std::initializer_list<Shapeable> requests) {
        if (value.contains("shortReply")) {
            const std::string at = pointer + "/shortReply";
            const json& shorts = value["shortReply"];
            ExpectObject(shorts, at);
            for (auto it = shorts.begin(); it != shorts.end(); ++it) {
                if (it.key() == "comment") continue;
                const Shapeable* found = nullptr;
                // Runs through the whole list and keeps the matching entry. The pointer into the
                // initializer list stays valid because the caller's array lives until this call
                // ends.
                for (const Shapeable& r : requests) found = it.key() == r.request ? &r : found;
                if (!found) Refuse(at + "/" + EscapePointer(it.key()), "unknown key (allowed: " + Names(requests, false) + ")", true);
                // A count of 0 is valid and means that nothing of the reply is written; the
                // shortened flag tells it apart from a reply that was not shaped.
                found->shape->Shorten(static_cast<uint32_t>(Unsigned(it.value(), at + "/" + it.key(), 0, kMaxReplyBytes)));
            }
            CheckKeys(shorts, at, {"comment"}, false);
        }
        if (value.contains("unterminated")) {
            const std::string at = pointer + "/unterminated";
            const json& list = value["unterminated"];
            Expect(list, at, json::value_t::array, "a list of request names");
            for (std::size_t i = 0; i < list.size(); ++i) {
                const std::string item = at + "/" + std::to_string(i);
                const Shapeable* found = nullptr;
                if (list[i].is_string()) {
                    // The request must match and also return a text: a port's "driverKey" is
                    // accepted here, while its "connectionInfo" is refused although "shortReply"
                    // takes it. An item that is not a string finds nothing and is refused the same
                    // way.
                    for (const Shapeable& r : requests) found = r.text && list[i].get<std::string>() == r.request ? &r : found;
                }
                if (!found) Refuse(item, "expected the name of a request that returns a text (" + Names(requests, true) + ")", false);
                // Naming a request twice changes nothing, as the flag is merely set again.
                found->shape->unterminated = true;
            }
        }
    }

    static std::string Names(std::initializer_list<Shapeable> requests, bool textsOnly) {
        std::string list;
        for (const Shapeable& r : requests) {
            if (textsOnly && !r.text) continue;
            list += list.empty() ? "" : ", ";
            list += r.request;
        }
        return list;
    }

    USB_GUID Guid(const json& value, const std::string& pointer) {
        USB_GUID guid{};
        // The type is tested first because get<std::string>() throws the library's own exception
        // for another type, which would carry no file position.
        if (!value.is_string() || !ParseGuid(value.get<std::string>(), &guid)) {
            Refuse(pointer, "expected a GUID such as \"{36FC9E60-C465-11CF-8056-444553540000}\"", false);
        }
        return guid;
    }

    // The counter is raised for each host controller, with or without a path of its own, so the
    // number in a default path is the controller's place in the file, counted from 1.
    HostController ReadHostController(const json& value, const std::string& pointer) {
        ExpectObject(value, pointer);
        CheckKeys(value, pointer,
                  {"comment", "description", "interfacePath", "rootHub", "fail", "shortReply", "unterminated"});
        HostController hc;
        unsigned number = ++m_hostControllers;
        if (value.contains("description")) {
            // Kept apart from the text, so that an empty description differs from a missing one.
            hc.hasDescription = true;
            hc.description = Text(value["description"], pointer + "/description");
        }
        if (value.contains("interfacePath")) {
            hc.interfacePath = Text(value["interfacePath"], pointer + "/interfacePath");
        } else {
            hc.interfacePath = Utf8ToUtf16("\\\\?\\sim#hostcontroller#" + std::to_string(number) +
                                           "#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}");
        }
        // Without this key the pointer stays null. The root hub is depth 0, from which ReadHub
        // counts the nesting.
        if (value.contains("rootHub")) {
            hc.rootHub = ReadHub(value["rootHub"], pointer + "/rootHub", true, 0);
        }
        ReadFailures(value, pointer, {{"interfaceDetail", &hc.failInterfaceDetail},
                                      {"open", &hc.failOpen},
                                      {"rootHubName", &hc.failRootHubName}});
        ReadShapes(value, pointer, {{"description", &hc.replyDescription, true},
                                    {"interfaceDetail", &hc.replyInterfaceDetail, true},
                                    {"rootHubName", &hc.replyRootHubName, true}});
        return hc;
    }

    // Calls ReadPort for each listed port, which calls back here for a hub on that port. The depth
    // check comes before any port is read and so bounds this recursion: depth 200 is accepted, 201
    // is refused.
    std::unique_ptr<Hub> ReadHub(const json& value, const std::string& pointer, bool root, int depth) {
        ExpectObject(value, pointer);
        CheckKeys(value, pointer, {"comment", "name", "ports", "portCount", "driverKey", "fail", "shortReply", "ids",
                                   "manufacturer", "product", "serial", "speed", "superSpeedReport"});
        if (depth > kMaxFileDepth) Refuse(pointer, "hubs nested deeper than " + std::to_string(kMaxFileDepth), false);
        std::unique_ptr<Hub> hub(new Hub);
        // Taken before the ports are read, so hubs are numbered depth first over the whole file: a
        // root hub gets 1, the first hub below it 2. The same counter enforces kMaxHubs.
        unsigned number = ++m_hubs;
        if (number > kMaxHubs) Refuse(pointer, "more than " + std::to_string(kMaxHubs) + " hubs in one file", false);
        if (value.contains("name")) {
            hub->name = Text(value["name"], pointer + "/name");
        } else {
            hub->name = Utf8ToUtf16(std::string(root ? "USB#ROOT_HUB30#sim" : "USB#VID_0000&PID_0000#simhub") +
                                    std::to_string(number) + "#{f18a0e88-c30c-11d0-8815-00a0c906bed8}");
        }
        // Taken before the ports, so a hub's default key has a lower number than the default keys
        // below it. Moving this line would change the keys that existing files get.
        hub->driverKey = value.contains("driverKey") ? Text(value["driverKey"], pointer + "/driverKey")
                                                     : NextDriverKey();
        if (value.contains("ports")) {
            const json& ports = value["ports"];
            Expect(ports, pointer + "/ports", json::value_t::array, "a list");
            if (ports.size() > 255) Refuse(pointer + "/ports", "a hub has at most 255 ports", false);
            // The listed ports are counted before they are read, so a file over the limit is
            // refused before this list is built.
            CountPorts(ports.size(), pointer + "/ports");
            for (std::size_t i = 0; i < ports.size(); ++i) {
                hub->ports.push_back(ReadPort(ports[i], pointer + "/ports/" + std::to_string(i), depth));
            }
        }
        // The listed ports give the count unless "portCount" raises it.
        hub->portCount = static_cast<uint32_t>(hub->ports.size());
        if (value.contains("portCount")) {
            // The list's size is the least value accepted, so the count cannot fall below the
            // listed ports and the subtraction below cannot wrap.
            hub->portCount = static_cast<uint32_t>(Unsigned(value["portCount"], pointer + "/portCount",
                                                            hub->ports.size(), 255));
            // Only the unlisted ports are added, as the listed ones were counted above: four
            // listed ports and a portCount of 7 add 3.
            CountPorts(hub->portCount - hub->ports.size(), pointer + "/portCount");
        }
        ReadFailures(value, pointer, {{"open", &hub->failOpen},
                                      {"nodeInfo", &hub->failNodeInfo}});
        // The node information holds no text, and CheckKeys above does not admit "unterminated"
        // for a hub either.
        ReadShapes(value, pointer, {{"nodeInfo", &hub->replyNodeInfo, false}});
        if (value.contains("ids")) Ids(value["ids"], pointer + "/ids", &hub->vendorId, &hub->productId);
        ReadDescription(value, pointer, &hub->manufacturer, &hub->product, &hub->serial, &hub->speedKbps);
        if (value.contains("superSpeedReport")) {
            const json& report = value["superSpeedReport"];
            // A value that is not a string turns into an empty text, which the table of reports
            // lacks, so it ends in the same refusal as a wrong word.
            const std::string text = report.is_string() ? report.get<std::string>() : std::string();
            if (!ParseSuperSpeedReport(text, &hub->superSpeedReport)) {
                Refuse(pointer + "/superSpeedReport", "expected one of \"ex\", \"exV2\", \"none\"", false);
            }
        }
        return hub;
    }

    Port ReadPort(const json& value, const std::string& pointer, int depth) {
        Port port;
        // A null in the list stands for an empty port and keeps the defaults: status 0, no hub,
        // device -1. It lets a file leave a gap without shifting the connection indices of the
        // ports after it.
        if (value.is_null()) return port;
        ExpectObject(value, pointer);
        CheckKeys(value, pointer,
                  {"comment", "status", "hub", "device", "config", "fail", "shortReply", "unterminated"});
        if (value.contains("hub") && value.contains("device")) {
            Refuse(pointer + "/device", "a port holds a hub or a device, not both", true);
        }
        bool connected = value.contains("hub") || value.contains("device");
        // Status 1 is DeviceConnected in Windows' USB_CONNECTION_STATUS. These defaults come first
        // so that "status" and "config" below can override them, on an empty port too.
        port.status = connected ? 1 : 0;
        port.config = connected ? 1 : 0;
        if (value.contains("hub")) {
            port.isHub = true;
            port.hub = ReadHub(value["hub"], pointer + "/hub", false, depth + 1);
        }
        if (value.contains("device")) {
            // The index is taken before the device is appended. ReadDevice itself adds nothing to
            // the list, so the index is the place the device then gets.
            port.device = static_cast<int>(m_topology->devices.size());
            m_topology->devices.push_back(ReadDevice(value["device"], pointer + "/device"));
        }
        if (value.contains("status")) {
            port.status = static_cast<uint32_t>(Unsigned(value["status"], pointer + "/status", 0, 0xFFFFFFFFull));
        }
        if (value.contains("config")) {
            port.config = static_cast<uint8_t>(Unsigned(value["config"], pointer + "/config", 0, 255));
        }
        ReadFailures(value, pointer, {{"connectionInfo", &port.failConnectionInfo},
                                      {"driverKey", &port.failDriverKey},
                                      {"connectionName", &port.failConnectionName}});
        ReadShapes(value, pointer, {{"connectionInfo", &port.replyConnectionInfo, false},
                                    {"driverKey", &port.replyDriverKey, true},
                                    {"connectionName", &port.replyConnectionName, true}});
        return port;
    }

    // What a device or hub tells of itself aside of the requests.
    void ReadDescription(const json& value, const std::string& pointer, WideString* manufacturer,
                         WideString* product, WideString* serial, int32_t* speedKbps) {
        // Pairs each key with its destination. A text the file leaves out keeps the destination's
        // default, which is empty.
        for (auto text : {std::make_pair("manufacturer", manufacturer), std::make_pair("product", product),
                          std::make_pair("serial", serial)}) {
            if (value.contains(text.first)) *text.second = Text(value[text.first], pointer + "/" + text.first);
        }
        if (value.contains("speed")) {
            const json& speed = value["speed"];
            *speedKbps = speed.is_string() ? ParseLinkSpeed(speed.get<std::string>()) : 0;
            // ParseLinkSpeed returns 0 for a text it does not know, and a value that is not a
            // string is made 0 too. Leaving the key out is therefore the one way to have no speed
            // told.
            if (*speedKbps == 0) {
                Refuse(pointer + "/speed", "expected one of \"1.5M\", \"12M\", \"480M\", \"5G\", \"10G\", \"20G\"",
                       false);
            }
        }
    }

    // "1A40:0201": a hub's idVendor and idProduct, four hex digits each.
    void Ids(const json& value, const std::string& pointer, int32_t* vendorId, int32_t* productId) {
        // A value that is not a string becomes an empty text and fails the length test, so it
        // needs no refusal of its own.
        const std::string text = value.is_string() ? value.get<std::string>() : std::string();
        int32_t parts[2] = {0, 0};
        // The length is tested first, which keeps text[4] and the loop's indices within the text.
        bool good = text.size() == 9 && text[4] == ':';
        for (std::size_t i = 0; good && i < 9; ++i) {
            if (i == 4) continue;
            const char c = text[i];
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            good = digit >= 0;
            // Index i / 5 is 0 for the digits at 0 to 3 and 1 for those at 5 to 8. "1A40:0201"
            // gives 0x1A40 = 6720 and 0x0201 = 513. A bad digit adds -1 here, but the loop then
            // stops and the parts are not handed out.
            parts[i / 5] = parts[i / 5] * 16 + digit;
        }
        if (!good) Refuse(pointer, "expected VID:PID, four hex digits each (\"1A40:0201\")", false);
        *vendorId = parts[0];
        *productId = parts[1];
    }

    // Every port becomes a node of the scan's tree, listed or only counted.
    void CountPorts(std::size_t more, const std::string& pointer) {
        // ReadHub adds at most 255 at a time and the limit is tested after each addition, so the
        // sum cannot overflow.
        m_ports += more;
        if (m_ports > kMaxPorts) Refuse(pointer, "more than " + std::to_string(kMaxPorts) + " ports in one file", false);
    }

    Device ReadDevice(const json& value, const std::string& pointer) {
        ExpectObject(value, pointer);
        // Devices on ports and extra ones share this count. The test comes before the increment,
        // so exactly kMaxDevices are accepted.
        if (m_devices >= kMaxDevices) {
            Refuse(pointer, "more than " + std::to_string(kMaxDevices) + " devices in one file", false);
        }
        CheckKeys(value, pointer, {"comment", "driverKey", "hardwareIds", "interfacePath", "classGuid", "listed",
                                   "noInterface", "reportedDetailSize", "manufacturer", "product", "serial", "speed",
                                   "infDescription",
                                   "fail", "shortReply", "unterminated"});
        Device device;
        unsigned number = ++m_devices;
        device.driverKey = value.contains("driverKey") ? Text(value["driverKey"], pointer + "/driverKey")
                                                       : NextDriverKey();
        // Used to build the default interface path, and as the one hardware ID when the file gives
        // none. If the property is given as units it is not searched for an ID, and the default
        // path keeps this value.
        std::string firstId = "USB\\VID_0000&PID_0000";
        if (value.contains("hardwareIds")) {
            const json& ids = value["hardwareIds"];
            if (ids.is_array()) {
                std::vector<WideString> texts;
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    texts.push_back(Text(ids[i], pointer + "/hardwareIds/" + std::to_string(i)));
                }
                // An empty list is accepted: the property is then a single terminator and firstId
                // keeps its default.
                if (!texts.empty()) firstId = Utf16ToUtf8(texts.front());
                device.hardwareIdProperty = MultiString(texts);
                // Each text passed the limit alone, but the joined property, terminators included,
                // has to pass it too.
                if (device.hardwareIdProperty.size() > kMaxTextUnits) {
                    Refuse(pointer + "/hardwareIds", TextTooLong() + " in all", false);
                }
            } else if (ids.is_object()) {
                // The property's exact code units, terminators and all.
                device.hardwareIdProperty = Text(ids, pointer + "/hardwareIds");
            } else {
                Refuse(pointer + "/hardwareIds", "expected a list of texts, or {\"units\": [...]}", false);
            }
        } else {
            device.hardwareIdProperty = MultiString({Utf8ToUtf16(firstId)});
        }
        if (value.contains("interfacePath")) {
            device.interfacePath = Text(value["interfacePath"], pointer + "/interfacePath");
        } else {
            device.interfacePath = Utf8ToUtf16(DefaultInterfacePath(firstId, number));
        }
        device.classGuid = value.contains("classGuid") ? Guid(value["classGuid"], pointer + "/classGuid")
                                                       : kGuidClassUsb;
        if (value.contains("listed")) device.listed = Boolean(value["listed"], pointer + "/listed");
        // The file states the exception and the member the rule, hence the negation.
        if (value.contains("noInterface")) device.hasInterface = !Boolean(value["noInterface"], pointer + "/noInterface");
        ReadDescription(value, pointer, &device.manufacturer, &device.product, &device.serial, &device.speedKbps);
        if (value.contains("infDescription")) {
            device.infDescription = Text(value["infDescription"], pointer + "/infDescription");
        }
        if (value.contains("reportedDetailSize")) {
            // A separate flag is needed because 0 is itself a size that a file may ask to have
            // reported.
            device.hasReportedDetailSize = true;
            device.reportedDetailSize = static_cast<uint32_t>(
                Unsigned(value["reportedDetailSize"], pointer + "/reportedDetailSize", 0, 0xFFFFFFFFull));
        }
        ReadFailures(value, pointer, {{"driver", &device.failDriver},
                                      {"hardwareId", &device.failHardwareId},
                                      {"interfaceDetail", &device.failInterfaceDetail}});
        // The hardware IDs' units say where their terminators are.
        ReadShapes(value, pointer, {{"driver", &device.replyDriver, true},
                                    {"hardwareId", &device.replyHardwareId, false},
                                    {"interfaceDetail", &device.replyInterfaceDetail, true}});
        return device;
    }

    // Windows' form of a USB device interface path, from the hardware ID.
    static std::string DefaultInterfacePath(const std::string& hardwareId, unsigned number) {
        // Cuts the ID at the first '&' after "PID_": "USB\VID_1A40&PID_0201&REV_0100" becomes
        // "USB\VID_1A40&PID_0201". Without "PID_" or a later '&' the search gives npos and substr
        // keeps the whole ID.
        std::string id = hardwareId.substr(0, hardwareId.find('&', hardwareId.find("PID_")));
        std::string lower;
        // Skips the four characters of "USB\" and lowers ASCII letters only, giving
        // "vid_1a40&pid_0201". An ID of four characters or fewer leaves nothing to use, so a fixed
        // text stands in.
        for (char c : id.size() > 4 ? id.substr(4) : std::string("vid_0000&pid_0000")) {
            lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
        // The running number keeps the default paths of devices with the same hardware ID apart.
        return "\\\\?\\usb#" + lower + "#sim" + std::to_string(number) + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    }

    // Hubs and devices draw from one counter that starts at 0 and moves only when a default is
    // needed, so no two default keys are equal. The longest result is 38 characters of GUID, a
    // backslash and ten digits, which fits the buffer.
    WideString NextDriverKey() {
        char key[64];
        std::snprintf(key, sizeof key, "{36FC9E60-C465-11CF-8056-444553540000}\\%04u", m_driverKeys++);
        return Utf8ToUtf16(key);
    }

    static constexpr int kMaxFileDepth = 200;
    // Far beyond any reply the scan asks for (513 bytes at most).
    static constexpr uint64_t kMaxReplyBytes = 65535;

    const std::string& m_text;
    const std::string& m_source;
    const PositionedSax& m_sax;
    // Null until Read sets it; ReadPort relies on it.
    Topology* m_topology = nullptr;
    unsigned m_hostControllers = 0, m_hubs = 0, m_devices = 0, m_driverKeys = 0;
    std::size_t m_ports = 0;
};

// Gives the end of a sentence that callers put after the path. The shift turns bytes into whole
// MiB: 16 << 20 is shown as 16.
std::string TooLarge(std::size_t most, const std::string& what) {
    return "is larger than " + std::to_string(most >> 20) + " MiB, the most " + what + " may hold";
}

}  // namespace

namespace {
// Serves both directions, so each text and each speed must stand here once. No entry may have the
// speed 0, which ParseLinkSpeed returns for an unknown text.
const struct {
    const char* text;
    int32_t kbps;
} kLinkSpeeds[] = {{"1.5M", 1500},       {"12M", 12000},      {"480M", 480000},
                   {"5G", 5000000},      {"10G", 10000000},   {"20G", 20000000}};
}  // namespace

namespace {
// A new SuperSpeedReport value needs an entry here, or SuperSpeedReportText writes it as "ex". The
// refusal in ReadHub spells the accepted words out separately.
const struct {
    const char* text;
    SuperSpeedReport report;
} kSuperSpeedReports[] = {{"ex", SuperSpeedReport::Ex}, {"exV2", SuperSpeedReport::ExV2}, {"none", SuperSpeedReport::None}};
}  // namespace

// The match is exact, case included. On false, *report keeps what it held.
bool ParseSuperSpeedReport(const std::string& text, SuperSpeedReport* report) {
    for (const auto& known : kSuperSpeedReports) {
        if (text == known.text) {
            *report = known.report;
            return true;
        }
    }
    return false;
}

const char* SuperSpeedReportText(SuperSpeedReport report) {
    for (const auto& known : kSuperSpeedReports) {
        if (report == known.report) return known.text;
    }
    // Reached only for a value the table lacks; "ex" is also the default of a Hub.
    return "ex";
}

int32_t ParseLinkSpeed(const std::string& text) {
    for (const auto& speed : kLinkSpeeds) {
        if (text == speed.text) return speed.kbps;
    }
    return 0;
}

std::string LinkSpeedText(int32_t kbps) {
    for (const auto& speed : kLinkSpeeds) {
        if (kbps == speed.kbps) return speed.text;
    }
    return std::string();
}

// Works in two passes: the first parses the JSON and records positions, the second checks its
// meaning and builds the topology. A syntax error carries the position alone, since it is thrown
// before any key path is looked at.
Topology ParseTopology(const std::string& text, const std::string& sourceName) {
    std::size_t offset = 0;
    // Holds a pointer to offset, which is also passed to ParsePositioned, so offset is declared
    // first and outlives it.
    PositionedSax sax(text, &offset);
    if (!ParsePositioned(text, &offset, &sax)) {
        throw TopologyError(sourceName + ":" + LineColumn(text, sax.errorOffset) + ": " + sax.error);
    }
    Reader reader(text, sourceName, sax);
    return reader.Read(sax.root);
}

// The system's reason, as far as the stream left it in errno.
std::string CannotRead(const std::string& path, int error) {
    // Streams are not bound to set errno, so callers clear it first and a remaining 0 means that
    // no reason is known.
    if (error == 0) return path + ": cannot be read";
    return path + ": cannot be read: " + std::generic_category().message(error);
}

namespace {

#if defined(_WIN32)
// What a file that is not a regular one is, for the refusal.
const char* KindOf(std::filesystem::file_type type) {
    // Null stands for a regular file, the one kind that is not refused.
    switch (type) {
        case std::filesystem::file_type::regular: return nullptr;
        case std::filesystem::file_type::directory: return "a directory";
        case std::filesystem::file_type::character: return "a character device";
        case std::filesystem::file_type::block: return "a block device";
        case std::filesystem::file_type::fifo: return "a FIFO";
        case std::filesystem::file_type::socket: return "a socket";
        default: return "a special file";
    }
}

// The path is UTF-8, as every host of the library hands it on (usbscan
// takes its arguments from the wide command line, the C interface's paths
// are UTF-8): the file is opened by its wide name, so a name that the ANSI
// code page lacks is found all the same.
std::string ReadBounded(const std::string& path, const std::string& what, std::size_t most) {
    const std::filesystem::path file = std::filesystem::u8path(path);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(file, error);
    // A failed or empty look is not refused here; the open below then fails and supplies the
    // reason.
    if (!error && status.type() != std::filesystem::file_type::not_found) {
        if (const char* kind = KindOf(status.type())) throw TopologyError(path + ": is " + kind + ", not " + what);
    }
    // Cleared so that a value left by an earlier call is not reported as the reason for this one.
    errno = 0;
    std::ifstream in(file, std::ios::binary);
    if (!in) throw TopologyError(CannotRead(path, errno));
    std::string content;
    char chunk[65536];
    errno = 0;
    while (in) {
        in.read(chunk, sizeof chunk);
        // The last read usually comes up short and sets the fail state, yet its bytes are in the
        // chunk. Appending gcount() bytes before the loop tests the stream again keeps them.
        content.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (content.size() > most) throw TopologyError(path + ": " + TooLarge(most, what));
    }
    // The end of the file sets eof and fail, which is the normal way out of the loop; only bad()
    // tells of a read error.
    if (in.bad()) throw TopologyError(CannotRead(path, errno));
    return content;
}
#else
// The kernel's own files (/proc, /sys and their kind) say nothing true of
// their size, may never end, and reading some takes what they hold away
// from the system (/proc/kmsg).
bool KernelFileSystem(int fd) {
#if defined(__linux__)
    struct statfs fs;
    // If the file system cannot be asked, the file is treated as an ordinary one and the read
    // limit still applies.
    if (::fstatfs(fd, &fs) != 0) return false;
    static const unsigned long kKinds[] = {
        0x9fa0,      // proc
        0x62656572,  // sysfs
        0x64626720,  // debugfs
        0x74726163,  // tracefs
        0x73636673,  // securityfs
        0x62656570,  // configfs
        0xde5e81e4,  // efivarfs
        0x6165676c,  // pstore
        0x27e0eb,    // cgroup
        0x63677270,  // cgroup2
    };
    for (unsigned long kind : kKinds) {
        // The type of f_type differs between architectures, so both sides are compared as unsigned
        // long.
        if (static_cast<unsigned long>(fs.f_type) == kind) return true;
    }
#else
    (void)fd;
#endif
    return false;
}

// Owns one file descriptor and closes it when the scope ends, which covers each throw in
// ReadBounded. A negative value, from a failed open, is held but not closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor a second time, by when the number may belong to
    // another file.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Opened without waiting (a FIFO swapped in would block the open for good),
// then judged by what was opened, never by a look at the path before.
std::string ReadBounded(const std::string& path, const std::string& what, std::size_t most) {
    // O_NOCTTY keeps a terminal named by the path from becoming the controlling terminal, and
    // O_CLOEXEC keeps the descriptor from programs started meanwhile.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) throw TopologyError(CannotRead(path, errno));
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) throw TopologyError(CannotRead(path, errno));
    const char* kind = S_ISREG(info.st_mode)    ? nullptr
                       : S_ISDIR(info.st_mode)  ? "a directory"
                       : S_ISCHR(info.st_mode)  ? "a character device"
                       : S_ISBLK(info.st_mode)  ? "a block device"
                       : S_ISFIFO(info.st_mode) ? "a FIFO"
                       : S_ISSOCK(info.st_mode) ? "a socket"
                                                : "a special file";
    if (kind) throw TopologyError(path + ": is " + kind + ", not " + what);
    // Files in /proc and its like often report themselves as regular, so they get past the test
    // above and need this one.
    if (KernelFileSystem(fd.get()))
        throw TopologyError(path + ": is a file of the kernel's, whose size is not known, not " + what);
    // Refuses a file that is already too large before any of it is read.
    if (static_cast<std::uintmax_t>(info.st_size) > most)
        throw TopologyError(path + ": " + TooLarge(most, what));
    // Read no further than the limit, whatever the size said: the file may
    // have grown meanwhile.
    std::string content;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        // A signal can interrupt the read before it delivers anything; that is no failure, and the
        // read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw TopologyError(CannotRead(path, errno));
        if (n == 0) break;
        content.append(chunk, static_cast<std::size_t>(n));
        // Tested after each chunk, so the content exceeds the limit by at most one chunk before it
        // is refused.
        if (content.size() > most) throw TopologyError(path + ": " + TooLarge(most, what));
    }
    return content;
}
#endif

}  // namespace

// Gives the rest of the program one entry to whichever ReadBounded the platform compiled.
std::string ReadBoundedFile(const std::string& path, const std::string& what, std::size_t most) {
    return ReadBounded(path, what, most);
}

Topology LoadTopologyFile(const std::string& path) {
    // Only a regular file has an end to read to: a device (/dev/zero) or a
    // FIFO never ends, or blocks the open.
    return ParseTopology(ReadBoundedFile(path, "a topology file", kMaxTopologyFileBytes), path);
}

// Ends each text with a zero and the list with one more: "A" and "BC" give A 0 B C 0 0, six units.
// An empty list gives a single zero. The texts are not inspected, so an empty one puts a zero
// where a reader of multi-strings sees the end.
WideString MultiString(const std::vector<WideString>& texts) {
    WideString property;
    for (const WideString& text : texts) {
        property += text;
        property += USB_WCHAR(0);
    }
    property += USB_WCHAR(0);
    return property;
}

std::string GuidToString(const USB_GUID& g) {
    // The text takes 38 characters and its terminator, 39 in all.
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                  g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Takes hex digits of either case but insists on the braces and dashes. *guid is written only
// after the whole text has passed, so a failure leaves it as it was.
bool ParseGuid(const std::string& text, USB_GUID* guid) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    static const char kShape[] = "{########-####-####-####-############}";
    // sizeof counts the terminator of kShape, hence the 1 taken off: 38 characters. With the
    // length equal, one index serves both strings below.
    if (text.size() != sizeof kShape - 1) return false;
    unsigned char bytes[16];
    int n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (kShape[i] != '#') {
            if (text[i] != kShape[i]) return false;
            continue;
        }
        char c = text[i];
        int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (v < 0) return false;
        // n counts hex digits without the dashes. An even one assigns the high half and so gives
        // the byte its first value, an odd one fills the low half: '3' then '6' make 0x30, then
        // 0x36. The 32 digits of the shape fill all 16 bytes.
        if (n % 2 == 0) bytes[n / 2] = static_cast<unsigned char>(v << 4);
        else bytes[n / 2] |= static_cast<unsigned char>(v);
        ++n;
    }
    // The first three fields are written with the highest byte first: 36 FC 9E 60 becomes
    // 0x36FC9E60 on any machine, because the value is built by shifts and not copied from memory.
    guid->Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
    guid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    guid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    // Data4 is a plain byte array, taken in the order of the text; the dash after its second byte
    // is only notation.
    for (int i = 0; i < 8; ++i) guid->Data4[i] = bytes[8 + i];
    return true;
}

}  // namespace sim
}  // namespace vorn
