// `usbscan history`: what the history file tells, as a table for people,
// CSV or JSON for scripts. Reads the file while a watch writes it.
#ifndef VORN_USBSCAN_HISTORY_REPORT_H
#define VORN_USBSCAN_HISTORY_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

namespace usbscan {

enum class ReportFormat { Table, Csv, Json };

struct HistoryQuery {
    std::string path;
    std::string report = "ports";  // ports: per port; hours: per hour; events: every change
    int64_t sinceMs = -1;          // -1: from the first change
    int64_t untilMs = -1;          // -1: up to now
    std::string port;              // a port key or a slot label; empty: every port
    std::string serial;            // empty: every board
    ReportFormat format = ReportFormat::Table;
    int64_t nowMs = 0;             // where a running watch's time ends
};

// One cell: its text, and for JSON whether it is a number.
struct ReportCell {
    std::string text;
    std::string machine;  // for CSV and JSON where it differs from text ("4503" for "1h 15m 03s")
    bool number = false;
    bool null = false;
};

struct ReportTable {
    std::vector<std::string> columns;  // JSON names
    std::vector<std::string> headings; // for people
    std::vector<std::vector<ReportCell>> rows;
};

// Reads the file and builds the report; false with *error ("FILE: why").
bool BuildHistoryReport(const HistoryQuery& query, ReportTable* table, std::string* error);

// The table for people (columns lined up, texts with their control
// characters escaped), as CSV (RFC 4180; a cell that a spreadsheet would
// take for a formula gets a ' in front) or as a JSON array of objects.
std::string RenderReport(const ReportTable& table, ReportFormat format);

// What the dashboard shows of the history (/api/history): the last `hours`
// hours' figures per port (boards, time in burning mode, faults, its last
// few changes) and the boards per hour; false with *error.
bool HistoryDashboard(const std::string& path, int64_t nowMs, int hours, std::string* json, std::string* error);

// "1h 02m 03s", "4m 05s", "6s".
std::string DurationText(int64_t ms);

}  // namespace usbscan

#endif  // VORN_USBSCAN_HISTORY_REPORT_H
