#include "terminal/watch_lines.h"

#include <cstdio>
#include <ctime>

#include "common/text.h"
#include "model/failing.h"

namespace usbscan {
namespace {

std::string BelowText(const PortChange& c) {
    std::string text;
    auto add = [&text](int n, const char* one, const char* many) {
        if (n == 0) return;
        text += (text.empty() ? "" : ", ") + Plural(n, one, many);
    };
    add(c.burnDevicesBelow, "burning-mode device", "burning-mode devices");
    add(c.otherDevicesBelow, "other device", "other devices");
    add(c.hubsBelow, "hub", "hubs");
    return text.empty() ? "nothing below" : text + " below";
}

}  // namespace

std::string RenderChangeLine(const PortChange& c, const std::string& time) {
    const StationNode& n = c.node;
    std::string line = time + "  " + c.change;
    if (line.size() < time.size() + 2 + 14) line.resize(time.size() + 2 + 14, ' ');
    line += "  " + EscapeControls(PortKeyOf(n));
    // The station file's label, bracketed: a label may hold blanks.
    if (!n.label.empty()) line += "  [" + EscapeControls(n.label) + "]";
    if (n.failing) line += "  [failing: " + FailingText(n.faults, n.failingWindowSeconds) + "]";
    if (c.rootHub) {
        line += "  root hub";
    } else {
        line += "  port " + std::to_string(n.portNumber) + " of hub " + std::to_string(n.parentHubNumber);
    }
    line += "  " + EscapeControls(n.location);
    const PortHolds holds = Holds(n.type);
    const bool changed = IsChanged(c);
    if (changed && holds != PortHolds::Hub) line += "  " + c.previousWord + " -> " + c.word;
    if (holds == PortHolds::Hub) {
        line += "  hub " + std::to_string(n.hubNumber);
        if (!n.errorCause.empty()) line += " (" + EscapeControls(n.errorCause) + ")";
        else if (changed) line += " (read again)";
        line += ", " + BelowText(c);
    } else if (holds == PortHolds::BurnDevice) {
        line += "  " + EscapeControls(n.devicePath);
    } else {
        // What is there, or for a device that left, what was there.
        // A -changed line has said what the port holds already.
        if (!changed) line += std::string("  ") + StateWord(StateOf(n));
        if (!n.errorCause.empty()) line += " (" + EscapeControls(n.errorCause) + ")";
        if (n.vendorId >= 0 && n.productId >= 0) line += "  " + Hex4(n.vendorId) + ":" + Hex4(n.productId);
        if (!n.product.empty()) line += " " + EscapeControls(n.product);
    }
    return line + "\n";
}

namespace {

// The tree's colour for what a port holds.
const char* StateColour(PortState state) {
    switch (state) {
        case PortState::Burning: return colour::kBoldGreen;
        case PortState::NotBurning:
        case PortState::Unreadable: return colour::kYellow;
        case PortState::NotConfigured:
        case PortState::Error: return colour::kRed;
        default: return nullptr;
    }
}

// The text cut to `columns` characters, the last of them an ellipsis.
std::string CutTo(const std::string& utf8, std::size_t columns) {
    if (Columns(utf8) <= columns) return utf8;
    if (columns == 0) return std::string();
    std::string out;
    std::size_t n = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const bool starts = (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80;
        if (starts && ++n == columns) break;
        out += utf8[i];
    }
    return out + "\u2026";
}

}  // namespace

std::string RenderChangeShort(const PortChange& c, const std::string& localTime, int burningNow,
                              const ShortLineStyle& style) {
    const StationNode& n = c.node;
    const bool changed = IsChanged(c);
    const bool arrived = c.change.size() > 8 && c.change.compare(c.change.size() - 8, 8, "-arrived") == 0;
    const char* what = changed ? "changed" : arrived ? "arrived" : "left   ";
    std::string where = "root hub " + std::to_string(n.hubNumber);
    if (!c.rootHub) {
        // The hub's key and the port, as the tree shows them: "1-1.2 port 3".
        const std::string key = PortKeyOf(n);
        const std::size_t cut = key.find_last_of(".-");
        where = cut == std::string::npos ? key : key.substr(0, cut) + " port " + std::to_string(n.portNumber);
    }
    // The operator's name for the place first, the scanner's after it.
    if (!n.label.empty()) where = n.label + " (" + where + ")";
    const PortState state = StateOf(n);
    // A port that holds what it held, in another way (another reason for
    // its error, another device), is told by its word alone: the detail is
    // what changed.
    std::string holds = changed && c.previousWord != c.word ? c.previousWord + " -> " + c.word
                                                            : std::string(StateWord(state));
    if (state == PortState::Hub) holds += " " + std::to_string(n.hubNumber);
    if (n.failing) holds += " FAILING";
    std::string detail;
    if (state == PortState::Hub && !n.errorCause.empty()) {
        detail = EscapeControls(ShortCauseText(n.cause, n.causeDetail));
    } else if (state == PortState::Hub) {
        detail = std::to_string(c.burnDevicesBelow) + " burning, " + std::to_string(c.otherDevicesBelow) +
                 " other, " + std::to_string(c.hubsBelow) + (c.hubsBelow == 1 ? " hub below" : " hubs below");
    } else {
        std::string name = !n.product.empty() ? n.product : n.modelName;
        // A board in burning mode is known by its word; others by their IDs.
        if (state != PortState::Burning && n.vendorId >= 0 && n.productId >= 0) {
            name = Hex4(n.vendorId) + ":" + Hex4(n.productId) + (name.empty() ? "" : " " + name);
        }
        if (!n.errorCause.empty() && state != PortState::Burning) name = ShortCauseText(n.cause, n.causeDetail);
        // A board that is still one and changed all the same (enumerated
        // again, another serial): what changed is the news.
        if (changed && !c.whatChanged.empty()) name = c.whatChanged;
        detail = EscapeControls(name);
    }
    const std::size_t width = style.width < 40 ? 40 : style.width;
    const std::string count = std::to_string(burningNow) + " burning";
    // A device may report a serial of any length: it takes at most half
    // the line, and leaves the time, the change and where room enough.
    const std::size_t countColumns = count.size() + 4;
    std::size_t serialRoom = width > countColumns + 26 ? width - countColumns - 26 : 8;
    if (serialRoom > width / 2) serialRoom = width / 2;
    if (serialRoom < 8) serialRoom = 8;
    const std::string serial = n.serial.empty() ? std::string() : CutTo(EscapeControls(n.serial), serialRoom);
    // What must stay: the time, the change, where, what; the serial; the
    // count. The detail takes the room that is left.
    std::string head = localTime + "  " + what + "  " + EscapeControls(where) + "  " + holds;
    std::string tail = (serial.empty() ? std::string() : "  " + serial) + "  (" + count + ")";
    std::size_t used = Columns(head) + Columns(tail);
    if (used > width) {
        head = CutTo(head, width > Columns(tail) + 10 ? width - Columns(tail) : 10);
        used = Columns(head) + Columns(tail);
    }
    if (!detail.empty() && used + 2 < width) detail = "  " + CutTo(detail, width - used - 2);
    else detail.clear();
    if (!style.colour) return head + detail + tail + "\n";
    const char* colour = StateColour(state);
    if (state == PortState::Hub && !n.errorCause.empty()) colour = colour::kRed;  // red, as in the tree
    if (!arrived && !changed) colour = colour::kDim;  // what left is gone: dim
    if (!colour) return head + detail + tail + "\n";
    return colour + head + detail + tail + colour::kReset + "\n";
}

std::string LocalTimeText() {
    const std::time_t seconds = std::time(nullptr);
    std::tm local{};
#if defined(_WIN32)
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

}  // namespace usbscan
