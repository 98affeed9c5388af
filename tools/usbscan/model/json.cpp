/*
 * Writes a finished scan, or one change of a watch, as JSON text through JsonWriter. Document
 * emits the whole scan and is shared by WriteJson, RenderDocument and RenderScanJsonLine, so
 * members and their order agree between them. NodeFields supplies a node's members to both the
 * flat hub list and the recursive tree. Results on one line go through LineWriter, which gathers
 * the writer's pieces in a string. Text leaves the writer in pieces, so a result is complete only
 * once Finish has run.
 */
#include "model/json.h"

#include "common/json_writer.h"
#include "model/station_view.h"

namespace usbscan {
namespace {


// The node's members as the station's field table lists them; then, with
// a station file (labels), its label (null where the file names it not),
// and on a port that keeps failing its faults.
void NodeFields(const StationNode& node, bool labels, JsonWriter& j) {
    using vorn::station::FieldCoding;
    // The table's order is the order of the members in the document, and a row added to it shows
    // up in the hub list and the tree alike.
    for (std::size_t i = 0; i < vorn::station::kNodeFieldCount; ++i) {
        const vorn::station::NodeField& field = vorn::station::kNodeFields[i];
        j.Key(field.key);
        // Either kind of number is widened into this one variable, so the cases below need not
        // know which the row named. It stays 0 for rows that name neither.
        int64_t number = 0;
        if (field.number) number = node.*field.number;
        if (field.unsignedNumber) number = node.*field.unsignedNumber;
        switch (field.coding) {
            case FieldCoding::Int: j.Int(number); break;
            // Zero is where these two codings differ: IdOrNull writes 0 as 0 and makes only
            // negative values null, while PositiveOrNull turns 0 into null as well.
            case FieldCoding::IdOrNull: number < 0 ? j.Null() : j.Int(number); break;
            case FieldCoding::PositiveOrNull: number > 0 ? j.Int(number) : j.Null(); break;
            // The row's text pointer is followed without a test, so a row coded Text must name a
            // member. The codings below read fixed members of the node and need no pointer in the
            // row.
            case FieldCoding::Text: j.String(node.*field.text); break;
            case FieldCoding::Guid: j.String(GuidText(node.classGuid)); break;
            case FieldCoding::TypeName: j.String(TypeName(node.type)); break;
            case FieldCoding::State: j.String(StateName(StateOf(node))); break;
            case FieldCoding::Cause:
                // One null stands for the whole object, so a reader tests "cause" itself and not
                // the three members in it.
                if (node.cause == USB_CAUSE_NONE) {
                    j.Null();
                } else {
                    j.BeginObject()
                        .Member("code", CauseName(node.cause))
                        .Member("detail", node.causeDetail)
                        .Member("text", node.errorCause)
                        .EndObject();
                }
                break;
        }
    }
    if (labels) {
        j.TextOrNull("label", node.label);
        j.Member("waiting", node.waiting);
    }
    if (node.failing) {
        j.Key("failing").BeginObject().Member("faults", node.faults);
        j.Member("windowSeconds", static_cast<int64_t>(node.failingWindowSeconds)).EndObject();
    }
}

// Writes into an object the caller has opened and will close, which lets the root hubs put
// "hostController" in front of the same members. It calls itself once per child, so the nesting
// follows the hubs; a node without children still gets an empty array.
void TreeNode(const StationNode& node, bool labels, JsonWriter& j) {
    NodeFields(node, labels, j);
    j.Key("children").BeginArray();
    for (const StationNode& child : node.children) {
        j.BeginObject();
        TreeNode(child, labels, j);
        j.EndObject();
    }
    j.EndArray();
}

// Writes one complete object but does not call Finish, so that a caller can also place it as a
// value inside a larger object, as RenderScanJsonLine does.
void Document(const StationScan& scan, JsonWriter& j) {
    const bool labels = scan.station.loaded;
    j.BeginObject();
    j.Member("version", 1);
    j.Member("hubCount", scan.hubCount);
    j.Member("hubsNotShown", scan.HubsNotShown());
    j.Member("hubsUnreadable", scan.hubsUnreadable);
    j.Key("hubs").BeginArray();
    for (const HubEntry& entry : scan.hubs) {
        j.BeginObject().Member("key", entry.key).Key("node").BeginObject();
        // Entries of the map carry no children, so NodeFields is used and not TreeNode, and the
        // node's own childCount is written in place of an array.
        NodeFields(entry.node, labels, j);
        j.Member("childCount", entry.node.childCount);
        j.EndObject().EndObject();
    }
    j.EndArray();
    j.Key("tree").BeginArray();
    for (const RootHub& root : scan.roots) {
        j.BeginObject().Member("hostController", root.hostController);
        TreeNode(root.node, labels, j);
        j.EndObject();
    }
    j.EndArray();
    j.Key("burnDevices").BeginArray();
    // These point at nodes inside scan.roots, so each board here also appears in "tree". The flat
    // copy has its own choice of members: the node's name, for one, is called "hardwareId" here.
    for (const StationNode* board : scan.burnDevices) {
        const StationNode& d = *board;
        j.BeginObject();
        j.Member("location", d.location);
        j.Member("hubNumber", d.hubNumber);
        j.Member("portIndex", d.portIndex);
        j.Member("hardwareId", d.name);
        j.Member("devicePath", d.devicePath);
        j.Member("classGuid", GuidText(d.classGuid));
        j.Member("portNumber", d.portNumber);
        j.Member("portKey", d.portKey);
        j.Member("shortKey", d.shortKey);
        if (labels) {
            j.TextOrNull("label", d.label);
        }
        j.Member("parentHubNumber", d.parentHubNumber);
        j.Member("parentHubPath", d.parentHubPath);
        j.Member("manufacturer", d.manufacturer);
        j.Member("product", d.product);
        j.Member("serial", d.serial);
        j.EndObject();
    }
    j.EndArray();
    // Counted afresh from the roots the scan holds now, so ports pruned from the tree are not in
    // these numbers, whereas hubCount above is a stored value.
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
    // Left out when empty, unlike the controller failures, unreached devices and log below, which
    // are written as empty arrays. A reader must take a missing member as no failing ports.
    if (!scan.failingPorts.empty()) {
        j.Key("failingPorts").BeginArray();
        for (const std::string& key : scan.failingPorts) j.String(key);
        j.EndArray();
    }
    if (labels) {
        const StationView& station = scan.station;
        j.Key("station").BeginObject();
        j.TextOrNull("name", station.name);
        j.Member("slots", station.slots)
            .Member("slotsBurning", station.slotsBurning)
            .Member("slotsWaiting", station.slotsWaiting)
            .Member("layoutComplete", station.LayoutComplete());
        j.Key("missingHubs").BeginArray();
        for (const MissingHubView& hub : station.missingHubs) {
            j.BeginObject().Member("key", hub.key).Member("label", hub.label).Member("slots", hub.slots).EndObject();
        }
        j.EndArray();
        j.Key("outside").BeginObject().Member("ports", station.outsidePorts).Member("devices", station.outsideDevices);
        j.EndObject();
        j.Member("summary", StationSummaryText(station));
        j.EndObject();
    }
    j.Key("controllerFailures").BeginArray();
    for (const ControllerFailure& failure : scan.controllerFailures) {
        j.BeginObject().Member("description", failure.description).Member("reason", failure.reason).EndObject();
    }
    j.EndArray();
    j.Key("unreachedDevices").BeginArray();
    for (const std::string& device : scan.unreached) j.String(device);
    j.EndArray();
    j.Key("log").BeginArray();
    for (const LogLine& line : scan.log) {
        j.BeginObject().Member("level", static_cast<int32_t>(line.level)).Member("text", line.text).EndObject();
    }
    j.EndArray();
    j.EndObject();
}

// A one-line JSON object handed to a string, line end included.
class LineWriter {
public:
    // The sink holds this object's address, so a LineWriter has to stay where it was constructed.
    // The comma expression appends first and then yields true, so no piece is refused.
    LineWriter() : m_writer([this](const std::string& piece) { return m_text.append(piece), true; }, 1 << 16,
                            JsonLayout::Line) {}
    JsonWriter& operator*() { return m_writer; }
    JsonWriter* operator->() { return &m_writer; }
    // The writer must be finished first, since it may still hold text it has not handed over. The
    // string is then moved out, so call this once, as the last use of the object.
    std::string Finish() {
        m_writer.Finish();
        return std::move(m_text);
    }

private:
    // Declared before m_writer so that it is constructed first and destroyed last; the writer's
    // sink appends to it.
    std::string m_text;
    JsonWriter m_writer;
};

}  // namespace

bool WriteJson(const StationScan& scan, const std::function<bool(const std::string&)>& sink) {
    // Pieces of 16 KiB: the buffer and the sink's piece are fresh memory of
    // a short process, each page a fault (24 fewer than with 64 KiB, about
    // 3 % of a 40-device scan), against one more write per 16 KiB.
    JsonWriter j(sink, 1 << 14);
    Document(scan, j);
    // Document does not look at the sink's answers, so this result is the one place where a
    // refused piece is reported.
    return j.Finish();
}

ScanDocument RenderDocument(const StationScan& scan) {
    ScanDocument document;
    JsonWriter j([&document](const std::string& piece) { return document.indented.append(piece), true; });
    // Set up before Document runs, so that the one-line copy has the document from its first
    // brace. Both layouts then come from a single walk of the scan.
    j.AlsoOnOneLine(&document.line);
    Document(scan, j);
    j.Finish();
    return document;
}

// The sink accepts every piece, so the result of WriteJson carries no news and is not looked at.
std::string RenderJson(const StationScan& scan) {
    std::string out;
    WriteJson(scan, [&out](const std::string& piece) {
        out += piece;
        return true;
    });
    return out;
}

// Members that apply to some ports only, such as the label, ids, serial and speed, are left out
// when unknown. The previous type and both states are written as null instead, because their
// absence has a meaning to the reader.
std::string RenderChangeJson(const PortChange& c, const std::string& time) {
    const StationNode& n = c.node;
    LineWriter line;
    JsonWriter& j = *line;
    j.BeginObject();
    j.Member("time", time);
    j.Member("change", c.change);
    j.Member("portKey", PortKeyOf(n));
    // Falls back to the full port key, so a reader can count on a value taken from one of the two.
    j.Member("shortKey", n.shortKey.empty() ? PortKeyOf(n) : n.shortKey);
    if (!n.label.empty()) j.Member("label", n.label);
    if (n.failing) {
        j.Key("failing").BeginObject().Member("faults", n.faults);
        j.Member("windowSeconds", static_cast<int64_t>(n.failingWindowSeconds)).EndObject();
    }
    j.Member("rootHub", c.rootHub);
    j.Member("portNumber", n.portNumber);
    j.Member("parentHubNumber", n.parentHubNumber);
    j.Member("parentHubPath", n.parentHubPath);
    // The port's type after the change (what it held, for a port that is
    // gone with its hub) and before.
    j.Member("type", TypeName(c.type >= 0 ? c.type : n.type));
    j.Key("previousType");
    c.previousType < 0 ? j.Null() : j.String(TypeName(c.previousType));
    // What the port holds after the change and before, in the tree's words;
    // null where there is no port: gone with its hub, or not there before.
    // A reader that applies state to its table of ports keeps no board
    // that left.
    j.TextOrNull("state", c.state);
    j.TextOrNull("previousState", c.previousState);
    j.Member("location", n.location);
    j.Member("devicePath", n.devicePath);
    j.Member("name", n.name);
    j.Member("hubNumber", n.hubNumber);
    j.Member("portIndex", n.portIndex);
    j.Member("underHub", c.underHub);
    // Ids are unknown when negative, so an id of 0 would still be written; the link speed below
    // counts as known only above 0.
    if (n.vendorId >= 0) j.Member("vendorId", n.vendorId);
    if (n.productId >= 0) j.Member("productId", n.productId);
    if (!n.product.empty()) j.Member("product", n.product);
    if (!n.serial.empty()) j.Member("serial", n.serial);
    if (n.linkSpeedKbps > 0) j.Member("linkSpeedKbps", n.linkSpeedKbps);
    if (!n.errorCause.empty()) j.Member("errorCause", n.errorCause);
    if (IsChanged(c) && !c.previousErrorCause.empty()) j.Member("previousErrorCause", c.previousErrorCause);
    // Tests the node's own type and not c.type. When c.type is negative and the node was a hub,
    // the counts of what was below it are still written.
    if (Holds(n.type) == PortHolds::Hub) {
        j.Key("below")
            .BeginObject()
            .Member("burnDevices", c.burnDevicesBelow)
            .Member("otherDevices", c.otherDevicesBelow)
            .Member("hubs", c.hubsBelow)
            .EndObject();
    }
    j.EndObject();
    return line.Finish();
}

// Gives the same line as ScanJsonLine, but walks the scan itself; Document supplies the value that
// the "scan" key is waiting for.
std::string RenderScanJsonLine(const StationScan& scan, const std::string& time) {
    LineWriter line;
    line->BeginObject().Member("time", time).Member("change", "scan").Key("scan");
    Document(scan, *line);
    line->EndObject();
    return line.Finish();
}

// The document goes in as it stands, so it must be one complete JSON value without line breaks,
// such as ScanDocument::line. The indented layout would spread the result over several lines.
std::string ScanJsonLine(const std::string& document, const std::string& time) {
    LineWriter line;
    line->BeginObject().Member("time", time).Member("change", "scan").Key("scan").Raw(document).EndObject();
    return line.Finish();
}

}  // namespace usbscan
