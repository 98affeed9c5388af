// usbscan's command line. Every option is one row of a table (name, value,
// help text, what it sets), so a new option is one row plus its field.
#ifndef VORN_USBSCAN_OPTIONS_H
#define VORN_USBSCAN_OPTIONS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/filter.h"
#include "mqtt/mqtt_options.h"
#include "serve/serve_address.h"
#include "watch/watch_events.h"

namespace usbscan {

// Exit codes; docs/usbscan.md explains them.
enum ExitCode {
    kExitOk = 0,
    kExitNotFound = 1,      // --burn-only found none, --require found too few
    kExitUsage = 2,         // bad command line
    kExitBadTopology = 3,   // --topology file unreadable or malformed
    kExitTimeout = 4,       // --wait ran out of time
    kExitFailure = 5,       // the scan or the output failed (out of memory, write error)
    kExitCouldNotLook = 6,  // hubs could not be read where the boards asked for may be
    kExitBadHistory = 3,    // usbscan history: the file cannot be read or holds no history
};

enum class Format { Tree, Json, BurnOnly };
enum class ColourMode { Auto, Always, Never };

struct Options {
    Format format = Format::Tree;
    ColourMode colour = ColourMode::Auto;
    bool log = false;              // the library's lines on stderr as they come
    bool ascii = false;            // the tree drawn with ASCII only
    int verbosity = 0;             // -v: locations; -vv: everything the library tells
    bool burning = false;          // --burning
    std::string hubKey;            // --hub KEY
    std::string vidPid;            // --vid VID[:PID], checked when given
    int32_t vendorId = -1, productId = -1;
    std::string topologyFile;      // empty: scan the machine
    std::string recordFile;        // write the scanned topology here; "-": standard output
    long require = -1;             // at least this many burning-mode devices, or exit 1
    long waitCount = -1;           // rescan until this many are present
    bool waitLayout = false;
    bool learn = false;            // --learn: the layout learned by plugging (model/learn.h)
    long learnSlots = 0;           // --slots: how many; 0: until stopped       // --wait layout: until the station's layout is complete (waitCount 0)
    std::string stationFile;       // --station-file; empty: the usual places (model/station_file.h)
    double timeoutSeconds = 60;    // with waitCount
    long intervalMs = 500;         // with waitCount or watch: polling, where there are no events
    bool watch = false;            // report every change until interrupted
    bool quiet = false;            // with watch: no first scan, only the changes
    bool top = false;              // with watch on a terminal: the station redrawn in place
    bool serve = false;            // the dashboard (serve/serve.h); watches as watch does
    ServeAddress serveAddress;
    long settleMs = 250;           // quiet time after an event before the rescan
    EventKind events = EventKind::Auto;
    MqttOptions mqtt;              // --mqtt and its companions
    // --history: the watch keeps every change (history/history.h).
    bool history = false;
    std::string historyFile;       // empty: the default place
    long historyDays = 90;
    long historyRows = 1000000;
    // usbscan history [REPORT]: what the file tells.
    bool historyReport = false;
    std::string report = "ports";  // ports, hours, events
    int64_t sinceMs = -1, untilMs = -1;
    std::string reportPort, reportSerial;
    bool reportCsv = false;
    bool help = false;
    bool version = false;

    // Which options were given, by name, for the checks across options.
    std::vector<std::string> given;
    bool Given(const std::string& name) const;
};

struct OptionSpec {
    const char* name;         // long name without "--"
    char shortName;           // 0: none
    const char* valueName;    // null: takes no value
    bool valueOptional;       // --name alone is allowed as well as --name=VALUE
    const char* help;
    // Applies the option; returns an error text, or empty.
    std::function<std::string(Options&, const std::string& value, bool hasValue)> apply;
    // False for an option this build lacks: --help leaves it out, and
    // giving it says what the build was made without.
    bool inHelp = true;
};

const std::vector<OptionSpec>& OptionTable();

// Parses argv[1..]; returns an error text naming the offending argument, or
// empty when the command line is good.
std::string ParseArguments(const std::vector<std::string>& args, Options* options);

// The text of --help; exampleCommand shows a described station (empty:
// none is at hand).
std::string UsageText(const std::string& exampleCommand);

// The MQTT rows of the table (options_mqtt.cpp), and the rules between
// them and the other options.
void AddMqttOptions(std::vector<OptionSpec>& table);
std::string CheckMqttOptions(const Options& options);
// The history's rows and rules (options_history.cpp).
void AddHistoryOptions(std::vector<OptionSpec>& table);
// This build keeps a history (SQLite).
bool HistoryBuiltIn();
std::string CheckHistoryOptions(const Options& options);

// The filter the command line asks for.
Filter FilterOf(const Options& options);

}  // namespace usbscan

#endif  // VORN_USBSCAN_OPTIONS_H
