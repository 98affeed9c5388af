#include "render.h"

#include "json_writer.h"
#include "text.h"

namespace usbscan {
namespace {

const char* const kReset = "\x1b[0m";
const char* const kBold = "\x1b[1m";
const char* const kDim = "\x1b[2m";
const char* const kRed = "\x1b[31m";
const char* const kGreen = "\x1b[32m";
const char* const kYellow = "\x1b[33m";
const char* const kBoldGreen = "\x1b[1;32m";

const char* const kAttachedMark = "[burning-mode device attached]";

// What a port's type says is behind it, in one column of 12.
const char* KindLabel(int32_t type) {
    switch (type) {
        case USB_TYPE_NO_DEVICE: return "empty";
        case USB_TYPE_HUB: return "hub";
        case USB_TYPE_BURN_DEVICE: return "BURNING MODE";
        case USB_TYPE_OTHER_DEVICE: return "other device";
        case USB_TYPE_ERROR: return "error";
        case USB_TYPE_UNCLASSIFIED: return "unclassified";
        default: return "unknown";
    }
}

const char* KindColour(int32_t type) {
    switch (type) {
        case USB_TYPE_NO_DEVICE: return kDim;
        case USB_TYPE_ERROR: return kRed;
        case USB_TYPE_UNCLASSIFIED: return kYellow;
        default: return nullptr;
    }
}

std::string Padded(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string Shown(const std::string& utf8) { return EscapeControls(utf8); }

std::string Plural(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

class TreeWriter {
public:
    explicit TreeWriter(const TreeStyle& style) : m_style(style) {}

    std::string Paint(const std::string& text, const char* colour) const {
        if (!m_style.colour || !colour) return text;
        return colour + text + kReset;
    }

    void Hub(const NodeView& hub, const std::string& indent, std::string& out) const {
        for (uint32_t i = 0; i < hub.children.size(); ++i) Port(hub.children[i], i, indent, out);
    }

    std::string HubDetails(const NodeView& hub) const {
        std::string details = "  " + Shown(hub.devicePath);
        if (hub.flags & USB_FLAG_BURN_DEVICE_ATTACHED) details += "  " + Paint(kAttachedMark, kGreen);
        if (hub.children.empty()) details += "  (no ports)";
        return details;
    }

    void Port(const NodeView& port, uint32_t index, const std::string& indent, std::string& out) const {
        std::string head = indent + Padded("P" + std::to_string(index), 5);
        std::string hubNumber = "  hub " + std::to_string(port.hubNumber) + "  ";
        const std::string kind = KindLabel(port.type);
        const std::string padding(kind.size() < 12 ? 12 - kind.size() : 0, ' ');
        if (port.type == USB_TYPE_BURN_DEVICE) {
            std::string line = head + kind + padding + hubNumber + Shown(port.location) + "  " + Shown(port.name) + "  " +
                               Shown(port.devicePath);
            out += Paint(line, kBoldGreen) + "\n";
            return;
        }
        std::string line = head + Paint(kind, KindColour(port.type)) + padding + hubNumber + Shown(port.location);
        if (port.type == USB_TYPE_HUB) line += HubDetails(port);
        out += line + "\n";
        if (port.type == USB_TYPE_HUB) Hub(port, indent + "  ", out);
    }

    void Root(const RootHubView& root, std::string& out) const {
        std::string title = root.hostController.empty() ? std::string("(host controller without a description)")
                                                        : Shown(root.hostController);
        out += Paint(title, kBold) + "\n";
        out += "  " + Padded("root hub", 19) + "  hub " + std::to_string(root.node.hubNumber) + "  " +
               Shown(root.node.location) + HubDetails(root.node) + "\n";
        Hub(root.node, "    ", out);
    }

private:
    TreeStyle m_style;
};

void NoHubs(const ScanView& scan, std::string& out) {
    if (scan.errorLines > 0) {
        out += "No USB hub could be read: " + Plural(scan.errorLines, "error was", "errors were") +
               " logged (--log shows them; on Windows the scan may need administrator rights).\n";
    } else {
        out += "No USB host controller found.\n";
    }
    out +=
        "To see what usbscan shows on a burning station, scan a described machine instead:\n"
        "    usbscan --topology examples/burn-station.json\n";
}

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

std::string RenderTree(const ScanView& scan, const TreeStyle& style) {
    std::string out;
    if (scan.roots.empty()) {
        NoHubs(scan, out);
        return out;
    }
    TreeWriter writer(style);
    for (const RootHubView& root : scan.roots) {
        if (&root != &scan.roots.front()) out += "\n";
        writer.Root(root, out);
    }
    out += "\n" + Plural(scan.hubCount, "hub", "hubs") + ", " +
           writer.Paint(Plural(static_cast<long>(scan.burnDevices.size()), "burning-mode device",
                               "burning-mode devices"),
                        scan.burnDevices.empty() ? nullptr : kBoldGreen) +
           ".\n";
    if (scan.HubsNotShown() > 0) {
        out += Plural(scan.HubsNotShown(), "hub is", "hubs are") +
               " not shown: the hub map keeps one hub per device path, and another hub came first.\n";
    }
    if (scan.errorLines > 0) {
        out += Plural(scan.errorLines, "error", "errors") + " logged; --log shows them.\n";
    }
    return out;
}

bool WriteJson(const ScanView& scan, const std::function<bool(const std::string&)>& sink) {
    JsonWriter j(sink);
    j.BeginObject();
    j.Member("version", 1);
    j.Member("hubCount", scan.hubCount);
    j.Member("hubsNotShown", scan.HubsNotShown());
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
        j.EndObject();
    }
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

std::string RenderBurnOnly(const ScanView& scan) {
    std::string out;
    for (const BurnDeviceView& d : scan.burnDevices) {
        out += Shown(d.location) + "\t" + std::to_string(d.hubNumber) + "\t" + std::to_string(d.portIndex) + "\t" +
               Shown(d.devicePath) + "\n";
    }
    return out;
}

std::string RenderLogLine(int level, const std::string& text) {
    std::string shown = text;
    bool lineEnd = !shown.empty() && shown.back() == '\n';
    if (lineEnd) shown.pop_back();
    return std::string(level == LOG_ERROR ? "[E] " : "[I] ") + EscapeControls(CleanUtf8(shown)) + "\n";
}

}  // namespace usbscan
