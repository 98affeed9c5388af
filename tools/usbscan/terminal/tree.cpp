#include "terminal/tree.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <vector>

#include "common/text.h"
#include "model/failing.h"
#include "model/station_view.h"

namespace usbscan {
namespace {

using colour::kBold;
using colour::kBoldGreen;
using colour::kDim;
using colour::kRed;
using colour::kReset;
using colour::kYellow;

// The byte offset after the first `columns` characters.
std::size_t OffsetOfColumn(const std::string& utf8, std::size_t columns) {
    std::size_t i = 0;
    while (i < utf8.size() && columns > 0) {
        ++i;
        while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
        --columns;
    }
    return i;
}

std::string Shown(const std::string& utf8) { return EscapeControls(utf8); }

// A port key, and beside it the form a shell passes unquoted where the two
// differ: "ROOT_HUB30#4&2a6d1c3b&0&0-3 (re361747b-3)".
std::string KeyText(const StationNode& node) {
    if (node.shortKey.empty() || node.shortKey == node.portKey) return Shown(node.portKey);
    return Shown(node.portKey) + " (" + Shown(node.shortKey) + ")";
}

}  // namespace

std::string SpeedText(int32_t kbps) {
    if (kbps <= 0) return std::string();
    if (kbps % 1000000 == 0) return std::to_string(kbps / 1000000) + "G";
    if (kbps % 1000 == 0) return std::to_string(kbps / 1000) + "M";
    return std::to_string(kbps / 1000) + "." + std::to_string(kbps % 1000 / 100) + "M";
}

namespace {

// "046D:C31C", or empty when the IDs are not known.
std::string Ids(const StationNode& node) {
    if (node.vendorId < 0 || node.productId < 0) return std::string();
    return Hex4(node.vendorId) + ":" + Hex4(node.productId);
}

// What the device calls itself: product, with the manufacturer in front
// when it does not already begin with it.
std::string DeviceName(const std::string& manufacturer, const std::string& product) {
    if (product.empty()) return manufacturer;
    if (manufacturer.empty() || product.compare(0, manufacturer.size(), manufacturer) == 0) return product;
    return manufacturer + " " + product;
}

// The device's own name, else the hardware database's.
std::string NameOf(const StationNode& node) {
    if (!node.product.empty()) return DeviceName(node.manufacturer, node.product);
    const std::string known = DeviceName(node.vendorName, node.modelName);
    return known.empty() ? node.manufacturer : known;
}

std::string Joined(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += "  ";
        out += part;
    }
    return out;
}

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
    const char* colour;
};

// "1" or "2-7": the ports of a run.
std::string PortRange(int32_t first, int32_t last) {
    return first == last ? std::to_string(first) : std::to_string(first) + "-" + std::to_string(last);
}

class TreeWriter {
public:
    explicit TreeWriter(const TreeStyle& style)
        : m_style(style), m_glyphs(style.ascii ? kAsciiGlyphs : kLineGlyphs),
          m_width(style.width < kMinWidth ? kMinWidth : style.width) {}

    std::string Paint(const std::string& text, const char* colour) const {
        if (!m_style.colour || !colour || text.empty()) return text;
        return colour + text + kReset;
    }

    // A text after `prefix`, cut into lines that fit the width; the lines
    // after the first start with `more` (the same guides, a step in).
    void Emit(const std::string& prefix, const std::string& more, const Piece& piece, std::string& out) const {
        std::string text = piece.text;
        std::string lead = prefix;
        for (;;) {
            const std::size_t room = m_width > Columns(lead) + kMinText ? m_width - Columns(lead) : kMinText;
            if (Columns(text) <= room) {
                out += lead + Paint(text, piece.colour) + "\n";
                return;
            }
            std::size_t cut = OffsetOfColumn(text, room);
            // The fields of a line stand two blanks apart, and a field
            // ("port 4 empty", "USB 2.0 Hub [MTT]") reads best whole: the
            // last such gap near the end is the first choice.
            bool atField = false;
            for (std::size_t i = cut; i > cut / 2 + 1; --i) {
                if (text[i - 1] == ' ' && text[i - 2] == ' ') {
                    cut = i - 2;
                    atField = true;
                    break;
                }
            }
            // Else a blank or a separator near the end is a kinder place to
            // break than the middle of a word: before a "/P" of a location or
            // the "{" of a class GUID, after the "\\", "#" or "&" of a path.
            for (std::size_t i = cut; !atField && i > cut / 2; --i) {
                const char c = text[i - 1];
                if (c == ' ' || c == '\\' || c == '#' || c == '&') {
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
            if (text.empty()) return;
        }
    }

    // A controller whose root hub is in the tree: its title line says the
    // root hub's number and what of its ports is empty; its ports follow.
    void Root(const RootHub& root, std::string& out) const {
        const StationNode& hub = root.node;
        std::string title = root.hostController.empty() ? std::string("(host controller without a description)")
                                                        : Shown(root.hostController);
        const Run trailing = TrailingEmpty(hub);
        std::string notes =
            Joined({"root hub " + std::to_string(hub.hubNumber), Shown(hub.label), HubNotes(hub, trailing)});
        const char* colour = hub.errorCause.empty() ? kDim : kRed;
        const bool childrenShown = trailing.Empty() ? !hub.children.empty() : trailing.first > 0;
        const std::string detail = childrenShown ? std::string(m_glyphs.through) : std::string("  ");
        // One line where it fits; else the notes under a title of its own,
        // never broken in their middle.
        if (Columns(title) + 2 + Columns(notes) <= m_width) {
            out += Paint(title, kBold) + "  " + Paint(notes, colour) + "\n";
        } else {
            Emit("", "  ", {title, kBold}, out);
            Emit(detail, detail + "  ", {notes, colour}, out);
        }
        for (const Piece& piece : Details(hub)) Emit(detail, detail + "  ", piece, out);
        Children(hub, trailing, "", out);
    }

    // A controller that reached no root hub: its title and why.
    void FailedController(const ControllerFailure& failure, std::string& out) const {
        std::string title = failure.description.empty() ? std::string("(host controller without a description)")
                                                         : Shown(failure.description);
        if (Columns(title) + 2 + Columns(failure.reason) <= m_width) {
            out += Paint(title, kBold) + "  " + Paint(failure.reason, kRed) + "\n";
        } else {
            Emit("", "  ", {title, kBold}, out);
            Emit("  ", "    ", {failure.reason, kRed}, out);
        }
    }

private:
    static constexpr std::size_t kMinWidth = 40;
    static constexpr std::size_t kMinText = 12;

    // A run of empty ports, by index among the hub's children; empty when
    // first == end.
    struct Run {
        std::size_t first = 0, end = 0;
        bool Empty() const { return first == end; }
    };

    bool Folds() const { return m_style.verbosity < 2; }
    // An empty port the station file names (a slot) keeps a line of its
    // own: the operator looks for it by its label.
    static bool Foldable(const StationNode& port) { return port.type == USB_TYPE_NO_DEVICE && port.label.empty(); }

    // The empty ports after the hub's last occupied one, which its own
    // line names instead of lines of their own.
    Run TrailingEmpty(const StationNode& hub) const {
        Run run;
        if (!Folds()) return run;
        run.end = hub.children.size();
        run.first = run.end;
        while (run.first > 0 && Foldable(hub.children[run.first - 1])) --run.first;
        return run;
    }

    std::string RunText(const StationNode& hub, const Run& run) const {
        return PortRange(hub.children[run.first].portNumber, hub.children[run.end - 1].portNumber) + " " +
               StateWord(PortState::Empty);
    }

    std::string HubNotes(const StationNode& hub, const Run& trailing) const {
        if (!hub.errorCause.empty()) return Shown(hub.errorCause);
        if (hub.children.empty()) return "no ports";
        if (trailing.Empty()) return std::string();
        // "port 7 empty", "ports 2-7 empty": "7 empty" alone might be a
        // count, and "2-7 empty" reads as the port key of bus 2, port 7.
        return (trailing.end - trailing.first == 1 ? "port " : "ports ") + RunText(hub, trailing);
    }

    void Node(const StationNode& node, const std::string& guides, bool last, std::string& out) const {
        const std::string branch = guides + (last ? m_glyphs.last : m_glyphs.branch);
        const std::string below = guides + (last ? m_glyphs.blank : m_glyphs.through);
        const bool hub = node.type == USB_TYPE_HUB;
        const Run trailing = hub ? TrailingEmpty(node) : Run();
        const bool childrenShown = hub && (trailing.Empty() ? !node.children.empty() : trailing.first > 0);
        std::string number = std::to_string(node.portNumber);
        if (number.size() < 2) number += ' ';
        // Detail lines start where the text after the port number starts,
        // with the guide down to the node's own children in front.
        const std::string detail = below + (childrenShown ? m_glyphs.through : m_glyphs.blank);
        Emit(branch + number + " ", detail + "  ", Line(node, trailing), out);
        for (const Piece& piece : Details(node)) Emit(detail, detail + "  ", piece, out);
        if (hub) Children(node, trailing, below, out);
    }

    // The hub's ports up to its trailing empty ones; every other run of
    // empty ports is one line.
    void Children(const StationNode& hub, const Run& trailing, const std::string& guides, std::string& out) const {
        const std::size_t shown = trailing.Empty() ? hub.children.size() : trailing.first;
        for (std::size_t i = 0; i < shown;) {
            const StationNode& port = hub.children[i];
            std::size_t next = i + 1;
            if (Folds() && Foldable(port)) {
                while (next < shown && Foldable(hub.children[next])) ++next;
                if (next > i + 1) {
                    const bool last = next == shown;
                    Emit(guides + (last ? m_glyphs.last : m_glyphs.branch), "", {RunText(hub, {i, next}), kDim},
                         out);
                    i = next;
                    continue;
                }
            }
            Node(port, guides, next == shown, out);
            i = next;
        }
    }

    // The port's one line: what is there.
    Piece Line(const StationNode& port, const Run& trailing) const {
        Piece piece = port.waiting ? Piece{"waiting", kYellow} : Holding(port, trailing);
        if (!port.label.empty()) piece.text = Shown(port.label) + "  " + piece.text;
        // A port that keeps failing says so, whatever it holds now.
        if (port.failing) {
            piece.text += "  FAILING: " + FailingText(port.faults, port.failingWindowSeconds);
            piece.colour = kRed;
        }
        return piece;
    }

    Piece Holding(const StationNode& port, const Run& trailing) const {
        const std::string name = Shown(NameOf(port));
        const std::string speed = SpeedText(port.linkSpeedKbps);
        const std::string serial = port.serial.empty() ? std::string() : "serial " + Shown(port.serial);
        const PortState state = StateOf(port);
        const char* word = StateWord(state);
        switch (state) {
            case PortState::Empty: return {word, kDim};
            case PortState::Hub: {
                // A hub by what is printed on it: its product alone.
                const std::string hubName = Shown(port.product.empty() ? port.modelName : port.product);
                const std::string notes = HubNotes(port, trailing);
                const std::string key = port.portKey.empty() ? std::string() : KeyText(port);
                return {Joined({"hub " + std::to_string(port.hubNumber), key, Ids(port), hubName, speed, notes}),
                        port.errorCause.empty() ? nullptr : kRed};
            }
            case PortState::Burning: return {Joined({word, Ids(port), name, serial, speed}), kBoldGreen};
            case PortState::NotBurning: return {Joined({word, Ids(port), name, serial, speed}), kYellow};
            case PortState::NotConfigured: return {Joined({word, Ids(port), name, serial, speed}), kRed};
            case PortState::Device:
                return {Joined({word, Ids(port), name, serial, speed,
                                port.errorCause.empty() ? "" : "(" + Shown(port.errorCause) + ")"}),
                        nullptr};
            case PortState::Error:
                return {Joined({std::string(word) + ": " +
                                    (port.errorCause.empty() ? "unknown" : Shown(port.errorCause)),
                                Ids(port), name}),
                        kRed};
            case PortState::Unreadable:
                return {std::string(word) + ": " +
                            (port.errorCause.empty() ? std::string("unknown") : Shown(port.errorCause)),
                        kYellow};
        }
        return {"unknown type " + std::to_string(port.type), kYellow};
    }

    // The lines under a port: -v its location, and a board's device path;
    // -vv everything else the library tells.
    std::vector<Piece> Details(const StationNode& node) const {
        std::vector<Piece> pieces;
        if (m_style.verbosity < 1) return pieces;
        const bool hub = node.type == USB_TYPE_HUB || node.type == USB_TYPE_ROOT_HUB;
        const bool burn = node.type == USB_TYPE_BURN_DEVICE;
        if (node.type != USB_TYPE_NO_DEVICE || !Folds()) {
            pieces.push_back({Shown(node.location), burn ? kBoldGreen : kDim});
        }
        if (node.type == USB_TYPE_ROOT_HUB) {
            pieces.push_back({Joined({"port key " + KeyText(node), Ids(node), Shown(NameOf(node)),
                                      SpeedText(node.linkSpeedKbps)}),
                              kDim});
        }
        if (burn && m_style.verbosity < 2) pieces.push_back({Shown(node.devicePath), nullptr});
        if (m_style.verbosity < 2) return pieces;
        if (!node.devicePath.empty()) pieces.push_back({Shown(node.devicePath), nullptr});
        std::string id = burn ? node.name : node.hardwareId;
        if (!id.empty()) pieces.push_back({Shown(id), kDim});
        if (!node.portKey.empty() && node.type != USB_TYPE_ROOT_HUB) {
            pieces.push_back({"port key " + KeyText(node), kDim});
        }
        if (hub && !node.serial.empty()) pieces.push_back({"serial " + Shown(node.serial), kDim});
        if (hub && (node.flags & USB_FLAG_BURN_DEVICE_ATTACHED)) pieces.push_back({"burning-mode device attached", kDim});
        return pieces;
    }

    TreeStyle m_style;
    Glyphs m_glyphs;
    std::size_t m_width;
};

// With a station file: its hubs that are not there, and how its layout
// stands; and the ports that keep failing.
void StationLines(const StationScan& scan, const TreeWriter& writer, std::string& out) {
    if (!scan.failingPorts.empty()) {
        std::string keys;
        for (const std::string& key : scan.failingPorts) keys += (keys.empty() ? "" : ", ") + Shown(key);
        writer.Emit("", "  ", {"Ports that keep failing: " + keys, kRed}, out);
    }
    for (const MissingHubView& hub : scan.station.missingHubs) {
        writer.Emit("", "  ",
                    {Joined({hub.label.empty() ? std::string() : Shown(hub.label), "hub " + Shown(hub.key),
                             "missing: not connected",
                             hub.slots > 0 ? Plural(hub.slots, "slot waiting", "slots waiting") : std::string()}),
                     kYellow},
                    out);
    }
    if (scan.station.loaded) {
        writer.Emit("", "  ",
                    {Shown(StationSummaryText(scan.station)),
                     scan.station.LayoutComplete() && scan.station.slots > 0 ? kBoldGreen : nullptr},
                    out);
    }
}

void NoHubs(const StationScan& scan, const TreeStyle& style, std::string& out) {
    TreeWriter writer(style);
    for (const ControllerFailure& failure : scan.controllerFailures) writer.FailedController(failure, out);
    StationLines(scan, writer, out);
    if (!scan.filter.empty()) {
        writer.Emit("", "", {"Nothing matches " + scan.filter + ".", nullptr}, out);
        return;
    }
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

// The closing line: the counts a person checks first.
std::string SummaryText(const StationScan& scan, const TreeStyle& style) {
    const Summary c = scan.Count();
    std::string text = Plural(c.hubs, "hub", "hubs") + ": " + std::to_string(c.burning) + " burning";
    auto add = [&text](int32_t n, bool always, const std::string& what) {
        if (n > 0 || always) text += ", " + std::to_string(n) + " " + what;
    };
    add(c.notBurning, false, "not burning");
    add(c.notConfigured, false, "not configured");
    // A filtered view counts only what it shows.
    const bool whole = scan.filter.empty();
    add(c.devices, whole, c.devices == 1 ? "other device" : "other devices");
    add(c.empty, whole, c.empty == 1 ? "empty port" : "empty ports");
    add(c.errors, false, "in error");
    text += ".";
    if (!scan.filter.empty()) text = "Shown (" + scan.filter + "): " + text;
    if (style.verbosity >= 1) text += " Under each port: its location text.";
    return text;
}

}  // namespace

std::string RenderTree(const StationScan& scan, const TreeStyle& style) {
    std::string out;
    if (scan.roots.empty()) {
        NoHubs(scan, style, out);
        return out;
    }
    TreeWriter writer(style);
    std::size_t failure = 0;
    for (std::size_t r = 0; r < scan.roots.size(); ++r) {
        for (; failure < scan.controllerFailures.size() && scan.controllerFailures[failure].beforeRoot <= r; ++failure)
            writer.FailedController(scan.controllerFailures[failure], out);
        writer.Root(scan.roots[r], out);
    }
    for (; failure < scan.controllerFailures.size(); ++failure)
        writer.FailedController(scan.controllerFailures[failure], out);
    if (!scan.unreached.empty()) {
        std::string names;
        for (const std::string& device : scan.unreached) names += (names.empty() ? "" : ", ") + Shown(device);
        writer.Emit("", "  ", {"Reached by no hub: " + names, kYellow}, out);
    }
    StationLines(scan, writer, out);
    writer.Emit("", "  ", {SummaryText(scan, style), scan.burnDevices.empty() ? nullptr : kBoldGreen}, out);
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

std::string RenderBurnOnly(const StationScan& scan, bool header) {
    std::string out;
    // For a person at a terminal, what the columns are; a script reads
    // the lines alone.
    // With a station file, a sixth column: the slot's label.
    const bool labels = scan.station.loaded;
    if (header) out = labels ? "LOCATION\tHUB\tPORT\tDEVICE PATH\tPORT KEY\tSLOT\n" : "LOCATION\tHUB\tPORT\tDEVICE PATH\tPORT KEY\n";
    for (const StationNode* board : scan.burnDevices) {
        const StationNode& d = *board;
        // The hub a board is on, by its own number, and the port as printed
        // on that hub: what a person looks for at the station.
        out += Shown(d.location) + "\t" + std::to_string(d.parentHubNumber) + "\t" + std::to_string(d.portNumber) +
               "\t" + Shown(d.devicePath) + "\t" + Shown(d.portKey) + (labels ? "\t" + Shown(d.label) : std::string()) +
               "\n";
    }
    return out;
}

std::string RenderBurnTable(const StationScan& scan, std::size_t width, int verbosity) {
    if (width < 20) width = 20;
    std::vector<std::array<std::string, 5>> rows;
    rows.push_back({"PORT KEY", "SERIAL", "HUB", "PORT", "DEVICE"});
    for (const StationNode* board : scan.burnDevices) {
        const StationNode& d = *board;
        std::string name = Shown(d.product);
        if (!d.manufacturer.empty() && name.rfind(Shown(d.manufacturer), 0) != 0)
            name = Shown(d.manufacturer) + (name.empty() ? "" : " ") + name;
        rows.push_back({Shown(d.portKey), d.serial.empty() ? "-" : Shown(d.serial), std::to_string(d.parentHubNumber),
                        std::to_string(d.portNumber), name});
    }
    std::array<std::size_t, 5> widths{};
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], Columns(row[c]));
    }
    std::string out;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (std::size_t c = 0; c < 5; ++c) {
            const std::string& cell = rows[r][c];
            const std::size_t pad = widths[c] - Columns(cell);
            // Numbers to the right, texts to the left; nothing after the last.
            if (c == 2 || c == 3) line += std::string(pad, ' ') + cell;
            else line += cell + (c == 4 ? std::string() : std::string(pad, ' '));
            if (c < 4) line += "  ";
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (Columns(line) > width) {
            // One character for the mark; the rest as it comes.
            std::string cut;
            std::size_t used = 0;
            for (std::size_t i = 0; i < line.size() && used < width - 1;) {
                std::size_t end = i + 1;
                while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
                cut.append(line, i, end - i);
                ++used;
                i = end;
            }
            line = cut + "\xE2\x80\xA6";
        }
        out += line + "\n";
        if (r > 0 && verbosity > 0) {
            const StationNode& d = *scan.burnDevices[r - 1];
            out += "    " + Shown(d.location) + "\n    " + Shown(d.devicePath) + "\n";
        }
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
