/*
 * Turns the command line into an Options value and prints the help text, both from one table of
 * option rows. ParseArguments walks the arguments left to right, finds each option's row, takes
 * its value, notes its long name in `given` and calls the row's apply function, which checks the
 * value and stores it. Once every argument is read, CheckCombination applies the rules between
 * options, so their order on the command line does not matter to it. Errors travel as text: an
 * empty string means success, anything else is the message to show, and the first one ends the
 * parsing.
 */
#include "options.h"

#include <algorithm>
#include <cstdlib>

#include "model/filter.h"

namespace usbscan {
namespace {

// A whole decimal number from min to max, nothing else.
bool ParseWhole(const std::string& text, long min, long max, long* value) {
    // Twelve digits are at most 999999999999, which fits a long long, so strtoll below cannot
    // overflow however long the user's text is.
    if (text.empty() || text.size() > 12) return false;
    for (char c : text) {
        // Signs and spaces are refused here, where strtoll would accept them: "-5", "+5" and " 5"
        // all fail. Leading zeros pass, so "007" is 7.
        if (c < '0' || c > '9') return false;
    }
    long long v = std::strtoll(text.c_str(), nullptr, 10);
    // The range is checked while the number is still a long long; min and max are longs, so what
    // passes fits the narrower type. On failure *value keeps what it had.
    if (v < min || v > max) return false;
    *value = static_cast<long>(v);
    return true;
}

// A decimal number of seconds such as 10, 2.5 or .25, from 0 to max.
bool ParseSeconds(const std::string& text, double max, double* value) {
    // The first pass only checks the form: digits with at most one dot, and at least one digit.
    // "5." and ".5" pass; "." alone, "1e3", "-1" and "1.2.3" do not.
    if (text.empty() || text.size() > 20) return false;
    int dots = 0, digits = 0;
    for (char c : text) {
        if (c == '.') {
            ++dots;
        } else if (c >= '0' && c <= '9') {
            ++digits;
        } else {
            return false;
        }
    }
    if (dots > 1 || digits == 0) return false;
    // The number is worked out by hand, so the dot means the same in every locale, which strtod
    // does not promise. scale stays 0 until the dot is met and so also tells which side of it a
    // digit is on.
    double v = 0, scale = 0;
    for (char c : text) {
        if (c == '.') {
            scale = 1;
            continue;
        }
        if (scale == 0) {
            v = v * 10 + (c - '0');
        } else {
            // Each digit after the dot counts a tenth of the one before. For "2.5", v is 2 at the
            // dot, scale goes from 1 to 0.1, and v becomes 2.5; ".25" adds 0.2 and then 0.05.
            scale /= 10;
            v += (c - '0') * scale;
        }
    }
    // Only the upper bound needs a check: without a sign the value cannot be below 0.
    if (!(v <= max)) return false;
    *value = v;
    return true;
}

// Builds the message for a bad value, such as "--slots: '0' is not a whole number from 1 to 4096".
// `what` has to read on after "is not", and `option` is the long name without its dashes.
std::string Expected(const char* option, const std::string& value, const char* what) {
    return std::string("--") + option + ": '" + value + "' is not " + what;
}

// The upper bounds of the numeric options. The messages in the table spell them out as digits
// (100000, 604800, 3600000, 60000), so a changed bound needs its message changed too.
constexpr long kMaxCount = 100000;
constexpr double kMaxTimeout = 7 * 24 * 3600.0;
constexpr long kMaxInterval = 3600 * 1000;
constexpr long kMaxSettle = 60 * 1000;

// Builds the rows in the order UsageText prints them. A row holds the long name, the short letter
// or 0, the value's name or nullptr for a plain flag, whether the value may be left out, the help
// text, and the apply function. That function gets the options, the value and whether a value was
// given, and returns an empty string or the error message. Rules that involve a second option
// belong in CheckCombination, since apply runs before later arguments are read.
std::vector<OptionSpec> BuildTable() {
    std::vector<OptionSpec> t;
    t.push_back({"json", 0, nullptr, false, "print one JSON document (docs/usbscan-json.md)",
                 [](Options& o, const std::string&, bool) {
                     // --json and --burn-only write the same field, so the later one would win;
                     // CheckCombination refuses the pair before that can matter.
                     o.format = Format::Json;
                     return std::string();
                 }});
    t.push_back({"burn-only", 0, nullptr, false,
                 "print only the burning-mode devices, one a line: location, the number of the hub it is on, "
                 "port number (from 1), device path and port key, separated by tabs; exit 1 when there is "
                 "none (unless --require says otherwise)",
                 [](Options& o, const std::string&, bool) {
                     o.format = Format::BurnOnly;
                     return std::string();
                 }});
    t.push_back({"log", 0, nullptr, false, "show the library's log lines on standard error as they come",
                 [](Options& o, const std::string&, bool) {
                     o.log = true;
                     return std::string();
                 }});
    t.push_back({"ascii", 0, nullptr, false,
                 "draw the tree with ASCII characters only (the default where the locale is not UTF-8)",
                 [](Options& o, const std::string&, bool) {
                     o.ascii = true;
                     return std::string();
                 }});
    t.push_back({"verbose", 'v', nullptr, false,
                 "more in the tree: -v the location text under each port and a board's device path, "
                 "-vv also every device path, hardware ID and port key, and every empty port",
                 [](Options& o, const std::string&, bool) {
                     // Counts instead of setting, so "-vv", "-v -v" and "--verbose --verbose" all
                     // add 2.
                     ++o.verbosity;
                     return std::string();
                 }});
    t.push_back({"burning", 0, nullptr, false,
                 "show only the burning-mode boards and the hubs on the way to them",
                 [](Options& o, const std::string&, bool) {
                     o.burning = true;
                     return std::string();
                 }});
    t.push_back({"hub", 0, "KEY", false,
                 "show only the hub with this port key (as the tree prints it: 1-2, or 3 for the root hub of "
                 "bus 3; on Windows the long key quoted, \"ROOT_HUB30#4&2a6d1c3b&0&0-3\", or the short one "
                 "beside it, re361747b-3) and what is below it; exit 1 when there is none",
                 [](Options& o, const std::string& v, bool) {
                     // An empty key can get this far, from --hub= or from a quoted empty argument,
                     // because ParseArguments only checks that a value is there.
                     if (v.empty()) return std::string("--hub: the key is empty");
                     o.hubKey = v;
                     return std::string();
                 }});
    t.push_back({"vid", 0, "VID[:PID]", false,
                 "show only the devices and hubs with this vendor ID (and product ID), four hex digits each, "
                 "and the hubs on the way to them",
                 [](Options& o, const std::string& v, bool) {
                     if (!ParseVidPid(v, &o.vendorId, &o.productId))
                         return Expected("vid", v, "VID or VID:PID, four hex digits each (5A17:C003)");
                     return std::string();
                 }});
    t.push_back({"color", 0, "WHEN", true,
                 "colour the tree: auto (a terminal, NO_COLOR unset; the default), always, never; "
                 "--color alone is always",
                 [](Options& o, const std::string& v, bool has) {
                     // `has` tells a bare --color, which means always, from --color= with nothing
                     // after the sign, which is refused as an empty value. As the value is
                     // optional, the option may be repeated and the last one wins.
                     if (!has || v == "always") {
                         o.colour = ColourMode::Always;
                     } else if (v == "auto") {
                         o.colour = ColourMode::Auto;
                     } else if (v == "never") {
                         o.colour = ColourMode::Never;
                     } else {
                         return Expected("color", v, "auto, always or never");
                     }
                     return std::string();
                 }});
    t.push_back({"topology", 0, "FILE", false, "scan the simulated machine described in FILE (docs/topology.md)",
                 [](Options& o, const std::string& v, bool) {
                     if (v.empty()) return std::string("--topology: the file name is empty");
                     o.topologyFile = v;
                     return std::string();
                 }});
    t.push_back({"station-file", 0, "FILE", false,
                 "the station's own names, expected layout and ports (docs/usbscan-station.md); default: "
                 "the first station.json found in the usual places",
                 [](Options& o, const std::string& v, bool) {
                     if (v.empty()) return std::string("--station-file: the file name is empty");
                     o.stationFile = v;
                     return std::string();
                 }});
    t.push_back({"learn", 0, nullptr, false,
                 "learn the station's layout: plug one board into each slot in turn; writes the station "
                 "file (--station-file, or the per-user one), keeping the labels it has",
                 [](Options& o, const std::string&, bool) {
                     o.learn = true;
                     return std::string();
                 }});
    t.push_back({"slots", 0, "N", false, "with --learn: stop after N slots (default: at Ctrl-C or --timeout)",
                 [](Options& o, const std::string& v, bool) {
                     if (!ParseWhole(v, 1, 4096, &o.learnSlots))
                         return Expected("slots", v, "a whole number from 1 to 4096");
                     return std::string();
                 }});
    t.push_back({"record", 0, "FILE", false,
                 "also write the scanned machine to FILE as a topology file, which --topology replays; "
                 "- writes it to standard output instead of the tree",
                 [](Options& o, const std::string& v, bool) {
                     if (v.empty()) return std::string("--record: the file name is empty");
                     o.recordFile = v;
                     return std::string();
                 }});
    t.push_back({"require", 0, "N", false, "exit 1 unless at least N burning-mode devices are found",
                 [](Options& o, const std::string& v, bool) {
                     // 0 is a valid count here, while --wait starts at 1.
                     if (!ParseWhole(v, 0, kMaxCount, &o.require))
                         return Expected("require", v, "a whole number from 0 to 100000");
                     return std::string();
                 }});
    t.push_back({"wait", 0, "N", false,
                 "scan again and again until at least N burning-mode devices are present (layout: until every "
                 "slot of the station file's layout holds one); exit 4 on timeout",
                 [](Options& o, const std::string& v, bool) {
                     // The word is tested before the number, since ParseWhole would refuse it. The
                     // count is set to 0 so that only waitLayout says what to wait for.
                     if (v == "layout") {
                         o.waitLayout = true;
                         o.waitCount = 0;
                         return std::string();
                     }
                     if (!ParseWhole(v, 1, kMaxCount, &o.waitCount))
                         return Expected("wait", v, "a whole number from 1 to 100000, or layout");
                     return std::string();
                 }});
    t.push_back({"timeout", 0, "S", false,
                 "with --wait: give up after S seconds (decimals allowed; default 60; 0: scan once); "
                 "with --watch: stop after S seconds (default: never)",
                 [](Options& o, const std::string& v, bool) {
                     // Decimals are taken here only; --interval and --settle take whole
                     // milliseconds.
                     if (!ParseSeconds(v, kMaxTimeout, &o.timeoutSeconds))
                         return Expected("timeout", v, "a number of seconds from 0 to 604800");
                     return std::string();
                 }});
    t.push_back({"interval", 0, "MS", false, "with --wait or --watch: milliseconds between scans where the system reports no changes "
                 "(default 500)",
                 [](Options& o, const std::string& v, bool) {
                     if (!ParseWhole(v, 1, kMaxInterval, &o.intervalMs))
                         return Expected("interval", v, "a whole number of milliseconds from 1 to 3600000");
                     return std::string();
                 }});
    t.push_back({"watch", 0, nullptr, false,
                 "show the scan, then one line per change at a port (arrived, left, changed) as the system "
                 "reports it, until interrupted (docs/usbscan.md#watch)",
                 [](Options& o, const std::string&, bool) {
                     o.watch = true;
                     return std::string();
                 }});
    t.push_back({"serve", 0, "HOST:PORT", false,
                 "serve the station's live dashboard at http://HOST:PORT/ until interrupted; HOST is "
                 "127.0.0.1 when left out (--serve 8080), PORT 0 takes any free port (docs/usbscan.md#dashboard)",
                 [](Options& o, const std::string& v, bool) {
#if defined(VORN_HAVE_SERVE)
                     // Sets the watch flag but does not add "watch" to the given names.
                     // Given("watch") therefore stays false for --serve alone, which is why
                     // CheckCombination names serve separately wherever both count.
                     o.serve = true;
                     o.watch = true;
                     return ParseServeAddress(v, &o.serveAddress);
#else
                     (void)o;
                     (void)v;
                     return std::string("--serve: this usbscan was built without the dashboard (VORN_SERVE=OFF)");
#endif
                 }});
#if !defined(VORN_HAVE_SERVE)
    // Without the dashboard the option is still known to the parser, so the user reads why it
    // fails and not "unknown option"; only the help leaves it out. back() is the row just pushed,
    // so this must stay directly after it.
    t.back().inHelp = false;
#endif
    // Stores into the same serveAddress as --serve. Whether --serve was given at all is checked
    // later, so the two may come in either order.
    t.push_back({"serve-name", 0, "NAME[,NAME...]", false,
                 "with --serve: host names by which browsers reach this machine, besides its address and "
                 "localhost; a request that names any other host is not answered (docs/usbscan.md#dashboard)",
                 [](Options& o, const std::string& v, bool) { return ParseServeNames(v, &o.serveAddress); }});
#if !defined(VORN_HAVE_SERVE)
    t.back().inHelp = false;
#endif
    t.push_back({"top", 0, nullptr, false,
                 "with --watch on a terminal: the station redrawn in place, its counts and the last changes "
                 "below, fitted to the terminal; a pipe gets the lines of --watch",
                 [](Options& o, const std::string&, bool) {
                     o.top = true;
                     return std::string();
                 }});
    t.push_back({"quiet", 'q', nullptr, false, "with --watch: show only the changes, not the first scan",
                 [](Options& o, const std::string&, bool) {
                     o.quiet = true;
                     return std::string();
                 }});
    t.push_back({"settle", 0, "MS", false,
                 "with --watch or --wait: rescan once the system has been quiet this long after an event "
                 "(default 250)",
                 [](Options& o, const std::string& v, bool) {
                     // 0 is allowed, unlike for --interval, whose least value is 1.
                     if (!ParseWhole(v, 0, kMaxSettle, &o.settleMs))
                         return Expected("settle", v, "a whole number of milliseconds from 0 to 60000");
                     return std::string();
                 }});
    // Only the sources this build has, on this system.
    static const std::string eventsHelp = "with --watch or --wait: where changes come from: " +
                                          EventKindsBuiltIn() + " (auto, the default: the best there is; poll: a "
                                          "rescan every --interval)";
    // The help text is put together at run time and passed as a bare pointer. The string is static
    // so that the pointer stays valid after this function returns, for as long as the table is
    // used.
    t.push_back({"events", 0, "SOURCE", false, eventsHelp.c_str(),
                 [](Options& o, const std::string& v, bool) {
                     const std::string kinds = EventKindsBuiltIn();
                     // Two different refusals: a word that names no source gets the list of
                     // sources, while a known source that cannot be used here gets its own reason
                     // and then the list. The second check needs o.events, which ParseEventKind
                     // has just filled in.
                     if (!ParseEventKind(v, &o.events)) return Expected("events", v, kinds.c_str());
                     const std::string missing = EventKindMissing(o.events);
                     if (!missing.empty()) return "--events=" + v + ": " + missing + " (this usbscan has " + kinds + ")";
                     return std::string();
                 }});
    AddMqttOptions(t);
    AddHistoryOptions(t);
    t.push_back({"help", 'h', nullptr, false, "show this help and exit",
                 [](Options& o, const std::string&, bool) {
                     // Only sets a mark. Parsing goes on, so a wrong argument after --help is
                     // still reported as an error.
                     o.help = true;
                     return std::string();
                 }});
    t.push_back({"version", 'V', nullptr, false, "show the version and exit",
                 [](Options& o, const std::string&, bool) {
                     o.version = true;
                     return std::string();
                 }});
    return t;
}

// Matches the whole name only; a shortened one such as "--verb" is not found. The pointer is into
// the static table and stays valid until the program ends. nullptr means there is no such option.
const OptionSpec* FindLong(const std::string& name) {
    for (const OptionSpec& option : OptionTable()) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

const OptionSpec* FindShort(char c) {
    for (const OptionSpec& option : OptionTable()) {
        // Rows without a short letter hold 0, so the first test keeps a zero character from
        // matching the first of them.
        if (option.shortName != 0 && option.shortName == c) return &option;
    }
    return nullptr;
}

// Rules between options, checked once every option is read.
std::string CheckCombination(const Options& o) {
    // Given returns a bool, so the sum counts options and not repeats: "--json --json" gives 1 and
    // passes, "--json --burn-only" gives 2. Most rules here ask Given and not the stored value,
    // because a value cannot tell a default from the same thing typed by the user. The first
    // broken rule is the one reported.
    if (o.Given("json") + o.Given("burn-only") > 1) return "--json and --burn-only cannot be combined";
    // A recording is of one scan.
    if (o.Given("record") && o.Given("wait")) return "--record and --wait cannot be combined";
    // Only the file name "-" clashes; --record with a real file goes together with either format.
    if (o.recordFile == "-" && (o.Given("json") || o.Given("burn-only")))
        return "--record - writes standard output, which --json and --burn-only need";
    if (o.Given("watch")) {
        for (const char* name : {"wait", "record", "require"}) {
            if (o.Given(name)) return std::string("--watch and --") + name + " cannot be combined";
        }
    }
    if (o.Given("serve")) {
        // --watch --serve is --serve: the watch behind the page.
        for (const char* name : {"wait", "record", "require", "json", "burn-only", "quiet"}) {
            if (o.Given(name)) return std::string("--serve and --") + name + " cannot be combined";
        }
    }
    // --top and --slots need no place in this list: --top is refused further down because it needs
    // --watch, which is in the list, and --slots is made for --learn.
    if (o.Given("learn")) {
        for (const char* name : {"watch", "wait", "serve", "record", "require", "json", "burn-only", "quiet",
                                 "history", "mqtt"}) {
            if (o.Given(name)) return std::string("--learn and --") + name + " cannot be combined";
        }
    }
    // These rules come after the exclusions above, so "--serve --quiet" is told that the two
    // cannot be combined, not that --quiet needs --watch.
    if (o.Given("slots") && !o.Given("learn")) return "--slots needs --learn";
    if (o.Given("serve-name") && !o.Given("serve")) return "--serve-name needs --serve";
    if (o.Given("quiet") && !o.Given("watch")) return "--quiet needs --watch";
    if (o.Given("top")) {
        if (!o.Given("watch") || o.Given("serve")) return "--top needs --watch (and no --serve)";
        for (const char* name : {"json", "burn-only", "quiet"}) {
            if (o.Given(name)) return std::string("--top and --") + name + " cannot be combined";
        }
    }
    // Timing options mean something only to a run that goes on after one scan. --serve and --learn
    // count as such runs too.
    for (const char* name : {"timeout", "interval", "settle", "events"}) {
        if (o.Given(name) && !o.Given("wait") && !o.Given("watch") && !o.Given("serve") && !o.Given("learn"))
            return std::string("--") + name + " needs --wait or --watch";
    }
    // A described machine has no device events; only its file can change.
    if (o.Given("events") && !o.topologyFile.empty() && o.events != EventKind::Poll && o.events != EventKind::Auto)
        return "--topology takes only --events=poll (compare the file at every interval) or auto";
    // The history rules are looked at only when the MQTT rules found nothing, so one message comes
    // back at most.
    std::string mqtt = CheckMqttOptions(o);
    return mqtt.empty() ? CheckHistoryOptions(o) : mqtt;
}

}  // namespace

// Asks by long name without dashes, also for options typed by their letter: "-q" is recorded as
// "quiet". A misspelt name in a caller is not noticed, it is just never found.
bool Options::Given(const std::string& name) const {
    return std::find(given.begin(), given.end(), name) != given.end();
}

// The table is built at the first call and never changed afterwards, so pointers to its rows can
// be kept. BuildTable must not call this function or the Find functions, which would enter the
// initialisation of the static again.
const std::vector<OptionSpec>& OptionTable() {
    static const std::vector<OptionSpec> table = BuildTable();
    return table;
}

// Returns an empty string when the whole line is accepted, else the message for the first thing
// wrong. On an error *options keeps whatever was applied before it, so the caller should not go on
// with it.
std::string ParseArguments(const std::vector<std::string>& args, Options* options) {
    Options& o = *options;
    bool optionsEnded = false;
    std::size_t first = 0;
    // "usbscan history [REPORT] [OPTION]...": what the history file tells.
    if (!args.empty() && args[0] == "history") {
        o.historyReport = true;
        first = 1;
        // The report's name is optional. "history ports" starts the loop at the third argument;
        // "history --json" starts it at the second and leaves o.report as it was. The word history
        // counts only in first place; later it is an unexpected argument like any other.
        if (args.size() > 1 && !args[1].empty() && args[1][0] != '-') {
            if (args[1] != "ports" && args[1] != "hours" && args[1] != "events")
                return "history: '" + args[1] + "' is not a report (ports, hours or events)";
            o.report = args[1];
            first = 2;
        }
    }
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "--" ends the options, but there are no plain arguments to follow it, so anything after
        // it is refused, even a valid option. A "--" in last place does no harm.
        if (optionsEnded) return "unexpected argument '" + arg + "' (usbscan takes options only)";
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionSpec* option = nullptr;
        std::string value;
        bool hasValue = false;
        std::string shown;  // the option as the user wrote it, for messages
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            // Splits at the first '=', so a value may hold more of them. For "--wait=4", eq is 6,
            // the name is the 4 characters from position 2, and the value is "4".
            std::size_t eq = arg.find('=');
            std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            shown = "--" + name;
            option = FindLong(name);
            if (!option) return "unknown option '" + shown + "'";
            if (eq != std::string::npos) {
                if (!option->valueName) return shown + " takes no value";
                value = arg.substr(eq + 1);
                hasValue = true;
            }
        } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' &&
                   arg.find_first_not_of(arg[1], 1) == std::string::npos && FindShort(arg[1]) &&
                   !FindShort(arg[1])->valueName) {
            // "-vv": the same flag again and again.
            for (std::size_t n = 1; n < arg.size(); ++n) {
                // Runs once per letter after the dash: "-vvv" applies the flag three times and
                // records it three times. Different letters cannot be joined: "-vq" fails the test
                // above and ends as an unknown option.
                o.given.push_back(FindShort(arg[1])->name);
                std::string error = FindShort(arg[1])->apply(o, std::string(), false);
                if (!error.empty()) return error;
            }
            continue;
        } else if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
            shown = arg;
            option = FindShort(arg[1]);
            if (!option) return "unknown option '" + shown + "'";
        } else if (arg == "-") {
            return "unexpected argument '" + arg + "'";
        } else if (!arg.empty() && arg[0] == '-') {
            return "unknown option '" + arg + "'";
        } else {
            // Catches "--color always": an optional value is never taken from the next argument,
            // so the word arrives here alone, and the message shows the form that works,
            // --color=always. With "--color=auto always" the previous argument is no option name
            // as a whole, so the general message is given.
            const OptionSpec* previous = i > 0 && args[i - 1].compare(0, 2, "--") == 0 ? FindLong(args[i - 1].substr(2)) : nullptr;
            if (previous && previous->valueOptional)
                return "unexpected argument '" + arg + "' (write " + args[i - 1] + "=" + arg + ")";
            return "unexpected argument '" + arg + "' (usbscan takes options only)";
        }
        // A required value may be the next argument, taken as it stands even when it begins with a
        // dash; this is how "--record -" works. Moving i on keeps the loop from reading the value
        // again as an option. A value after '=' counts as given even when empty, and apply judges
        // it.
        if (option->valueName && !hasValue && !option->valueOptional) {
            if (i + 1 >= args.size()) return shown + " needs a value (" + option->valueName + ")";
            value = args[++i];
            hasValue = true;
        }
        // Has to come before the name is recorded, or each option would find itself. Flags and
        // options with an optional value may be repeated.
        if (o.Given(option->name) && option->valueName && !option->valueOptional)
            return "--" + std::string(option->name) + " is given twice";
        o.given.push_back(option->name);
        std::string error = option->apply(o, value, hasValue);
        if (!error.empty()) return error;
    }
    // Reached only when every argument was accepted by itself, so the rules see the final values.
    return CheckCombination(o);
}

// Lays the options out in two columns, names in the first 24 characters and help in the 56 after
// them, for a width of 80. Options are read from the table, so a new row shows up by itself; the
// exit codes and examples are fixed text and need changing by hand.
std::string UsageText(const std::string& exampleCommand) {
    std::string text = std::string("Usage: usbscan [OPTION]...\n") +
                       (HistoryBuiltIn() ? "       usbscan history [ports|hours|events] [OPTION]...\n" : "") +
                       "Shows where every USB device in burning mode is plugged in: every host\n"
                       "controller, hub and port of this machine, or of a simulated one (--topology).\n"
                       "\n"
                       "Options:\n";
    for (const OptionSpec& option : OptionTable()) {
        if (!option.inHelp) continue;
        std::string left = "  ";
        if (option.shortName) {
            left += "-";
            left += option.shortName;
            left += ", ";
        } else {
            // Four spaces stand in for "-v, " so that the long names line up.
            left += "    ";
        }
        left += "--";
        left += option.name;
        if (option.valueName) {
            // An optional value is shown as "--color[=WHEN]", a required one as "--hub KEY", the
            // way each has to be typed.
            left += option.valueOptional ? "[=" : " ";
            left += option.valueName;
            if (option.valueOptional) left += "]";
        }
        // A name too long for its column has its help on the lines below.
        if (left.size() < 24) {
            // Below 24, at least one space is left before the help. "  -v, --verbose" is 15 long
            // and gets 9 spaces; "      --station-file FILE" is 25 and takes a line of its own.
            left.resize(24, ' ');
        } else {
            text += left + "\n";
            left = std::string(24, ' ');
        }
        // Wrap the help at 80 columns under its own column.
        std::string help = option.help;
        std::string line = left;
        std::size_t pos = 0;
        while (pos < help.size()) {
            std::size_t room = 80 - 24;
            // Takes the rest if it fits in 56 characters, else breaks at the last space. The
            // search starts at pos + room itself, so a line of exactly 56 characters followed by a
            // space is kept whole.
            std::size_t end = help.size() - pos <= room ? help.size() : help.rfind(' ', pos + room);
            // With no space to break at, the word is cut at 56 characters. This also ensures that
            // pos moves forward in each round, without which the loop would not end.
            if (end == std::string::npos || end <= pos) end = std::min(help.size(), pos + room);
            line += help.substr(pos, end - pos);
            text += line + "\n";
            line = std::string(24, ' ');
            pos = end;
            while (pos < help.size() && help[pos] == ' ') ++pos;
        }
    }
    text +=
        "\n"
        "Exit status:\n"
        "  0  the scan ran (and found what --burn-only, --require or --wait asked for)\n"
        "  1  --burn-only found no burning-mode device, or --require found too few\n"
        "  2  the command line is wrong\n"
        "  3  the --topology file cannot be read or is not a valid topology\n"
        "  4  --wait timed out (or was interrupted) before enough burning-mode devices\n"
        "     were present\n"
        "  5  the scan or the output failed (out of memory, a write error)\n"
        "  6  hubs could not be read (on Windows: not run as administrator), and fewer\n"
        "     burning-mode devices were found than asked for\n"
        "\n"
        "Examples:\n"
        "  usbscan                          the tree of this machine\n"
        "  usbscan --burn-only              one line per burning-mode device\n"
        "  usbscan --json > scan.json       the whole scan for a script\n"
        "  usbscan --wait 4 --timeout 120   wait until 4 burning-mode devices are in\n"
        "  usbscan --watch                  a line per board that arrives or leaves\n"
        "  usbscan --burning                only the burning-mode boards and their hubs\n"
        "  usbscan --hub 1-2 -v             one hub, with its ports' location texts\n"
        "  usbscan --hub re361747b-3        a Windows hub by its short key (the long one\n"
        "                                   quoted: --hub \"ROOT_HUB30#4&2a6d1c3b&0&0-3\")\n"
        "  usbscan --vid 0403:6001          only the devices with these IDs\n";
#if defined(VORN_HAVE_SERVE)
    text += "  usbscan --serve 8080             the live dashboard at http://127.0.0.1:8080/\n";
#endif
    // The described station where it is at hand (the source tree, or the
    // examples installed beside the program), else the file's name only.
    std::string example = "  " + (exampleCommand.empty() ? std::string("usbscan --topology FILE") : exampleCommand);
    // Lines the description up with those of the examples above, which start at column 35. "
    // usbscan --topology FILE" is 25 long and gets 10 spaces; a command of 35 or more has its
    // description on the next line.
    example += example.size() < 35 ? std::string(35 - example.size(), ' ') : "\n" + std::string(35, ' ');
    text += example + "a described station (docs/topology.md)\n";
    return text;
}

// Carries over the four options that narrow the tree: --burning, --hub and the two halves of
// --vid. Nothing is checked again here, as the apply functions have already refused malformed
// values.
Filter FilterOf(const Options& options) {
    Filter filter;
    filter.burning = options.burning;
    filter.hubKey = options.hubKey;
    filter.vendorId = options.vendorId;
    filter.productId = options.productId;
    return filter;
}

}  // namespace usbscan
