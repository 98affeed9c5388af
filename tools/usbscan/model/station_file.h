// The station file: the operator's own words for a burning station. Its
// name, its hubs by port key with a label each ("Fixture A"), its ports
// with a slot label each ("Slot 7"), the slots that should hold a board
// (the expected layout), and which ports belong to the station at all.
// docs/usbscan-station.md describes it, docs/usbscan-station.schema.json
// checks it.
#ifndef VORN_USBSCAN_MODEL_STATION_FILE_H
#define VORN_USBSCAN_MODEL_STATION_FILE_H

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace usbscan {

// Bounds on what a file may hold, so that a hostile one costs little.
constexpr std::size_t kMaxStationFileBytes = 1u << 20;
constexpr std::size_t kMaxStationEntries = 4096;     // hubs, ports, scope entries: each
constexpr std::size_t kMaxStationLabelBytes = 100;   // a label or the name, UTF-8
constexpr std::size_t kMaxStationKeyBytes = 255;     // a port key

struct StationHub {
    std::string key;     // the hub's port key ("1-1.2"; a root hub's: "3")
    std::string label;   // "Fixture A"
};

struct StationPort {
    std::string key;     // the port's key ("1-1.2.3")
    std::string label;   // "Slot 7"; may be empty for a slot of the layout
    bool expected = true;  // part of the expected layout: it should hold a board
};

// How many faults at one port within how long make it a port that keeps
// failing.
struct FailingRule {
    int faults = 3;
    long windowSeconds = 3600;
    // A board that comes back this soon after it left re-enumerated: a
    // fault, not a person's swap.
    long reenumerateSeconds = 10;
};

struct StationFile {
    std::string path;                 // where it was read; empty for none
    std::string name;                 // the station's name; may be empty
    std::vector<StationHub> hubs;     // in the file's order of keys
    std::vector<StationPort> ports;
    // Port keys: a port belongs to the station when its key is one of them
    // or below one (the hubs on the way are shown too). Empty: every port.
    std::vector<std::string> scope;
    FailingRule failing;

    bool Loaded() const { return !path.empty(); }
    const StationHub* Hub(const std::string& key) const;
    const StationPort* Port(const std::string& key) const;
    // The key is in the scope, below it, or a hub on the way to it.
    bool Belongs(const std::string& key) const;
    // Slots of the expected layout.
    std::size_t ExpectedSlots() const;
};

// Parses a station file's text; false with *error "SOURCE:LINE:COLUMN:
// /pointer: what is wrong" (a key given twice, a value of the wrong kind,
// an unknown key, a label with a control character, a text too long).
bool ParseStationFile(const std::string& text, const std::string& source, StationFile* station, std::string* error);
// Reads and parses the file at path (a regular file of at most
// kMaxStationFileBytes); false with *error naming it.
bool LoadStationFile(const std::string& path, StationFile* station, std::string* error);

// The places a station file is looked for when --station-file is not
// given, first found first: $XDG_CONFIG_HOME/vornusbscan/station.json (or
// ~/.config/...), then /etc/vornusbscan/station.json; on Windows
// %ProgramData%\VornUsbScanX3\station.json. environment reads a variable
// (false: unset).
std::vector<std::string> StationFilePlaces(const std::function<bool(const char*, std::string*)>& environment);

}  // namespace usbscan

#endif  // VORN_USBSCAN_MODEL_STATION_FILE_H
