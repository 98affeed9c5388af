/*
 * Builds a station's expected layout from the arrivals a watch reports, then writes it as a
 * station file. Changed adds each new port to m_learned, and Prompt and NextLabel derive what to
 * say next from that list. Result merges the list into a copy of the earlier file, leaving the
 * learner as it was, so it can be asked for after any number of slots. StationFileText turns the
 * outcome into JSON, and WriteStationFile puts it in place by a rename.
 */
#include "model/learn.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "common/json_writer.h"
#include "common/text.h"
#include "model/station_view.h"

namespace usbscan {

LayoutLearner::LayoutLearner(const StationFile& before, int slots) : m_before(before), m_slots(slots) {}

// Takes the lowest number not in use in the earlier file or among the learned slots: with "Slot 1"
// and "Slot 3" taken it gives "Slot 2".
std::string LayoutLearner::NextLabel() const {
    std::set<std::string> used;
    for (const StationPort& port : m_before.ports) used.insert(port.label);
    for (const StationPort& port : m_learned) used.insert(port.label);
    for (int n = 1;; ++n) {
        const std::string label = "Slot " + std::to_string(n);
        if (!used.count(label)) return label;
    }
}

std::string LayoutLearner::Prompt() const {
    // The slot being asked for is one past those learned: with 2 of 8 learned this reads "(3 of
    // 8)".
    const std::string count = m_slots > 0 ? " (" + std::to_string(m_learned.size() + 1) + " of " +
                                                std::to_string(m_slots) + ")"
                                          : std::string(" (Ctrl-C when every slot is learned)");
    return "Plug a board into the next slot" + count + ": it becomes " + NextLabel() +
           ", unless the port has a label already.";
}

std::vector<std::string> LayoutLearner::Changed(const std::vector<PortChange>& changes) {
    std::vector<std::string> lines;
    for (const PortChange& c : changes) {
        // Tested before each change, as one rescan can bring more arrivals than there are slots
        // left; the rest are ignored.
        if (Done()) break;
        // A hub that arrives is a way to slots and not a slot itself, so hubs and root hubs are
        // passed over, as is anything but an arrival.
        if (!EndsWith(c.change, "-arrived") || c.change == "hub-arrived" || c.rootHub) continue;
        const std::string key = PortKeyOf(c.node);
        bool known = false;
        for (const StationPort& port : m_learned) known = known || port.key == key;
        if (known) {
            lines.push_back("Seen at " + key + " again: that slot is learned; plug the board into the next one.");
            continue;
        }
        StationPort slot;
        slot.key = key;
        const StationPort* before = m_before.Port(key);
        slot.label = before && !before->label.empty() ? before->label : NextLabel();
        lines.push_back(slot.label + ": seen at " + key + (before && !before->label.empty() ? " (its label kept)" : ""));
        // Added only after its label is chosen, so that the next NextLabel finds this one in use.
        m_learned.push_back(slot);
    }
    // A rescan that taught and repeated nothing returns no lines, so the prompt is not said again
    // each time.
    if (!Done() && !lines.empty()) lines.push_back(Prompt());
    return lines;
}

StationFile LayoutLearner::Result() const {
    StationFile out = m_before;
    for (const StationPort& slot : m_learned) {
        bool found = false;
        for (StationPort& port : out.ports) {
            if (port.key != slot.key) continue;
            found = true;
            // A learned port becomes part of the layout even where the file had it as not
            // expected. Its label is filled in only if it was empty.
            port.expected = true;
            if (port.label.empty()) port.label = slot.label;
        }
        if (!found) out.ports.push_back(slot);
        // The hub a slot is on gets a label where it has none: "Fixture A", ...
        const std::string hub = ParentKey(slot.key);
        // Looked up in out and not in m_before, so the second slot on a hub finds the entry the
        // first one added and the hub is named once.
        if (hub.empty() || out.Hub(hub)) continue;
        std::set<std::string> used;
        for (const StationHub& h : out.hubs) used.insert(h.label);
        std::string label;
        // The empty label forces a first pass. n = 0 gives "Fixture A", 25 gives "Fixture Z" and
        // 26 gives "Fixture 27"; labels in use are skipped.
        for (int n = 0; label.empty() || used.count(label); ++n) {
            label = "Fixture " + (n < 26 ? std::string(1, static_cast<char>('A' + n)) : std::to_string(n + 1));
        }
        out.hubs.push_back(StationHub{hub, label});
    }
    return out;
}

std::string StationFileText(const StationFile& station) {
    // The keys are unique: the ports learned are merged into those read by
    // key, and a hub gets a label only where it has none.
    std::string text;
    JsonWriter out([&text](const std::string& piece) { return text += piece, true; });
    out.BeginObject().Member("version", 1);
    if (!station.name.empty()) out.Member("name", CleanUtf8(station.name));
    out.Key("hubs").BeginObject();
    for (const StationHub& hub : station.hubs) out.Key(CleanUtf8(hub.key)).String(CleanUtf8(hub.label));
    out.EndObject().Key("ports").BeginObject();
    for (const StationPort& port : station.ports) {
        out.Key(CleanUtf8(port.key));
        // An expected port is written in the short form, its label alone; the object form is
        // needed only to say that it is not expected.
        if (port.expected) {
            out.String(CleanUtf8(port.label));
        } else {
            out.BeginObject().Member("label", CleanUtf8(port.label)).Member("expected", false).EndObject();
        }
    }
    out.EndObject();
    if (!station.scope.empty()) {
        out.Key("scope").BeginArray();
        for (const std::string& entry : station.scope) out.String(CleanUtf8(entry));
        out.EndArray();
    }
    // The thresholds are written only if one differs from the defaults, and then all three
    // together.
    const FailingRule defaults;
    if (station.failing.faults != defaults.faults || station.failing.windowSeconds != defaults.windowSeconds ||
        station.failing.reenumerateSeconds != defaults.reenumerateSeconds) {
        out.Key("failing")
            .BeginObject()
            .Member("faults", station.failing.faults)
            .Member("windowSeconds", static_cast<int64_t>(station.failing.windowSeconds))
            .Member("reenumerateSeconds", static_cast<int64_t>(station.failing.reenumerateSeconds))
            .EndObject();
    }
    out.EndObject().Finish();
    return text;
}

bool WriteStationFile(const StationFile& station, const std::string& path, std::string* error) {
    const std::string next = path + ".new";
    // Cleared so that a code found after a failure does not stem from an earlier call; if it is
    // still 0, the message gives no reason.
    errno = 0;
    {
        std::ofstream out(next, std::ios::binary | std::ios::trunc);
        if (out) out << StationFileText(station);
        // Closed by hand so that a failure to flush the last bytes shows in the stream's state and
        // is caught by the next test. The file is closed before the rename below.
        if (out) out.close();
        if (!out) {
            const int code = errno;
            *error = next + ": cannot be written" + (code ? ": " + std::generic_category().message(code) : std::string());
            std::remove(next.c_str());
            return false;
        }
    }
    std::error_code code;
    // Until this succeeds the earlier file at path is untouched. The error_code form reports a
    // failure through code, so it can be returned with the path named.
    std::filesystem::rename(next, path, code);
    if (code) {
        *error = path + ": cannot be replaced: " + code.message();
        std::remove(next.c_str());
        return false;
    }
    return true;
}

}  // namespace usbscan
