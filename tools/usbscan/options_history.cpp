// The command line's history rows: --history and its bounds for a watch,
// and `usbscan history REPORT` with its filters (history/history.h,
// docs/usbscan-history.md).
#include <chrono>
#include <string>
#include <vector>

#include "history/history_time.h"
#include "options.h"

namespace usbscan {

// Fixed when the program is built, so the answer is the same for the whole run. The history rows
// go into the table either way; this decides whether --help lists them and whether --history is
// accepted.
bool HistoryBuiltIn() {
#if defined(VORN_HAVE_HISTORY)
    return true;
#else
    return false;
#endif
}

namespace {

// A whole number from 1 to most, nothing else.
bool Whole(const std::string& text, long most, long* value) {
    // At most nine digits keeps the number below 1000000000, which fits even a 32-bit long, so
    // std::stol cannot throw here. Digits only also rules out signs, blanks and suffixes.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const long v = std::stol(text);
    // Nothing is written on failure, so an option's field keeps the default it had.
    if (v < 1 || v > most) return false;
    *value = v;
    return true;
}

// A time for --since and --until: UTC as the watch's lines write it
// ("2027-01-02T10:02:03.456Z", seconds, milliseconds and the Z optional,
// or a date alone), or a while ago: "90s", "30m", "2h", "7d".
std::string SetTime(const char* option, const std::string& text, int64_t* ms) {
    const char last = text.empty() ? '\0' : text.back();
    // Milliseconds in the unit named by the last letter, or 0 when there is none. A date ends in a
    // digit or Z, so it gets 0 and goes on to ParseUtcTime.
    const long unit = last == 's' ? 1000L : last == 'm' ? 60000L : last == 'h' ? 3600000L : last == 'd' ? 86400000L : 0;
    long count = 0;
    // The letter is cut off before the digits are checked: "2h" leaves "2". A lone "h" or "0h"
    // fails here and is then tried as a date.
    if (unit != 0 && Whole(text.substr(0, text.size() - 1), 999999999L, &count)) {
        using namespace std::chrono;
        // The count is widened to 64 bits before it is multiplied, as days in milliseconds soon
        // outgrow a 32-bit long. "2h" gives now - 2 * 3600000, that is 7200000 ms ago.
        const int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
        *ms = now - static_cast<int64_t>(count) * unit;
        return std::string();
    }
    if (ParseUtcTime(text, ms)) return std::string();
    return std::string("--") + option + ": '" + text +
           "' is not a time (2027-01-02T10:02, UTC; or a while ago: 90s, 30m, 2h, 7d)";
}

}  // namespace

void AddHistoryOptions(std::vector<OptionSpec>& t) {
    // Where this function's rows begin, so the loop at the end leaves rows added earlier alone.
    const std::size_t first = t.size();
    t.push_back({"history", 0, "FILE", true,
                 "with --watch or --serve: keep every change in the SQLite file FILE (default: "
                 "$XDG_STATE_HOME/vornusbscan/history.sqlite); with 'usbscan history': the file to read "
                 "(docs/usbscan-history.md)",
                 [](Options& o, const std::string& v, bool hasValue) {
                     if (!HistoryBuiltIn())
                         return std::string("--history: this usbscan was built without the history (SQLite)");
                     // An empty value is an error only when one was given: --history alone also
                     // arrives with an empty v, and then the empty historyFile stands for the
                     // default place.
                     if (hasValue && v.empty()) return std::string("--history: the file name is empty");
                     o.history = true;
                     o.historyFile = v;
                     return std::string();
                 }});
    t.push_back({"history-days", 0, "DAYS", false,
                 "with --history: keep the changes of the last DAYS days (default 90)",
                 [](Options& o, const std::string& v, bool) {
                     // 36500 days is about a hundred years.
                     if (!Whole(v, 36500, &o.historyDays))
                         return "--history-days: '" + v + "' is not a whole number from 1 to 36500";
                     return std::string();
                 }});
    t.push_back({"history-rows", 0, "N", false,
                 "with --history: keep at most N changes, the newest (default 1000000)",
                 [](Options& o, const std::string& v, bool) {
                     // The limit itself has nine digits, the longest text Whole takes; a larger
                     // limit would need that length check changed too.
                     if (!Whole(v, 100000000, &o.historyRows))
                         return "--history-rows: '" + v + "' is not a whole number from 1 to 100000000";
                     return std::string();
                 }});
    t.push_back({"since", 0, "TIME", false, "with 'usbscan history': from TIME on (UTC, or 2h for two hours ago)",
                 [](Options& o, const std::string& v, bool) { return SetTime("since", v, &o.sinceMs); }});
    t.push_back({"until", 0, "TIME", false, "with 'usbscan history': up to TIME",
                 [](Options& o, const std::string& v, bool) { return SetTime("until", v, &o.untilMs); }});
    t.push_back({"port", 0, "KEY", false, "with 'usbscan history': only the port with this key or slot label",
                 [](Options& o, const std::string& v, bool) {
                     // Empty is also the field's starting value, so an empty key could not be told
                     // from no --port at all.
                     if (v.empty()) return std::string("--port: the port is empty");
                     o.reportPort = v;
                     return std::string();
                 }});
    t.push_back({"serial", 0, "SERIAL", false, "with 'usbscan history': only the board with this serial number",
                 [](Options& o, const std::string& v, bool) {
                     if (v.empty()) return std::string("--serial: the serial number is empty");
                     o.reportSerial = v;
                     return std::string();
                 }});
    t.push_back({"csv", 0, nullptr, false, "with 'usbscan history': comma-separated values instead of the table",
                 [](Options& o, const std::string&, bool) {
                     o.reportCsv = true;
                     return std::string();
                 }});
    // A build without SQLite leaves them out of --help.
    for (std::size_t i = first; i < t.size(); ++i) t[i].inHelp = HistoryBuiltIn();
}

// Returns the first broken rule, or empty. It reads both the given names and the parsed values, so
// it has to run after the options have been applied.
std::string CheckHistoryOptions(const Options& o) {
    if (o.historyReport) {
        // Walking the whole table means a new option is refused for the report until its name is
        // added to the list below.
        for (const OptionSpec& option : OptionTable()) {
            const std::string name = option.name;
            if (!o.Given(name)) continue;
            if (name != "history" && name != "json" && name != "csv" && name != "since" && name != "until" &&
                name != "port" && name != "serial" && name != "help") {
                return "usbscan history takes --history, --since, --until, --port, --serial, --csv and --json, not --" +
                       name;
            }
        }
        if (o.Given("json") && o.Given("csv")) return "--json and --csv cannot be combined";
        // -1 marks a time that was not given, so the order is checked only when both are there.
        // Equal times pass.
        if (o.sinceMs >= 0 && o.untilMs >= 0 && o.untilMs < o.sinceMs) return "--until is before --since";
        return std::string();
    }
    for (const char* name : {"since", "until", "port", "serial", "csv"}) {
        if (o.Given(name)) return std::string("--") + name + " is for 'usbscan history'";
    }
    // Only a watch or the dashboard sees changes to keep. The bounds checked next need --history,
    // so once they pass, one of these two modes is known to be on.
    if (o.Given("history") && !o.Given("watch") && !o.Given("serve"))
        return "--history needs --watch or --serve (or: usbscan history)";
    for (const char* name : {"history-days", "history-rows"}) {
        if (o.Given(name) && !o.Given("history")) return std::string("--") + name + " needs --history";
    }
    return std::string();
}

}  // namespace usbscan
