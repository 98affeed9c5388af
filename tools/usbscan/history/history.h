// The station's history: every change a watch sees, kept in an SQLite
// file (WAL, one file per station) as it happens, and read back by
// `usbscan history` (history/history_report.h). docs/usbscan-history.md
// describes the file and the reports.
#ifndef VORN_USBSCAN_HISTORY_H
#define VORN_USBSCAN_HISTORY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "history/history_time.h"
#include "model/diff.h"
#include "model/snapshot.h"

namespace usbscan {

// The version of the file's tables this program writes (PRAGMA
// user_version). An earlier file is brought up to it when opened for
// writing; a later one is read, never written.
constexpr int kHistorySchemaVersion = 1;

struct HistoryOptions {
    std::string path;
    long keepDays = 90;           // rows older than this go
    long keepRows = 1000000;      // and beyond this many, the oldest go
    std::size_t queueRows = 10000;  // changes waiting to be written, at most
    std::string station;          // the station file's name, kept with each watch
    int busyMs = 2000;            // how long a write waits for another process's lock
};

// One change as the file keeps it.
struct HistoryRow {
    int64_t id = 0;
    int64_t ms = 0;               // milliseconds since 1970, UTC
    std::string time;             // the same as the watch's lines write it
    std::string change;           // "burn-arrived", ...; "present" for what the first scan found
    std::string portKey;
    std::string label;
    std::string serial;
    int32_t vendorId = -1, productId = -1;
    std::string before, after;    // StateName of the port before and after; empty: nothing there
    std::string cause;            // why the port is in error, when it is
    int64_t session = 0;
};

// The rows a watch writes, for one scan and its changes (what the first
// scan holds, then every change): pure, for the writer and its tests.
std::vector<HistoryRow> RowsOfScan(const StationScan& scan, const std::string& time);
std::vector<HistoryRow> RowsOfChanges(const std::vector<PortChange>& changes, const std::string& time);

// Writes the rows of a watch on a thread of its own, so that a slow, full
// or locked file never holds the watch up. Whatever goes wrong with the
// file (it cannot be opened, the disk is full, it is read-only, locked by
// another process, or not a database) is told once through note, and the
// watch goes on showing the station; the rows it could not write are
// counted and told when it ends.
class HistoryWriter {
public:
    HistoryWriter(const HistoryOptions& options, std::function<void(const std::string&)> note);
    ~HistoryWriter();  // writes what is queued, then closes the file
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    void Started(const StationScan& scan, const std::string& time);
    void Changed(const std::vector<PortChange>& changes, const std::string& time);
    // Blocks until every row handed over so far is written or given up;
    // for tests.
    void Flush();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

// Hands every change of the file from sinceMs on to each, oldest first;
// false when the file cannot be read (there is none yet, say).
bool ReadRecentChanges(const std::string& path, int64_t sinceMs, const std::function<void(const HistoryRow&)>& each);

// The default file: $XDG_STATE_HOME/vornusbscan/history.sqlite (or
// ~/.local/state/...); on Windows %LOCALAPPDATA%\VornUsbScanX3\history.sqlite.
// Empty when none of the variables is set.
std::string DefaultHistoryPath(const std::function<bool(const char*, std::string*)>& environment);

}  // namespace usbscan

#endif  // VORN_USBSCAN_HISTORY_H
