/*
 * Turns a finished scan into output text: a tree for people, JSON, tab-separated lines for
 * burning-mode devices, and single log lines. For the tree, RenderTree hands the roots to a
 * TreeWriter, which goes down hub by hub, builds each node's lines as pieces of text and colour,
 * and appends them to one string after cutting them to the width. WriteJson walks the same scan
 * and sends its pieces to a sink as it goes; RenderJson is that with a string as the sink. Nothing
 * here changes the scan.
 */
#include "render.h"

#include <cstdio>
#include <initializer_list>
#include <vector>

#include "json_writer.h"
#include "text.h"

namespace usbscan {
namespace {

// Terminal escape sequences. They take no column on the screen, so text is measured and cut first
// and painted afterwards; measuring painted text would break lines too early.
const char* const kReset = "\x1b[0m";
const char* const kBold = "\x1b[1m";
const char* const kDim = "\x1b[2m";
const char* const kRed = "\x1b[31m";
const char* const kGreen = "\x1b[32m";
const char* const kYellow = "\x1b[33m";
const char* const kBoldGreen = "\x1b[1;32m";

// The columns a text takes on a terminal: one per character. Texts come
// here valid UTF-8 with their control characters escaped.
std::size_t Columns(const std::string& utf8) {
    std::size_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx). A two-byte
    // character such as C3 A9 counts once: C3 masks to C0, A9 to 80.
    for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The byte offset after the first `columns` characters.
std::size_t OffsetOfColumn(const std::string& utf8, std::size_t columns) {
    std::size_t i = 0;
    // Steps over a first byte and then its continuation bytes, so the offset never falls inside a
    // character. In "a", C3 A9, "b", two columns end at offset 3. A shorter text gives its full
    // size.
    while (i < utf8.size() && columns > 0) {
        ++i;
        while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
        --columns;
    }
    return i;
}

// Devices supply their own strings, and a raw control character in one could move the cursor or
// spoil the column count.
std::string Shown(const std::string& utf8) { return EscapeControls(utf8); }

// Zero takes the plural: "0 hubs".
std::string Plural(long n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Hex4(int32_t value) {
    char text[8];
    // The mask keeps the value to four digits, so the text and its terminator fit the buffer with
    // room to spare.
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value) & 0xFFFFu);
    return text;
}

// "046D:C31C", or empty when the IDs are not known.
std::string Ids(const NodeView& node) {
    // A negative ID means unknown. Half a pair is not shown, so both must be known.
    if (node.vendorId < 0 || node.productId < 0) return std::string();
    return Hex4(node.vendorId) + ":" + Hex4(node.productId);
}

// What the device calls itself: product, with the manufacturer in front
// when it does not already begin with it.
std::string DeviceName(const std::string& manufacturer, const std::string& product) {
    if (product.empty()) return manufacturer;
    // The comparison is case-sensitive. "Foo" with "Foo Pad" stays "Foo Pad", while "Foo" with
    // "Pad" becomes "Foo Pad".
    if (manufacturer.empty() || product.compare(0, manufacturer.size(), manufacturer) == 0) return product;
    return manufacturer + " " + product;
}

std::string Joined(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) {
        // Skipping empty parts lets callers pass fields that may be missing without leaving double
        // gaps.
        if (part.empty()) continue;
        if (!out.empty()) out += "  ";
        out += part;
    }
    return out;
}

// Every glyph is three columns wide in both sets. Node relies on that to line up details and
// children, so a new set must keep to it.
struct Glyphs {
    const char* branch;   // a child that has siblings after it
    const char* last;     // the last child
    const char* through;  // below a child that has siblings after it
    const char* blank;    // below the last child
};
const Glyphs kLineGlyphs = {"\u251c\u2500 ", "\u2514\u2500 ", "\u2502  ", "   "};
const Glyphs kAsciiGlyphs = {"|- ", "`- ", "|  ", "   "};

// One line of a node before it is fitted to the width: its text and colour.
struct Piece {
    std::string text;
    // Null leaves the text unpainted.
    const char* colour;
};

// Keeps only the style and what follows from it; the text goes to the caller's string. One writer
// can therefore draw several roots and the loose lines around them.
class TreeWriter {
public:
    explicit TreeWriter(const TreeStyle& style)
        : m_style(style), m_glyphs(style.ascii ? kAsciiGlyphs : kLineGlyphs),
          m_width(style.width < kMinWidth ? kMinWidth : style.width) {}

    std::string Paint(const std::string& text, const char* colour) const {
        // Empty text stays empty, so no bare colour codes end up in the output.
        if (!m_style.colour || !colour || text.empty()) return text;
        // The reset closes every painted piece, so the colour does not run on into the guides of
        // the next line.
        return colour + text + kReset;
    }

    // A text after `prefix`, cut into lines that fit the width; the lines
    // after the first start with `more` (the same guides, a step in).
    void Emit(const std::string& prefix, const std::string& more, const Piece& piece, std::string& out) const {
        std::string text = piece.text;
        std::string lead = prefix;
        for (;;) {
            // The minimum is added on the right instead of subtracting first, because the sizes
            // are unsigned and a lead wider than the line would wrap round. At width 40, a lead of
            // 20 columns leaves 20; a lead of 30 gets the minimum of 12, and the line runs past
            // the width.
            const std::size_t room = m_width > Columns(lead) + kMinText ? m_width - Columns(lead) : kMinText;
            if (Columns(text) <= room) {
                out += lead + Paint(text, piece.colour) + "\n";
                return;
            }
            // The text is longer than room, and room is at least 12, so the cut lies inside the
            // text and each round uses some of it up.
            std::size_t cut = OffsetOfColumn(text, room);
            // A blank or a separator near the end is a kinder place to break
            // than the middle of a word: before a "/P" of a location or the
            // "{" of a class GUID, after the "\\", "#" or "&" of a path.
            for (std::size_t i = cut; i > cut / 2; --i) {
                // Searches backwards, but only to the middle, so that a break does not leave a
                // very short line. With room 12, "abcdefgh#ijklmnop" starts at 12, finds the "#"
                // before offset 9 and breaks there, leaving "ijklmnop". The break characters are
                // all ASCII, so no multi-byte character is split.
                const char c = text[i - 1];
                if (c == ' ' || c == '\\' || c == '#' || c == '&') {
                    // A blank is left to the rest, where it is skipped below; a separator stays at
                    // the end of the upper line.
                    cut = c == ' ' ? i - 1 : i;
                    break;
                }
                if (i < cut && (text[i] == '/' || text[i] == '{')) {
                    cut = i;
                    break;
                }
            }
            std::string head = text.substr(0, cut);
            while (!head.empty() && head.back() == ' ') head.pop_back();
            out += lead + Paint(head, piece.colour) + "\n";
            std::size_t next = cut;
            while (next < text.size() && text[next] == ' ') ++next;
            text = text.substr(next);
            lead = more;
            // Only blanks were left, so there is nothing for another line.
            if (text.empty()) return;
        }
    }

    // Draws a node and everything below it. guides is the prefix inherited from the hubs above;
    // the node's own line adds a branch to it, and its children get it lengthened by a through
    // line or a blank, depending on whether siblings follow.
    void Node(const NodeView& node, const std::string& guides, bool last, std::string& out) const {
        const std::string branch = guides + (last ? m_glyphs.last : m_glyphs.branch);
        const std::string below = guides + (last ? m_glyphs.blank : m_glyphs.through);
        const bool hub = node.type == USB_TYPE_HUB;
        std::string number = std::to_string(node.portNumber);
        // Padded to two columns so that the text after ports 7 and 12 starts in the same place.
        if (number.size() < 2) number += ' ';
        // Detail lines start where the text after the port number starts,
        // with the guide down to the node's own children in front.
        const std::string detail = below + (hub && !node.children.empty() ? m_glyphs.through : m_glyphs.blank);
        // Both prefixes end six columns after guides: the branch is 3, the number 2 and a blank 1,
        // and detail is two glyphs of 3. Wrapped lines go two further in.
        Emit(branch + number + " ", detail + "  ", Line(node), out);
        for (const Piece& piece : Details(node)) Emit(detail, detail + "  ", piece, out);
        if (hub) Children(node, below, out);
    }

    void Children(const NodeView& hub, const std::string& guides, std::string& out) const {
        for (std::size_t i = 0; i < hub.children.size(); ++i) {
            // The last child gets the closing glyph, and no guide runs on below it.
            Node(hub.children[i], guides, i + 1 == hub.children.size(), out);
        }
    }

    void Root(const RootHubView& root, std::string& out) const {
        std::string title = root.hostController.empty() ? std::string("(host controller without a description)")
                                                        : Shown(root.hostController);
        Emit("", "  ", {title, kBold}, out);
        const NodeView& hub = root.node;
        // The controller's title has just this one root hub under it, so the closing glyph fits
        // and the children below need only a blank guide.
        const std::string head = std::string(m_glyphs.last);
        const std::string detail = std::string(m_glyphs.blank) + (hub.children.empty() ? m_glyphs.blank : m_glyphs.through);
        Emit(head, detail + "  ", {Joined({"root hub " + std::to_string(hub.hubNumber), HubNotes(hub)}), HubColour(hub)},
             out);
        for (const Piece& piece : Details(hub)) Emit(detail, detail + "  ", piece, out);
        Children(hub, m_glyphs.blank, out);
    }

private:
    // The width assumed at the least, even when the style asks for less.
    static constexpr std::size_t kMinWidth = 40;
    // The columns left for text however deep the nesting; past that point lines grow wider than
    // the terminal instead of shrinking to nothing.
    static constexpr std::size_t kMinText = 12;

    std::string HubNotes(const NodeView& hub) const {
        std::string notes;
        // The error stands alone. A hub that failed may have no children for that very reason, and
        // "no ports" would then mislead.
        if (!hub.errorCause.empty()) return hub.errorCause;
        if (hub.flags & USB_FLAG_BURN_DEVICE_ATTACHED) notes = "burning-mode device attached";
        if (hub.children.empty()) notes = Joined({notes, "no ports"});
        return notes;
    }

    const char* HubColour(const NodeView& hub) const { return hub.errorCause.empty() ? nullptr : kRed; }

    // The port's one line: what is there.
    Piece Line(const NodeView& port) const {
        const std::string name = Shown(DeviceName(port.manufacturer, port.product));
        switch (port.type) {
            case USB_TYPE_NO_DEVICE: return {"empty", kDim};
            case USB_TYPE_HUB:
                return {Joined({"hub " + std::to_string(port.hubNumber), Ids(port), name, HubNotes(port)}),
                        HubColour(port)};
            case USB_TYPE_BURN_DEVICE:
                return {Joined({"BURNING MODE", Ids(port), name,
                                port.serial.empty() ? "" : "serial " + Shown(port.serial)}),
                        kBoldGreen};
            case USB_TYPE_OTHER_DEVICE:
                // A board from the target vendor in its normal mode is set apart from ordinary
                // devices, in yellow, with the words in front of its name.
                if (port.TargetVendorNotBurning()) {
                    return {Joined({Ids(port), "board NOT in burning mode", name}), kYellow};
                }
                // Without known IDs the word "device" stands alone, so the line still says that
                // something is plugged in.
                return {Joined({Ids(port).empty() ? std::string("device") : "device " + Ids(port), name,
                                port.errorCause.empty() ? "" : "(" + Shown(port.errorCause) + ")"}),
                        nullptr};
            case USB_TYPE_ERROR:
                return {Joined({"error: " + (port.errorCause.empty() ? "unknown" : Shown(port.errorCause)), Ids(port)}),
                        kRed};
            case USB_TYPE_UNCLASSIFIED:
                return {"unclassified: " + (port.errorCause.empty() ? std::string("unknown") : Shown(port.errorCause)),
                        kYellow};
            // A type not listed above is printed with its number, so the port still shows up in
            // the tree.
            default: return {"unknown type " + std::to_string(port.type), kYellow};
        }
    }

    // The lines under it: a hub's location, a burning-mode device's location
    // and device path; -v adds the rest.
    std::vector<Piece> Details(const NodeView& node) const {
        std::vector<Piece> pieces;
        const bool hub = node.type == USB_TYPE_HUB || node.type == USB_TYPE_ROOT_HUB;
        const bool burn = node.type == USB_TYPE_BURN_DEVICE;
        // Hubs and burning-mode devices show their location at any verbosity; other ports only
        // when verbose.
        if (hub || burn || m_style.verbose) pieces.push_back({Shown(node.location), burn ? kBoldGreen : kDim});
        if (!m_style.verbose) {
            if (burn) pieces.push_back({Shown(node.devicePath), nullptr});
            return pieces;
        }
        if (!node.devicePath.empty()) pieces.push_back({Shown(node.devicePath), nullptr});
        // A burning-mode device shows its name here, where the other nodes show their hardware ID.
        std::string id = burn ? node.name : node.hardwareId;
        if (!id.empty()) pieces.push_back({Shown(id), kDim});
        if (!node.portKey.empty()) pieces.push_back({"port key " + Shown(node.portKey), kDim});
        return pieces;
    }

    TreeStyle m_style;
    Glyphs m_glyphs;
    // The width after the minimum is applied. Use this for layout, not m_style.width, which may be
    // smaller.
    std::size_t m_width;
};

void NoHubs(const ScanView& scan, const TreeStyle& style, std::string& out) {
    TreeWriter writer(style);
    // Logged errors mean hubs may exist that could not be read, so only a scan without errors is
    // reported as having no host controller.
    if (scan.errorLines > 0) {
        writer.Emit("", "", {"No USB hub could be read: " + Plural(scan.errorLines, "error was", "errors were") +
                                 " logged (--log shows them).", nullptr},
                    out);
    } else {
        writer.Emit("", "", {"No USB host controller found.", nullptr}, out);
    }
    if (style.exampleCommand.empty()) {
        writer.Emit("", "",
                    {"To see what usbscan shows on a burning station, scan a described one: "
                     "usbscan --topology FILE (docs/topology.md describes the file).",
                     nullptr},
                    out);
        return;
    }
    writer.Emit("", "", {"To see what usbscan shows on a burning station, scan a described one:", nullptr}, out);
    writer.Emit("    ", "      ", {EscapeControls(style.exampleCommand), nullptr}, out);
}

// Writes members into an object the caller has already opened and must close. The flat hub list
// and the tree share it, so a field added here appears in both.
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
    j.Member("parentHubNumber", node.parentHubNumber);
    j.Member("parentHubPath", node.parentHubPath);
    j.Key("vendorId");
    // Unknown IDs become null so that a reader does not take -1 for a real one; 0 is still written
    // as a number.
    node.vendorId < 0 ? j.Null() : j.Int(node.vendorId);
    j.Key("productId");
    node.productId < 0 ? j.Null() : j.Int(node.productId);
    j.Member("hardwareId", node.hardwareId);
    j.Member("manufacturer", node.manufacturer);
    j.Member("product", node.product);
    j.Member("serial", node.serial);
    j.Key("cause");
    if (node.cause == USB_CAUSE_NONE) {
        j.Null();
    } else {
        // The cause is either null or an object with all three members, so a reader needs to test
        // only for null.
        j.BeginObject()
            .Member("code", CauseName(node.cause))
            .Member("detail", node.causeDetail)
            .Member("text", node.errorCause)
            .EndObject();
    }
}

void TreeNode(const NodeView& node, JsonWriter& j) {
    NodeFields(node, j);
    // Written even when empty, so every node of the tree has a children array.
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
        NoHubs(scan, style, out);
        return out;
    }
    TreeWriter writer(style);
    for (const RootHubView& root : scan.roots) {
        // Compares addresses to find the first root, which works because the loop takes
        // references; with copies, the first root would get a blank line too.
        if (&root != &scan.roots.front()) out += "\n";
        writer.Root(root, out);
    }
    out += "\n";
    // The summary goes through the writer as well, so it wraps at the same width as the tree.
    writer.Emit("", "",
                {Plural(scan.hubCount, "hub", "hubs") + ", " +
                     Plural(static_cast<long>(scan.burnDevices.size()), "burning-mode device", "burning-mode devices") +
                     ".",
                 scan.burnDevices.empty() ? nullptr : kBoldGreen},
                out);
    if (scan.HubsNotShown() > 0) {
        writer.Emit("", "",
                    {Plural(scan.HubsNotShown(), "hub is", "hubs are") +
                         " not shown: the hub map keeps one hub per device path, and another hub came first.",
                     nullptr},
                    out);
    }
    if (scan.errorLines > 0) {
        writer.Emit("", "",
                    {Plural(scan.errorLines, "error", "errors") + " logged; --log shows " +
                         (scan.errorLines == 1 ? "it." : "them."),
                     nullptr},
                    out);
    }
    return out;
}

// Sends the document to the sink in pieces, so it need not be held in memory as a whole. The
// result is what the writer's Finish reports, after the outermost object is closed.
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
        // The flat list gives only the number of children; the nodes themselves are nested under
        // "tree".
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
        j.Member("parentHubNumber", d.parentHubNumber);
        j.Member("parentHubPath", d.parentHubPath);
        j.Member("manufacturer", d.manufacturer);
        j.Member("product", d.product);
        j.Member("serial", d.serial);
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
    // This sink only appends and reports success each time, so the result of WriteJson is not
    // looked at.
    WriteJson(scan, [&out](const std::string& piece) {
        out += piece;
        return true;
    });
    return out;
}

// One line per device with five tab-separated fields: location, parent hub number, port number,
// device path and port key. There is no colour or wrapping, and no devices gives an empty string.
std::string RenderBurnOnly(const ScanView& scan) {
    std::string out;
    for (const BurnDeviceView& d : scan.burnDevices) {
        // The hub a board is on, by its own number, and the port as printed
        // on that hub: what a person looks for at the station.
        out += Shown(d.location) + "\t" + std::to_string(d.parentHubNumber) + "\t" + std::to_string(d.portNumber) +
               "\t" + Shown(d.devicePath) + "\t" + Shown(d.portKey) + "\n";
    }
    return out;
}

std::string RenderLogLine(int level, const std::string& text) {
    std::string shown = text;
    // The line end is taken off before escaping, which would otherwise treat it as a control
    // character, and one is put back at the end. A text without a line end gets one too.
    bool lineEnd = !shown.empty() && shown.back() == '\n';
    if (lineEnd) shown.pop_back();
    // The bytes are made valid UTF-8 before the control characters are escaped. Any level other
    // than LOG_ERROR is marked [I].
    return std::string(level == LOG_ERROR ? "[E] " : "[I] ") + EscapeControls(CleanUtf8(shown)) + "\n";
}

}  // namespace usbscan
