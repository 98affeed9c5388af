#include "watch.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "render.h"
#include "text.h"

namespace usbscan {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A scan's ports (and root hubs) by key; the first of a repeated key wins,
// as it does in the hub map.
using PortIndex = std::map<std::string, const NodeView*>;

void IndexPorts(const NodeView& node, PortIndex& index, int depth) {
    index.emplace(PortKeyOf(node), &node);
    if (depth >= 64) return;
    for (const NodeView& child : node.children) IndexPorts(child, index, depth + 1);
}

PortIndex IndexScan(const ScanView& scan) {
    PortIndex index;
    for (const RootHubView& root : scan.roots) IndexPorts(root.node, index, 0);
    return index;
}

PortHolds HoldsAt(const PortIndex& index, const std::string& key) {
    auto it = index.find(key);
    return it == index.end() ? PortHolds::Nothing : Holds(it->second->type);
}

const NodeView* Find(const PortIndex& index, const std::string& key) {
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

void CountBelow(const NodeView& hub, PortChange& change, int depth) {
    if (depth >= 64) return;
    for (const NodeView& port : hub.children) {
        switch (Holds(port.type)) {
            case PortHolds::BurnDevice: ++change.burnDevicesBelow; break;
            case PortHolds::Device: ++change.otherDevicesBelow; break;
            case PortHolds::Hub:
                ++change.hubsBelow;
                CountBelow(port, change, depth + 1);
                break;
            case PortHolds::Nothing: break;
        }
    }
}

PortChange MakeChange(const char* what, const NodeView& node, bool rootHub, const NodeView* before,
                      const NodeView* after, const std::string& underHub) {
    PortChange change;
    change.change = what;
    change.node = node;
    change.node.children.clear();
    change.rootHub = rootHub;
    change.previousType = before ? before->type : -1;
    change.type = after ? after->type : -1;
    change.underHub = underHub;
    if (before) {
        change.previousWord = StateWord(StateOf(*before));
        change.previousState = StateName(StateOf(*before));
        if (after) change.previousErrorCause = before->errorCause;
    }
    if (after) {
        change.word = StateWord(StateOf(*after));
        change.state = StateName(StateOf(*after));
    }
    if (Holds(node.type) == PortHolds::Hub) CountBelow(node, change, 0);
    return change;
}

const char* Named(PortHolds holds, bool arrived) {
    switch (holds) {
        case PortHolds::Hub: return arrived ? "hub-arrived" : "hub-left";
        case PortHolds::BurnDevice: return arrived ? "burn-arrived" : "burn-left";
        default: return arrived ? "device-arrived" : "device-left";
    }
}

// The same device still there, but another one, or in another state.
bool BurnDeviceDiffers(const NodeView& a, const NodeView& b) {
    return a.devicePath != b.devicePath || a.name != b.name || a.serial != b.serial;
}

// A port that stays in error but for another reason has changed too: the
// reason is what a person acts on.
bool DeviceDiffers(const NodeView& a, const NodeView& b) {
    return a.type != b.type || a.vendorId != b.vendorId || a.productId != b.productId || a.product != b.product ||
           a.serial != b.serial || a.cause != b.cause || a.causeDetail != b.causeDetail;
}

class Differ {
public:
    Differ(const ScanView& before, const ScanView& after)
        : m_before(before), m_after(after), m_beforeIndex(IndexScan(before)), m_afterIndex(IndexScan(after)) {}

    std::vector<PortChange> Run() {
        for (const RootHubView& root : m_before.roots) Left(root.node, true, std::string(), 0);
        for (const RootHubView& root : m_after.roots) Arrived(root.node, true, std::string(), 0);
        return std::move(m_changes);
    }

private:
    // What the earlier tree held and the later one no longer holds there.
    void Left(const NodeView& node, bool rootHub, const std::string& underHub, int depth) {
        const std::string key = PortKeyOf(node);
        const PortHolds was = Holds(node.type);
        const PortHolds now = HoldsAt(m_afterIndex, key);
        bool left = was != PortHolds::Nothing &&
                    (now == PortHolds::Nothing || (was == PortHolds::Hub) != (now == PortHolds::Hub));
        if (left) m_changes.push_back(MakeChange(Named(was, false), node, rootHub, &node, Find(m_afterIndex, key), underHub));
        if (was != PortHolds::Hub || depth >= 64) return;
        const std::string below = left ? key : underHub;
        for (const NodeView& child : node.children) Left(child, false, below, depth + 1);
    }

    // What the later tree holds that the earlier one did not, or not so.
    void Arrived(const NodeView& node, bool rootHub, const std::string& underHub, int depth) {
        const std::string key = PortKeyOf(node);
        const PortHolds now = Holds(node.type);
        const NodeView* before = Find(m_beforeIndex, key);
        const PortHolds was = before ? Holds(before->type) : PortHolds::Nothing;
        bool arrived = now != PortHolds::Nothing &&
                       (was == PortHolds::Nothing || (was == PortHolds::Hub) != (now == PortHolds::Hub));
        if (arrived) {
            m_changes.push_back(MakeChange(Named(now, true), node, rootHub, before, &node, underHub));
        } else if (now == PortHolds::Hub && was == PortHolds::Hub) {
            // A hub that could be read and now cannot (or the other way, or
            // for another reason): what is below it may not say so.
            if (before->cause != node.cause || before->causeDetail != node.causeDetail)
                m_changes.push_back(MakeChange("hub-changed", node, rootHub, before, &node, underHub));
        } else if (now != PortHolds::Nothing && now != PortHolds::Hub) {
            const bool burn = now == PortHolds::BurnDevice || was == PortHolds::BurnDevice;
            const bool changed = was != now || (burn ? BurnDeviceDiffers(*before, node) : DeviceDiffers(*before, node));
            if (changed)
                m_changes.push_back(
                    MakeChange(burn ? "burn-changed" : "device-changed", node, rootHub, before, &node, underHub));
        }
        if (now != PortHolds::Hub || depth >= 64) return;
        const std::string below = arrived ? key : underHub;
        for (const NodeView& child : node.children) Arrived(child, false, below, depth + 1);
    }

    const ScanView& m_before;
    const ScanView& m_after;
    PortIndex m_beforeIndex, m_afterIndex;
    std::vector<PortChange> m_changes;
};

std::string Hex4(int32_t id) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i, id >>= 4) text[i] = digits[id & 0xF];
    return text;
}

bool IsChanged(const PortChange& c) {
    return c.change == "burn-changed" || c.change == "device-changed" || c.change == "hub-changed";
}

std::string Plural(int n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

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

PortHolds Holds(int32_t type) {
    switch (type) {
        case USB_TYPE_NO_DEVICE: return PortHolds::Nothing;
        case USB_TYPE_HUB:
        case USB_TYPE_ROOT_HUB: return PortHolds::Hub;
        case USB_TYPE_BURN_DEVICE: return PortHolds::BurnDevice;
        default: return PortHolds::Device;  // other, error, unclassified, unknown values
    }
}

std::string PortKeyOf(const NodeView& node) { return node.portKey.empty() ? node.location : node.portKey; }

std::vector<PortChange> DiffScans(const ScanView& before, const ScanView& after) {
    return Differ(before, after).Run();
}

std::string RenderChangeLine(const PortChange& c, const std::string& time) {
    const NodeView& n = c.node;
    std::string line = time + "  " + c.change;
    if (line.size() < time.size() + 2 + 14) line.resize(time.size() + 2 + 14, ' ');
    line += "  " + EscapeControls(PortKeyOf(n));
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

const char* const kReset = "\x1b[0m";

// The tree's colour for what a port holds.
const char* StateColour(PortState state) {
    switch (state) {
        case PortState::Burning: return "\x1b[1;32m";
        case PortState::NotBurning:
        case PortState::Unreadable: return "\x1b[33m";
        case PortState::NotConfigured:
        case PortState::Error: return "\x1b[31m";
        default: return nullptr;
    }
}

std::size_t Columns(const std::string& utf8) {
    std::size_t n = 0;
    for (char ch : utf8) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    return n;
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
    const NodeView& n = c.node;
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
    const PortState state = StateOf(n);
    // A port that holds what it held, in another way (another reason for
    // its error, another device), is told by its word alone: the detail is
    // what changed.
    std::string holds = changed && c.previousWord != c.word ? c.previousWord + " -> " + c.word
                                                            : std::string(StateWord(state));
    if (state == PortState::Hub) holds += " " + std::to_string(n.hubNumber);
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
    if (state == PortState::Hub && !n.errorCause.empty()) colour = "\x1b[31m";  // red, as in the tree
    if (!arrived && !changed) colour = "\x1b[2m";  // what left is gone: dim
    if (!colour) return head + detail + tail + "\n";
    return colour + head + detail + tail + kReset + "\n";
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

std::string RenderChangeJson(const PortChange& c, const std::string& time) {
    const NodeView& n = c.node;
    Json j = Json::object();
    j["time"] = time;
    j["change"] = c.change;
    j["portKey"] = PortKeyOf(n);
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

std::string NowText() {
    using namespace std::chrono;
    const system_clock::time_point now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
}

Wake WaitForChange(EventSource& source, long settleMs, long limitMs) {
    Wake wake = source.Wait(limitMs);
    if (wake != Wake::Event || !source.HasEvents()) return wake;
    const Clock::time_point now = Clock::now();
    Clock::time_point cutOff = now + std::chrono::milliseconds(settleMs * kMaxBurstSettles);
    // The caller's limit cuts a burst short too: events that keep coming
    // must not carry a watch up to ten settle times past its end.
    if (limitMs >= 0) cutOff = std::min(cutOff, now + std::chrono::milliseconds(limitMs));
    for (;;) {
        const long left = static_cast<long>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(cutOff - Clock::now()).count()));
        wake = source.Wait(std::min(settleMs, left));
        if (wake == Wake::Stop) return wake;
        if (wake == Wake::Timeout || Clock::now() >= cutOff) return Wake::Event;
    }
}

namespace {

// The time left of the setup's limit, for the next wait.
class Deadline {
public:
    explicit Deadline(long timeoutMs)
        : m_limited(timeoutMs >= 0), m_end(Clock::now() + std::chrono::milliseconds(m_limited ? timeoutMs : 0)) {}
    // A wait without a limit may still end early (an interrupted call):
    // only a limit that has passed ends the watch.
    bool Passed() const { return m_limited && Left() == 0; }
    // Milliseconds left: -1 without a limit, 0 once the limit has passed.
    long Left() const {
        if (!m_limited) return -1;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now()).count();
        return ms < 0 ? 0 : static_cast<long>(ms);
    }

private:
    bool m_limited;
    Clock::time_point m_end;
};

// A rescan that fails keeps the last scan; its message is shown once until
// a rescan works again.
bool Rescan(const WatchSetup& setup, ScanView* scan, std::string* lastError) {
    std::string error;
    if (setup.scan(scan, &error)) {
        lastError->clear();
        return true;
    }
    if (error != *lastError && setup.note) setup.note(error + "; keeping the last scan");
    *lastError = error;
    return false;
}

}  // namespace

WatchEnd RunWatch(const WatchSetup& setup, ScanView first, bool json) {
    ScanView last = std::move(first);
    std::string lastError;
    Deadline deadline(setup.timeoutMs);
    for (;;) {
        // Looked at before every wait: events that keep coming, or a scan
        // longer than the interval, must not carry the watch past it.
        if (deadline.Passed()) return WatchEnd::TimedOut;
        Wake wake = WaitForChange(*setup.source, setup.settleMs, deadline.Left());
        if (wake == Wake::Stop) return WatchEnd::Stopped;
        if (wake == Wake::Timeout) {
            if (deadline.Passed()) return WatchEnd::TimedOut;
            continue;
        }
        ScanView next;
        if (!Rescan(setup, &next, &lastError)) continue;
        std::vector<PortChange> changes = DiffScans(last, next);
        if (!changes.empty()) {
            const std::string time = setup.clock();
            std::string text;
            const std::string localTime = setup.shortLines && !json ? setup.localClock() : std::string();
            const int burning = static_cast<int>(next.burnDevices.size());
            for (const PortChange& change : changes) {
                if (json) {
                    text += RenderChangeJson(change, time);
                } else if (setup.shortLines) {
                    text += RenderChangeShort(change, localTime, burning, setup.shortStyle);
                } else {
                    text += RenderChangeLine(change, time);
                }
            }
            // A write given up because a stop was asked for is a stop.
            if (!setup.out(text)) return setup.stop->Requested() ? WatchEnd::Stopped : WatchEnd::WriteFailed;
            if (setup.changed) setup.changed(next, changes, time);
        }
        last = std::move(next);
        if (setup.stop->Requested()) return WatchEnd::Stopped;
    }
}

constexpr long kStatusEveryMs = 1000;

WaitEnd WaitForBurnDevices(const WatchSetup& setup, long count, ScanView* last) {
    std::string lastError;
    Deadline deadline(setup.timeoutMs);
    for (;;) {
        if (static_cast<long>(last->burnDevices.size()) >= count) return WaitEnd::Reached;
        // One reading of the clock: read twice, the time left could pass
        // its end between the two, and the status would say "0 s left".
        long limit = deadline.Left();
        if (limit == 0) return WaitEnd::TimedOut;
        if (setup.status) {
            setup.status(*last, limit);
            if (limit < 0 || limit > kStatusEveryMs) limit = kStatusEveryMs;
        }
        Wake wake = WaitForChange(*setup.source, setup.settleMs, limit);
        if (wake == Wake::Stop) return WaitEnd::Stopped;
        if (wake == Wake::Timeout) {
            if (deadline.Passed()) return WaitEnd::TimedOut;
            continue;
        }
        ScanView next;
        if (Rescan(setup, &next, &lastError)) *last = std::move(next);
    }
}

}  // namespace usbscan
