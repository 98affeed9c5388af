/*
 * Turns the JSON text of a station file into a StationFile and answers key lookups on the result.
 * LoadStationFile reads the file within its size bound and hands the text to ParseStationFile,
 * which parses it with positions and lets a Reader walk the document. The Reader's checks stop at
 * the first fault: Refuse writes the message and returns false, and that false is passed straight
 * up. The values are gathered in a local StationFile that reaches the caller only when the whole
 * document passed. The lookups are linear scans over the vectors filled this way.
 */
#include "model/station_file.h"

#include <cstdint>
#include <set>

#include "sim/positioned_json.h"
#include "sim/sim_topology.h"

namespace usbscan {

using vorn::sim::json;

const StationHub* StationFile::Hub(const std::string& key) const {
    for (const StationHub& hub : hubs) {
        // The pointer leads into the hubs vector, so it holds only while that vector is not
        // changed.
        if (hub.key == key) return &hub;
    }
    return nullptr;
}

const StationPort* StationFile::Port(const std::string& key) const {
    for (const StationPort& port : ports) {
        if (port.key == key) return &port;
    }
    return nullptr;
}

namespace {

// below is key itself or a key below it: the next character after key's
// text is the separator of a deeper level ("1" and "1-2", "1-2" and "1-2.3").
bool AtOrBelow(const std::string& below, const std::string& key) {
    // When below is the shorter text, compare sees only what there is of it and reports a
    // difference, so "1" is not at or below "1-2".
    if (below.compare(0, key.size(), key) != 0) return false;
    // The separator test keeps siblings apart: "1-20" starts with "1-2", but its next character is
    // "0", so it is not below it.
    return below.size() == key.size() || below[key.size()] == '-' || below[key.size()] == '.';
}

}  // namespace

bool StationFile::Belongs(const std::string& key) const {
    if (scope.empty()) return true;
    for (const std::string& in : scope) {
        // Asked both ways round. With "1-2.3" in the scope, "1-2.3.1" passes the first test as a
        // port below it, "1-2" and "1" pass the second as hubs on the way, and "1-2.4" passes
        // neither.
        if (AtOrBelow(key, in) || AtOrBelow(in, key)) return true;
    }
    return false;
}

std::size_t StationFile::ExpectedSlots() const {
    std::size_t n = 0;
    // The condition adds 0 or 1. A port outside the scope does not count, even though expected is
    // true unless the file says otherwise.
    for (const StationPort& port : ports) n += port.expected && Belongs(port.key);
    return n;
}

namespace {

// Walks the parsed document and refuses the first fault with its place.
class Reader {
public:
    // Only references are kept, so the text, the source and the sax must outlive the Reader.
    Reader(const std::string& text, const std::string& source, const vorn::sim::PositionedSax& sax)
        : m_text(text), m_source(source), m_sax(sax) {}

    // Fills *station as it goes, so after false it may be half filled; the caller passes one it
    // can throw away. m_error has to be set before the first check, because Refuse writes through
    // it.
    bool Read(StationFile* station, std::string* error) {
        m_error = error;
        const json& doc = m_sax.root;
        if (!doc.is_object()) return Refuse("", "expected an object", false);
        // An unknown key is refused rather than skipped, so a misspelled "scope" cannot silently
        // leave every port in the station.
        if (!Keys(doc, "", {"version", "comment", "name", "hubs", "ports", "scope", "failing"})) return false;
        if (doc.contains("version")) {
            const json& version = doc["version"];
            // The kind is tested first, so get<uint64_t> runs only on an unsigned number; -1, 1.5
            // and "1" are refused by the first half.
            if (!version.is_number_unsigned() || version.get<uint64_t>() != 1)
                return Refuse("/version", "expected 1, the only version there is", false);
        }
        if (doc.contains("comment") && !doc["comment"].is_string()) return Refuse("/comment", "expected a text", false);
        if (doc.contains("name") && !Label(doc["name"], "/name", true, &station->name)) return false;
        if (doc.contains("hubs")) {
            const json& hubs = doc["hubs"];
            if (!Container(hubs, "/hubs", true)) return false;
            for (auto it = hubs.begin(); it != hubs.end(); ++it) {
                // The key is escaped because it may hold characters that have a meaning in a JSON
                // pointer, and Refuse resolves this pointer to find the line and column.
                const std::string at = "/hubs/" + vorn::sim::EscapePointer(it.key());
                StationHub hub;
                if (!Key(it.key(), at, &hub.key)) return false;
                // A hub has no "expected": the key is not among the known ones, and the null
                // pointer makes Entry pass over it.
                if (!Entry(it.value(), at, {"label", "comment"}, false, &hub.label, nullptr)) return false;
                station->hubs.push_back(std::move(hub));
            }
        }
        if (doc.contains("ports")) {
            const json& ports = doc["ports"];
            if (!Container(ports, "/ports", true)) return false;
            for (auto it = ports.begin(); it != ports.end(); ++it) {
                const std::string at = "/ports/" + vorn::sim::EscapePointer(it.key());
                StationPort port;
                if (!Key(it.key(), at, &port.key)) return false;
                // An entry that does not give "expected" leaves the default true, so a bare "Slot
                // 7" already makes the port a slot of the layout.
                if (!Entry(it.value(), at, {"label", "expected", "comment"}, true, &port.label, &port.expected))
                    return false;
                station->ports.push_back(std::move(port));
            }
        }
        if (doc.contains("scope")) {
            const json& scope = doc["scope"];
            if (!Container(scope, "/scope", false)) return false;
            // A list may repeat a value without being bad JSON, so repeated scope keys are caught
            // here.
            std::set<std::string> seen;
            for (std::size_t i = 0; i < scope.size(); ++i) {
                const std::string at = "/scope/" + std::to_string(i);
                if (!scope[i].is_string()) return Refuse(at, "expected a port key", false);
                std::string key;
                if (!Key(scope[i].get<std::string>(), at, &key)) return false;
                if (!seen.insert(key).second) return Refuse(at, "the port key \"" + key + "\" is given twice", false);
                // The set took its own copy at the insert, so the key can be moved away now.
                station->scope.push_back(std::move(key));
            }
        }
        if (doc.contains("failing")) {
            const json& failing = doc["failing"];
            if (!failing.is_object()) return Refuse("/failing", "expected an object", false);
            if (!Keys(failing, "/failing", {"faults", "windowSeconds", "reenumerateSeconds", "comment"})) return false;
            // A key that is left out keeps its default from FailingRule: 3 faults, 3600 seconds,
            // 10 seconds.
            if (failing.contains("faults") && !Whole(failing["faults"], "/failing/faults", 1, 1000, nullptr,
                                                     &station->failing.faults))
                return false;
            if (failing.contains("windowSeconds") &&
                !Whole(failing["windowSeconds"], "/failing/windowSeconds", 1, 7 * 24 * 3600,
                       &station->failing.windowSeconds, nullptr))
                return false;
            if (failing.contains("reenumerateSeconds") &&
                !Whole(failing["reenumerateSeconds"], "/failing/reenumerateSeconds", 1, 3600,
                       &station->failing.reenumerateSeconds, nullptr))
                return false;
        }
        return true;
    }

private:
    bool Refuse(const std::string& pointer, const std::string& message, bool atKey) {
        std::size_t offset = 0;
        if (const vorn::sim::Position* position = m_sax.Find(vorn::sim::ResolvePointer(m_sax.root, pointer))) {
            // atKey asks for the place of the key instead of its value. A scope entry is refused
            // by Key with atKey set but has no key of its own, so the place of the value is the
            // fallback. If no position is found, the offset stays 0, the start of the text.
            offset = atKey && position->keyAt != vorn::sim::Position::kNone ? position->keyAt : position->valueAt;
        }
        *m_error = m_source + ":" + vorn::sim::LineColumn(m_text, offset) + ": " +
                   vorn::sim::Readable(pointer.empty() ? std::string("/") : pointer) + ": " + message;
        return false;
    }

    bool Keys(const json& object, const std::string& at, std::initializer_list<const char*> known) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool found = false;
            for (const char* name : known) found = found || it.key() == name;
            if (!found) {
                std::string names;
                for (const char* name : known) names += std::string(names.empty() ? "" : ", ") + name;
                return Refuse(at + "/" + vorn::sim::EscapePointer(it.key()),
                              "unknown key \"" + vorn::sim::Readable(it.key(), 64) + "\" (known: " + names + ")", true);
            }
        }
        return true;
    }

    bool Container(const json& value, const std::string& at, bool object) {
        if (object ? !value.is_object() : !value.is_array())
            return Refuse(at, object ? "expected an object" : "expected a list", false);
        // Checked before the caller walks the entries: 4096 pass, 4097 are refused.
        if (value.size() > kMaxStationEntries)
            return Refuse(at, "more than " + std::to_string(kMaxStationEntries) + " entries", false);
        return true;
    }

    // A text a person reads on every surface: valid UTF-8 (the parser saw
    // to that), no control characters, not too long.
    bool Label(const json& value, const std::string& at, bool mayBeEmpty, std::string* out) {
        if (!value.is_string()) return Refuse(at, "expected a text", false);
        // get_ref throws on a value that is not a string, and Read runs outside ParseStationFile's
        // try block, so the check above must come first.
        const std::string& text = value.get_ref<const std::string&>();
        if (text.empty() && !mayBeEmpty) return Refuse(at, "the label is empty", false);
        // Counted in bytes, not characters: 50 letters of two bytes each just fit into 100.
        if (text.size() > kMaxStationLabelBytes)
            return Refuse(at, "longer than " + std::to_string(kMaxStationLabelBytes) + " bytes", false);
        if (!Printable(text)) return Refuse(at, "holds a control character", false);
        *out = text;
        return true;
    }

    // Only length and characters are checked, not the form of the key, so a short key passes as
    // well.
    bool Key(const std::string& key, const std::string& at, std::string* out) {
        if (key.empty()) return Refuse(at, "a port key is not empty", true);
        if (key.size() > kMaxStationKeyBytes)
            return Refuse(at, "a port key is at most " + std::to_string(kMaxStationKeyBytes) + " bytes", true);
        if (!Printable(key)) return Refuse(at, "the port key holds a control character", true);
        *out = key;
        return true;
    }

    // A hub's or a port's entry: its label alone ("Slot 7"), or an object
    // with the label and, for a port, whether it is a slot of the layout.
    bool Entry(const json& value, const std::string& at, std::initializer_list<const char*> known, bool port,
               std::string* label, bool* expected) {
        // port is passed on as mayBeEmpty: a slot may have an empty label, a hub may not.
        if (value.is_string()) return Label(value, at, port, label);
        if (!value.is_object()) return Refuse(at, "expected a label or an object", false);
        if (!Keys(value, at, known)) return false;
        if (value.contains("label") && !Label(value["label"], at + "/label", port, label)) return false;
        // A port's object may leave the label out, which keeps it empty; a hub's may not.
        if (!port && !value.contains("label")) return Refuse(at, "the key \"label\" is missing", false);
        if (expected && value.contains("expected")) {
            if (!value["expected"].is_boolean()) return Refuse(at + "/expected", "expected true or false", false);
            *expected = value["expected"].get<bool>();
        }
        if (value.contains("comment") && !value["comment"].is_string())
            return Refuse(at + "/comment", "expected a text", false);
        return true;
    }

    bool Whole(const json& value, const std::string& at, long least, long most, long* outLong, int* outInt) {
        // The range is tested on the 64-bit value before it is narrowed below, so a huge number is
        // refused instead of wrapping into the range. least must not be negative, or its cast
        // would become a huge bound.
        if (!value.is_number_unsigned() || value.get<uint64_t>() < static_cast<uint64_t>(least) ||
            value.get<uint64_t>() > static_cast<uint64_t>(most)) {
            return Refuse(at, "expected a whole number from " + std::to_string(least) + " to " + std::to_string(most),
                          false);
        }
        if (outLong) *outLong = static_cast<long>(value.get<uint64_t>());
        if (outInt) *outInt = static_cast<int>(value.get<uint64_t>());
        return true;
    }

    // No C0, DEL or C1 character (U+0080..U+009F, C2 80..C2 9F in UTF-8).
    static bool Printable(const std::string& text) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // Where char is signed, bytes from 0x80 up would be negative and fall under 0x20,
            // which would refuse every label with a non-ASCII letter.
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c == 0x7f) return false;
            // C2 is only ever a lead byte in valid UTF-8, so the byte after it decides: C2 85 is
            // refused, C2 B0 (the degree sign) passes.
            if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;
        }
        return true;
    }

    const std::string& m_text;
    const std::string& m_source;
    const vorn::sim::PositionedSax& m_sax;
    std::string* m_error = nullptr;
};

}  // namespace

bool ParseStationFile(const std::string& text, const std::string& source, StationFile* station, std::string* error) {
    // The sax and ParsePositioned share this variable, so it is declared before the sax and
    // outlives it.
    std::size_t offset = 0;
    vorn::sim::PositionedSax sax(text, &offset);
    try {
        // A parse that returns false has a place to report; one that throws a JSON exception is
        // reported below without line and column.
        if (!vorn::sim::ParsePositioned(text, &offset, &sax)) {
            *error = source + ":" + vorn::sim::LineColumn(text, sax.errorOffset) + ": " + sax.error;
            return false;
        }
    } catch (const json::exception& e) {
        *error = source + ": malformed JSON: " + e.what();
        return false;
    }
    // Read into a local, so *station keeps its old content when a check fails.
    StationFile read;
    Reader reader(text, source, sax);
    if (!reader.Read(&read, error)) return false;
    // A path that is not empty is what makes Loaded() true, so a text parsed with an empty source
    // counts as not loaded and ApplyStation leaves the scan alone.
    read.path = source;
    *station = std::move(read);
    return true;
}

bool LoadStationFile(const std::string& path, StationFile* station, std::string* error) {
    std::string text;
    try {
        // Only a TopologyError becomes a false return here; its message is passed on as it is.
        text = vorn::sim::ReadBoundedFile(path, "a station file", kMaxStationFileBytes);
    } catch (const vorn::sim::TopologyError& e) {
        *error = e.what();
        return false;
    }
    return ParseStationFile(text, path, station, error);
}

std::vector<std::string> StationFilePlaces(const std::function<bool(const char*, std::string*)>& environment) {
    std::vector<std::string> places;
    std::string value;
#if defined(_WIN32)
    if (environment("ProgramData", &value) && !value.empty()) places.push_back(value + "\\VornUsbScanX3\\station.json");
#else
    // The XDG base directories: a relative value is to be ignored.
    if (environment("XDG_CONFIG_HOME", &value) && !value.empty() && value[0] == '/') {
        places.push_back(value + "/vornusbscan/station.json");
    } else if (environment("HOME", &value) && !value.empty() && value[0] == '/') {
        // HOME counts only when XDG_CONFIG_HOME is unset, empty or relative, so at most one place
        // of the user's is listed.
        places.push_back(value + "/.config/vornusbscan/station.json");
    }
    places.push_back("/etc/vornusbscan/station.json");
#endif
    // On Windows the list is empty when ProgramData is unset or empty; elsewhere it has at least
    // the place under /etc.
    return places;
}

}  // namespace usbscan
