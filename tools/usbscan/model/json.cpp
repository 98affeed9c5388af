#include "model/json.h"

#include <nlohmann/json.hpp>

#include "common/json_writer.h"

namespace usbscan {
namespace {

using Json = nlohmann::ordered_json;

void NodeFields(const NodeView& node, JsonWriter& j) {
    j.Member("type", TypeName(node.type));
    j.Member("typeValue", node.type);
    j.Member("name", node.name);
    j.Member("devicePath", node.devicePath);
    j.Member("location", node.location);
    j.Member("hubNumber", node.hubNumber);
    j.Member("portIndex", node.portIndex);
    j.Member("flags", node.flags);
    j.Member("classGuid", GuidText(node.classGuid));
    j.Member("portNumber", node.portNumber);
    j.Member("portKey", node.portKey);
    j.Member("shortKey", node.shortKey);
    j.Member("parentHubNumber", node.parentHubNumber);
    j.Member("parentHubPath", node.parentHubPath);
    j.Key("vendorId");
    node.vendorId < 0 ? j.Null() : j.Int(node.vendorId);
    j.Key("productId");
    node.productId < 0 ? j.Null() : j.Int(node.productId);
    j.Member("hardwareId", node.hardwareId);
    j.Member("manufacturer", node.manufacturer);
    j.Member("product", node.product);
    j.Member("serial", node.serial);
    j.Member("state", StateName(StateOf(node)));
    j.Key("linkSpeedKbps");
    node.linkSpeedKbps > 0 ? j.Int(node.linkSpeedKbps) : j.Null();
    j.Member("vendorName", node.vendorName);
    j.Member("modelName", node.modelName);
    j.Key("cause");
    if (node.cause == USB_CAUSE_NONE) {
        j.Null();
    } else {
        j.BeginObject()
            .Member("code", CauseName(node.cause))
            .Member("detail", node.causeDetail)
            .Member("text", node.errorCause)
            .EndObject();
    }
}

void TreeNode(const NodeView& node, JsonWriter& j) {
    NodeFields(node, j);
    j.Key("children").BeginArray();
    for (const NodeView& child : node.children) {
        j.BeginObject();
        TreeNode(child, j);
        j.EndObject();
    }
    j.EndArray();
}

}  // namespace

bool WriteJson(const ScanView& scan, const std::function<bool(const std::string&)>& sink) {
    JsonWriter j(sink);
    j.BeginObject();
    j.Member("version", 1);
    j.Member("hubCount", scan.hubCount);
    j.Member("hubsNotShown", scan.HubsNotShown());
    j.Member("hubsUnreadable", scan.hubsUnreadable);
    j.Key("hubs").BeginArray();
    for (const HubEntryView& entry : scan.hubs) {
        j.BeginObject().Member("key", entry.key).Key("node").BeginObject();
        NodeFields(entry.node, j);
        j.Member("childCount", entry.node.childCount);
        j.EndObject().EndObject();
    }
    j.EndArray();
    j.Key("tree").BeginArray();
    for (const RootHubView& root : scan.roots) {
        j.BeginObject().Member("hostController", root.hostController);
        TreeNode(root.node, j);
        j.EndObject();
    }
    j.EndArray();
    j.Key("burnDevices").BeginArray();
    for (const BurnDeviceView& d : scan.burnDevices) {
        j.BeginObject();
        j.Member("location", d.location);
        j.Member("hubNumber", d.hubNumber);
        j.Member("portIndex", d.portIndex);
        j.Member("hardwareId", d.hardwareId);
        j.Member("devicePath", d.devicePath);
        j.Member("classGuid", GuidText(d.classGuid));
        j.Member("portNumber", d.portNumber);
        j.Member("portKey", d.portKey);
        j.Member("shortKey", d.shortKey);
        j.Member("parentHubNumber", d.parentHubNumber);
        j.Member("parentHubPath", d.parentHubPath);
        j.Member("manufacturer", d.manufacturer);
        j.Member("product", d.product);
        j.Member("serial", d.serial);
        j.EndObject();
    }
    j.EndArray();
    const Summary counts = scan.Count();
    j.Key("summary")
        .BeginObject()
        .Member("hubs", counts.hubs)
        .Member("burning", counts.burning)
        .Member("notBurning", counts.notBurning)
        .Member("notConfigured", counts.notConfigured)
        .Member("otherDevices", counts.devices)
        .Member("emptyPorts", counts.empty)
        .Member("errorPorts", counts.errors)
        .EndObject();
    j.Member("filter", scan.filter);
    j.Key("controllerFailures").BeginArray();
    for (const ControllerFailureView& failure : scan.controllerFailures) {
        j.BeginObject().Member("description", failure.description).Member("reason", failure.reason).EndObject();
    }
    j.EndArray();
    j.Key("unreachedDevices").BeginArray();
    for (const std::string& device : scan.unreached) j.String(device);
    j.EndArray();
    j.Key("log").BeginArray();
    for (const LogLineView& line : scan.log) {
        j.BeginObject().Member("level", static_cast<int32_t>(line.level)).Member("text", line.text).EndObject();
    }
    j.EndArray();
    j.EndObject();
    return j.Finish();
}

std::string RenderJson(const ScanView& scan) {
    std::string out;
    WriteJson(scan, [&out](const std::string& piece) {
        out += piece;
        return true;
    });
    return out;
}

std::string RenderChangeJson(const PortChange& c, const std::string& time) {
    const NodeView& n = c.node;
    Json j = Json::object();
    j["time"] = time;
    j["change"] = c.change;
    j["portKey"] = PortKeyOf(n);
    j["shortKey"] = n.shortKey.empty() ? PortKeyOf(n) : n.shortKey;
    j["rootHub"] = c.rootHub;
    j["portNumber"] = n.portNumber;
    j["parentHubNumber"] = n.parentHubNumber;
    j["parentHubPath"] = n.parentHubPath;
    // The port's type after the change (what it held, for a port that is
    // gone with its hub) and before.
    j["type"] = TypeName(c.type >= 0 ? c.type : n.type);
    j["previousType"] = c.previousType < 0 ? Json(nullptr) : Json(TypeName(c.previousType));
    // What the port holds after the change and before, in the tree's words;
    // null where there is no port: gone with its hub, or not there before.
    // A reader that applies state to its table of ports keeps no board
    // that left.
    j["state"] = c.state.empty() ? Json(nullptr) : Json(c.state);
    j["previousState"] = c.previousState.empty() ? Json(nullptr) : Json(c.previousState);
    j["location"] = n.location;
    j["devicePath"] = n.devicePath;
    j["name"] = n.name;
    j["hubNumber"] = n.hubNumber;
    j["portIndex"] = n.portIndex;
    j["underHub"] = c.underHub;
    if (n.vendorId >= 0) j["vendorId"] = n.vendorId;
    if (n.productId >= 0) j["productId"] = n.productId;
    if (!n.product.empty()) j["product"] = n.product;
    if (!n.serial.empty()) j["serial"] = n.serial;
    if (n.linkSpeedKbps > 0) j["linkSpeedKbps"] = n.linkSpeedKbps;
    if (!n.errorCause.empty()) j["errorCause"] = n.errorCause;
    if (IsChanged(c) && !c.previousErrorCause.empty()) j["previousErrorCause"] = c.previousErrorCause;
    if (Holds(n.type) == PortHolds::Hub) {
        j["below"] = Json{{"burnDevices", c.burnDevicesBelow}, {"otherDevices", c.otherDevicesBelow},
                          {"hubs", c.hubsBelow}};
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string RenderScanJsonLine(const ScanView& scan, const std::string& time) {
    Json j = Json::object();
    j["time"] = time;
    j["change"] = "scan";
    // The document --json prints, on one line.
    j["scan"] = Json::parse(RenderJson(scan));
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace usbscan
