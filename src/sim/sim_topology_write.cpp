// Writes a topology in the file format that sim_topology_json.cpp reads.
// Everything is written out, defaults included, so that a file does not
// depend on the reader's choice of defaults (unique names and keys).
#include <nlohmann/json.hpp>

#include "sim/sim_topology.h"
#include "text/text_convert.h"

namespace vorn {
namespace sim {
namespace {

using Json = nlohmann::ordered_json;

// A JSON string when UTF-8 carries the text exactly, else its code units.
Json WriteText(const WideString& text) {
    // Text holding a zero unit goes straight to the code-unit form; the conversion is tried only
    // on text without one.
    bool plain = text.find(USB_WCHAR(0)) == WideString::npos;
    std::string utf8;
    if (plain) {
        utf8 = Utf16ToUtf8(text);
        // Converting back and comparing catches any text that the conversion altered, for instance
        // a lone surrogate replaced by another character. Such text must fall through to the code
        // units.
        plain = Utf8ToUtf16(utf8) == text;
    }
    if (plain) return Json(utf8);
    Json units = Json::array();
    // The step through uint16_t keeps each number within 0 to 65535 even where USB_WCHAR is a
    // signed type; widened directly, a negative unit would become a huge unsigned value.
    for (USB_WCHAR unit : text) units.push_back(static_cast<unsigned>(static_cast<uint16_t>(unit)));
    return Json{{"units", units}};
}

// A list of texts when the property is exactly the multi-string of that
// list, else its code units.
Json WriteHardwareIds(const WideString& property) {
    // Splits at the zero units and stops at an empty entry or a missing terminator. For A 0 B 0 0
    // it takes A at 0 and B at 2, then finds end == at at 4 and leaves.
    std::vector<WideString> texts;
    std::size_t at = 0;
    while (at < property.size()) {
        const std::size_t end = property.find(USB_WCHAR(0), at);
        if (end == WideString::npos || end == at) break;
        texts.push_back(property.substr(at, end - at));
        at = end + 1;
    }
    // The loop above drops whatever follows its stopping point, so the list counts only if
    // rebuilding it gives the same property. Trailing units after the end of the list, for
    // example, make the two differ and lead to the code-unit form.
    if (MultiString(texts) == property) {
        Json list = Json::array();
        for (const WideString& text : texts) list.push_back(WriteText(text));
        return list;
    }
    Json units = Json::array();
    for (USB_WCHAR unit : property) units.push_back(static_cast<unsigned>(static_cast<uint16_t>(unit)));
    return Json{{"units", units}};
}

// Adds nothing when there is no failure, which lets callers test the object for emptiness and
// leave out "fail" altogether.
void WriteFailure(Json& fail, const char* key, const Failure& failure) {
    if (failure) fail[key] = failure.error;
}

// "shortReply" and "unterminated" of an object, from its requests' shapes.
void WriteShapes(Json& out, std::initializer_list<std::pair<const char*, const ReplyShape*>> requests) {
    Json shorts = Json::object();
    Json unterminated = Json::array();
    // The two marks are independent: a reply can appear in both, with its byte count under
    // "shortReply" and just its name under "unterminated".
    for (const auto& request : requests) {
        if (request.second->shortened) shorts[request.first] = request.second->bytes;
        if (request.second->unterminated) unterminated.push_back(request.first);
    }
    if (!shorts.empty()) out["shortReply"] = shorts;
    if (!unterminated.empty()) out["unterminated"] = unterminated;
}

class Writer {
public:
    explicit Writer(const Topology& topology) : m_topology(topology), m_used(topology.devices.size(), false) {}

    Json Write() {
        // An ordered_json object keeps its keys in insertion order, so the order of the
        // assignments is the order in the file.
        Json doc;
        doc["version"] = 1;
        Json hcs = Json::array();
        for (const HostController& hc : m_topology.hostControllers) hcs.push_back(WriteHostController(hc));
        doc["hostControllers"] = hcs;
        // The reader puts the devices on ports first, in port order; the
        // rest of the list follows here.
        Json extras = Json::array();
        // This must run after the host controllers are written, because that walk sets m_used.
        // With three devices and only device 2 on a port, devices 0 and 1 land here; in the
        // reader's order device 2 then comes first.
        for (std::size_t i = 0; i < m_topology.devices.size(); ++i) {
            if (!m_used[i]) extras.push_back(WriteDevice(m_topology.devices[i]));
        }
        if (!extras.empty()) doc["devices"] = extras;
        Json fail = Json::object();
        WriteFailure(fail, "hostControllerList", m_topology.failHostControllerList);
        WriteFailure(fail, "deviceList", m_topology.failDeviceList);
        if (!fail.empty()) doc["fail"] = fail;
        return doc;
    }

private:
    Json WriteHostController(const HostController& hc) {
        Json out = Json::object();
        // The flag, not the text, decides, so a description that is present but empty is still
        // written as an empty string.
        if (hc.hasDescription) out["description"] = WriteText(hc.description);
        out["interfacePath"] = WriteText(hc.interfacePath);
        if (hc.rootHub) out["rootHub"] = WriteHub(*hc.rootHub);
        Json fail = Json::object();
        WriteFailure(fail, "interfaceDetail", hc.failInterfaceDetail);
        WriteFailure(fail, "open", hc.failOpen);
        WriteFailure(fail, "rootHubName", hc.failRootHubName);
        if (!fail.empty()) out["fail"] = fail;
        WriteShapes(out, {{"description", &hc.replyDescription},
                          {"interfaceDetail", &hc.replyInterfaceDetail},
                          {"rootHubName", &hc.replyRootHubName}});
        return out;
    }

    Json WriteHub(const Hub& hub) {
        Json out = Json::object();
        out["name"] = WriteText(hub.name);
        out["driverKey"] = WriteText(hub.driverKey);
        if (hub.portCount != hub.ports.size()) out["portCount"] = hub.portCount;
        Json ports = Json::array();
        for (const Port& port : hub.ports) ports.push_back(WritePort(port));
        out["ports"] = ports;
        Json fail = Json::object();
        WriteFailure(fail, "open", hub.failOpen);
        WriteFailure(fail, "nodeInfo", hub.failNodeInfo);
        if (!fail.empty()) out["fail"] = fail;
        WriteShapes(out, {{"nodeInfo", &hub.replyNodeInfo}});
        if (hub.vendorId >= 0 && hub.productId >= 0) {
            char ids[16];
            std::snprintf(ids, sizeof ids, "%04X:%04X", static_cast<unsigned>(hub.vendorId) & 0xFFFFu,
                          static_cast<unsigned>(hub.productId) & 0xFFFFu);
            out["ids"] = ids;
        }
        WriteDescription(out, hub.manufacturer, hub.product, hub.serial, hub.speedKbps);
        if (hub.superSpeedReport != SuperSpeedReport::Ex) {
            out["superSpeedReport"] = SuperSpeedReportText(hub.superSpeedReport);
        }
        return out;
    }

    // A port is a hub's or a device's; the file has no form for a hub flag
    // without the hub behind it, nor for both at once (the hub wins).
    Json WritePort(const Port& port) {
        Json out = Json::object();
        // An index that is negative or past the end of the device list counts as no device, which
        // also protects the two lookups below.
        const bool device = !port.hub && port.device >= 0 && static_cast<std::size_t>(port.device) < m_used.size();
        const bool connected = port.hub || device;
        if (port.hub) out["hub"] = WriteHub(*port.hub);
        if (device) {
            // Marks the device as placed, so that Write does not list it again under "devices".
            m_used[static_cast<std::size_t>(port.device)] = true;
            out["device"] = WriteDevice(m_topology.devices[static_cast<std::size_t>(port.device)]);
        }
        // The expected value is 1 for a port with a hub or device and 0 for an empty one; only a
        // departure from it is written. A connected port with status 0 therefore gets "status": 0,
        // and an empty port with status 0 gets nothing.
        if (port.status != (connected ? 1u : 0u)) out["status"] = port.status;
        if (port.config != (connected ? 1u : 0u)) out["config"] = port.config;
        Json fail = Json::object();
        WriteFailure(fail, "connectionInfo", port.failConnectionInfo);
        WriteFailure(fail, "driverKey", port.failDriverKey);
        WriteFailure(fail, "connectionName", port.failConnectionName);
        if (!fail.empty()) out["fail"] = fail;
        WriteShapes(out, {{"connectionInfo", &port.replyConnectionInfo},
                          {"driverKey", &port.replyDriverKey},
                          {"connectionName", &port.replyConnectionName}});
        // An empty port with nothing unusual becomes null instead of being skipped, so the ports
        // after it keep their positions in the array.
        return out.empty() ? Json(nullptr) : out;
    }

    // Serves devices on ports and those left over alike, so both have the same form in the file.
    Json WriteDevice(const Device& device) {
        Json out = Json::object();
        out["driverKey"] = WriteText(device.driverKey);
        out["hardwareIds"] = WriteHardwareIds(device.hardwareIdProperty);
        out["interfacePath"] = WriteText(device.interfacePath);
        out["classGuid"] = GuidToString(device.classGuid);
        if (!device.listed) out["listed"] = false;
        if (!device.hasInterface) out["noInterface"] = true;
        // A separate flag marks the size as present, so a reported size of 0 can be written too.
        if (device.hasReportedDetailSize) out["reportedDetailSize"] = device.reportedDetailSize;
        WriteDescription(out, device.manufacturer, device.product, device.serial, device.speedKbps);
        if (!device.infDescription.empty()) out["infDescription"] = WriteText(device.infDescription);
        Json fail = Json::object();
        WriteFailure(fail, "driver", device.failDriver);
        WriteFailure(fail, "hardwareId", device.failHardwareId);
        WriteFailure(fail, "interfaceDetail", device.failInterfaceDetail);
        if (!fail.empty()) out["fail"] = fail;
        WriteShapes(out, {{"driver", &device.replyDriver},
                          {"hardwareId", &device.replyHardwareId},
                          {"interfaceDetail", &device.replyInterfaceDetail}});
        return out;
    }

    // Adds the keys shared by hubs and devices directly to the caller's object. Empty texts get no
    // key, and neither does a speed for which LinkSpeedText returns an empty string.
    void WriteDescription(Json& out, const WideString& manufacturer, const WideString& product,
                          const WideString& serial, int32_t speedKbps) {
        if (!manufacturer.empty()) out["manufacturer"] = WriteText(manufacturer);
        if (!product.empty()) out["product"] = WriteText(product);
        if (!serial.empty()) out["serial"] = WriteText(serial);
        const std::string speed = LinkSpeedText(speedKbps);
        if (!speed.empty()) out["speed"] = speed;
    }

    const Topology& m_topology;
    // Runs parallel to the topology's devices: WritePort sets an entry, and Write reads them all
    // once the ports are done.
    std::vector<bool> m_used;
};

}  // namespace

std::string WriteTopology(const Topology& topology) {
    Writer writer(topology);
    // Indents by two spaces and ends the file with a newline. With its default settings dump
    // throws on a string that is not valid UTF-8, so text from the topology has to go through
    // WriteText first.
    return writer.Write().dump(2) + "\n";
}

}  // namespace sim
}  // namespace vorn
