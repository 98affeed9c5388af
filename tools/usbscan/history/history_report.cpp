/*
 * Turns the rows of the SQLite history into tables and text. BuildHistoryReport and
 * HistoryDashboard each open the file for reading, load rows and watch ends inside one
 * transaction, and hand both to a Reporter, which works in memory from then on. The Reporter
 * relies on the rows being in time order, as LoadRows returns them. BuildHistoryReport gives back
 * one table, which RenderReport turns into aligned text, CSV or JSON; HistoryDashboard writes its
 * JSON itself from the port and hour tables. ReadRecentChanges skips the tables and passes plain
 * rows to a callback.
 */
#include "history/history_report.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "history/history.h"
#include "history/history_store.h"
#include "model/failing.h"

namespace usbscan {
namespace {

// A board came to the port (or was there when the watch began), or left
// it; a board that turns into an error at its port has not left.
bool Arrived(const HistoryRow& row) {
    // A "present" row counts whatever the board was doing, but a row of either kind whose new
    // state is not a board state does not.
    return (row.change == "present" || EndsWith(row.change, "-arrived")) && IsBoardState(row.after);
}
bool Left(const HistoryRow& row) { return EndsWith(row.change, "-left") && IsBoardState(row.before); }
bool Faulted(const HistoryRow& row) {
    // A "present" row opens a watch and has no change to judge, so a fault found then counts by
    // its state alone; other rows need the step from before to after to be a new fault.
    return row.change == "present" ? IsFaultState(row.after) : IsNewFault(row.before, row.after);
}

// When each watch's time ends: when it ended; else, for the newest, now
// (it may still be running); else its last change (it was killed).
std::map<int64_t, int64_t> SessionEnds(const HistoryDb& db, int64_t now) {
    std::map<int64_t, int64_t> ends;
    // Columns: 0 the watch's id, 1 its recorded end, 2 the time of its last change, 3 whether it
    // has the highest id.
    HistoryStatement q(db,
                       "SELECT s.id, s.ended, (SELECT max(t) FROM changes WHERE session = s.id), "
                       "s.id = (SELECT max(id) FROM sessions) FROM sessions s");
    while (q.Step() == SQLITE_ROW) {
        // max(t) is null for a watch without changes, and 0 then stands for its end. The two lines
        // below override this value, the recorded end first, so a newest watch that has ended does
        // not run on to now.
        int64_t end = q.IsNull(2) ? 0 : q.Int(2);
        if (!q.IsNull(1)) end = q.Int(1);
        else if (q.Int(3) != 0) end = now;
        ends[q.Int(0)] = end;
    }
    return ends;
}

// The rows up to the query's end, from fromMs on (-1: from the first).
bool LoadRows(const HistoryDb& db, const HistoryQuery& query, int64_t fromMs, std::vector<HistoryRow>* rows,
              std::string* error) {
    // Both limits are inclusive, and a negative ?1 switches the upper one off. Ordering by id
    // after t keeps changes of the same millisecond in a fixed order, which BurningMs and the
    // "last row wins" steps depend on.
    HistoryStatement q(db,
                       "SELECT id, t, time, change, port_key, label, serial, vendor_id, product_id, before, after, "
                       "cause, session FROM changes WHERE (?1 < 0 OR t <= ?1) AND t >= ?2 ORDER BY t, id");
    if (!q.ok()) {
        *error = query.path + ": " + db.Error();
        return false;
    }
    q.Bind(1, query.untilMs);
    q.Bind(2, fromMs);
    int step;
    while ((step = q.Step()) == SQLITE_ROW) {
        // The column numbers follow the SELECT list above, so a column added in its middle shifts
        // those after it.
        HistoryRow row;
        row.id = q.Int(0);
        row.ms = q.Int(1);
        row.time = q.Text(2);
        row.change = q.Text(3);
        row.portKey = q.Text(4);
        row.label = q.Text(5);
        row.serial = q.Text(6);
        // -1 stands for a null id, as 0 is a value an id can have; Events shows ids only when both
        // are 0 or more.
        row.vendorId = q.IsNull(7) ? -1 : static_cast<int32_t>(q.Int(7));
        row.productId = q.IsNull(8) ? -1 : static_cast<int32_t>(q.Int(8));
        row.before = q.Text(9);
        row.after = q.Text(10);
        row.cause = q.Text(11);
        row.session = q.Int(12);
        rows->push_back(std::move(row));
    }
    // The loop ends on anything but a row, so an error halfway looks like the end until it is told
    // apart here. *rows may then hold a part of the result, and callers must drop it.
    if (step != SQLITE_DONE) {
        *error = query.path + ": " + db.Error();
        return false;
    }
    return true;
}

constexpr std::size_t kDashboardChanges = 5;  // a port's last changes on its tile

ReportCell Text(const std::string& text) { return ReportCell{text, std::string(), false, false}; }
// The number flag makes RenderReport write a JSON number and spares the cell the formula check in
// CsvField.
ReportCell Number(int64_t n) { return ReportCell{std::to_string(n), std::string(), true, false}; }

// Computes the tables from rows already loaded. The methods keep pointers into m_rows while they
// run, so m_rows must not change after construction.
class Reporter {
public:
    Reporter(const HistoryQuery& query, std::vector<HistoryRow> rows, std::map<int64_t, int64_t> ends)
        : m_query(query), m_rows(std::move(rows)), m_ends(std::move(ends)) {
        // --port names a key or a slot label: every key it was the label of.
        if (!m_query.port.empty()) {
            // The name goes in even when no row matches it: an empty m_ports means every port, so
            // an unknown name would otherwise report them all.
            m_ports.insert(m_query.port);
            for (const HistoryRow& row : m_rows) {
                // Once a key is in, its rows count under whatever label they carry, so a port that
                // was relabelled keeps its whole history.
                if (row.label == m_query.port) m_ports.insert(row.portKey);
            }
        }
    }

    ReportTable Ports() const {
        struct PortFigures {
            std::string label;
            int64_t boards = 0, burningMs = 0, faults = 0;
            std::string last;
        };
        std::map<std::string, PortFigures> figures;
        std::map<std::string, std::vector<const HistoryRow*>> byPort;
        for (const HistoryRow& row : m_rows) {
            // Rows of every serial stay in the group, because BurningMs needs the port's next
            // change whichever board it concerns. The serial is tested in the loop below instead.
            if (PortWanted(row)) byPort[row.portKey].push_back(&row);
        }
        for (const auto& entry : byPort) {
            const std::vector<const HistoryRow*>& rows = entry.second;
            PortFigures f;
            bool any = false;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const HistoryRow& row = *rows[i];
                if (!SerialWanted(row)) continue;
                // Counted before the range test, since a board may start burning before the range
                // and go on into it. With since at 10:30, a start at 10:00 and the next change at
                // 10:45, the port gets 15 minutes.
                if (row.after == "burning") f.burningMs += BurningMs(rows, i);
                if (!InRange(row.ms)) continue;
                any = true;
                // Rows run from old to new, so the latest label that is not empty remains.
                if (!row.label.empty()) f.label = row.label;
                f.boards += Arrived(row);
                f.faults += Faulted(row);
                f.last = row.time;
            }
            // A port with nothing but burning time carried in from before the range is listed too,
            // with an empty label and last change.
            if (any || f.burningMs > 0) figures[entry.first] = f;
        }
        ReportTable table;
        // HistoryDashboard reads these cells by position (0 key, 1 label, 2 boards, 3 burning, 4
        // faults), so a change of order must be made there as well.
        table.columns = {"port", "label", "boards", "burningSeconds", "faults", "lastChange"};
        table.headings = {"PORT", "LABEL", "BOARDS", "BURNING", "FAULTS", "LAST CHANGE"};
        for (const auto& entry : figures) {
            const PortFigures& f = entry.second;
            // One cell with two forms: 75500 ms shows as "1m 15s" to people and as 75 in CSV and
            // JSON.
            ReportCell burning = Number(f.burningMs / 1000);
            burning.text = DurationText(f.burningMs);
            burning.machine = std::to_string(f.burningMs / 1000);
            table.rows.push_back({Text(entry.first), Text(f.label), Number(f.boards), burning, Number(f.faults),
                                  Text(f.last)});
        }
        return table;
    }

    ReportTable Hours() const {
        struct HourFigures {
            int64_t arrived = 0, left = 0, faults = 0;
        };
        std::map<int64_t, HourFigures> hours;
        for (const HistoryRow& row : m_rows) {
            // "present" rows are left out because they tell when a watch began, not when a board
            // came; a restarted watch would otherwise add a burst of arrivals to its hour.
            if (!PortWanted(row) || !SerialWanted(row) || !InRange(row.ms) || row.change == "present") continue;
            const bool arrived = Arrived(row), left = Left(row), faulted = Faulted(row);
            if (!arrived && !left && !faulted) continue;
            // Rounds down to the full hour: 7500000 leaves 300000 and gives 7200000. Adding an
            // hour and taking the remainder again keeps it rounding down before 1970 too: -1 gives
            // -3600000.
            HourFigures& h = hours[row.ms - ((row.ms % 3600000) + 3600000) % 3600000];
            h.arrived += arrived;
            h.left += left;
            h.faults += faulted;
        }
        ReportTable table;
        table.columns = {"hour", "arrived", "left", "faults"};
        table.headings = {"HOUR (UTC)", "ARRIVED", "LEFT", "FAULTS"};
        for (const auto& entry : hours) {
            const std::string time = UtcTimeText(entry.first);
            // The first 16 characters reach to the minutes, so 7200000 becomes
            // "1970-01-01T02:00Z".
            table.rows.push_back({Text(time.substr(0, 16) + "Z"), Number(entry.second.arrived),
                                  Number(entry.second.left), Number(entry.second.faults)});
        }
        return table;
    }

    ReportTable Events() const {
        ReportTable table;
        table.columns = {"time", "change", "port", "label", "serial", "ids", "before", "after", "cause"};
        table.headings = {"TIME (UTC)", "CHANGE", "PORT", "LABEL", "SERIAL", "IDS", "BEFORE", "AFTER", "CAUSE"};
        std::vector<const HistoryRow*> shown;
        // For one port from a time on: first what it held then.
        if (!m_ports.empty() && m_query.sinceMs >= 0) {
            std::map<std::string, const HistoryRow*> held;
            for (const HistoryRow& row : m_rows) {
                // Later rows overwrite earlier ones, which leaves each port's last row before the
                // range. This needs rows loaded from before sinceMs, as BuildHistoryReport does.
                if (row.ms < m_query.sinceMs && PortWanted(row)) held[row.portKey] = &row;
            }
            for (const auto& entry : held) {
                // The serial is tested after the last row is chosen. Testing it earlier could show
                // a board as held although a later change of the port had replaced it.
                if (SerialWanted(*entry.second)) shown.push_back(entry.second);
            }
        }
        // The held rows lie before sinceMs and fail InRange, so none is listed twice.
        for (const HistoryRow& row : m_rows) {
            if (PortWanted(row) && SerialWanted(row) && InRange(row.ms)) shown.push_back(&row);
        }
        for (const HistoryRow* row : shown) {
            const std::string ids = row->vendorId >= 0 && row->productId >= 0
                                        ? Hex4(row->vendorId) + ":" + Hex4(row->productId)
                                        : std::string();
            table.rows.push_back({Text(row->time), Text(row->change), Text(row->portKey), Text(row->label),
                                  Text(row->serial), Text(ids), Text(row->before.empty() ? "nothing" : row->before),
                                  Text(row->after.empty() ? "nothing" : row->after), Text(row->cause)});
        }
        return table;
    }

private:
    bool PortWanted(const HistoryRow& row) const { return m_ports.empty() || m_ports.count(row.portKey) != 0; }
    bool SerialWanted(const HistoryRow& row) const { return m_query.serial.empty() || row.serial == m_query.serial; }
    // Both ends belong to the range, as in LoadRows, and a negative limit is no limit.
    bool InRange(int64_t ms) const {
        return (m_query.sinceMs < 0 || ms >= m_query.sinceMs) && (m_query.untilMs < 0 || ms <= m_query.untilMs);
    }

    // A board in burning mode from rows[i] on, until the port's next change
    // in the same watch, or the watch's end; counted within the range.
    int64_t BurningMs(const std::vector<const HistoryRow*>& rows, std::size_t i) const {
        const HistoryRow& row = *rows[i];
        int64_t end;
        // A next row from another watch does not end the stretch: nobody was looking between the
        // two watches, so that gap is not counted as burning.
        if (i + 1 < rows.size() && rows[i + 1]->session == row.session) {
            end = rows[i + 1]->ms;
        } else {
            // A next change after untilMs was not loaded, so the watch's end stands in for it and
            // is cut back to untilMs below. A watch without an entry gives a stretch of zero.
            auto it = m_ends.find(row.session);
            end = it != m_ends.end() ? it->second : row.ms;
        }
        int64_t start = row.ms;
        if (m_query.sinceMs >= 0) start = std::max(start, m_query.sinceMs);
        // Without untilMs the cut is at nowMs, so the caller must set it. A stretch from 1000 to
        // 9000 with since 4000 and until 7000 counts 3000 ms.
        end = std::min(end, m_query.untilMs >= 0 ? m_query.untilMs : m_query.nowMs);
        return end > start ? end - start : 0;
    }

    // A reference, so the query must outlive the Reporter.
    const HistoryQuery& m_query;
    std::vector<HistoryRow> m_rows;
    std::map<int64_t, int64_t> m_ends;
    std::set<std::string> m_ports;
};

// A CSV field: quoted where it must be; a text a spreadsheet would run as
// a formula (= + - @, a tab or a return first) gets a ' in front, so that
// a device's serial number cannot become one.
std::string CsvField(const std::string& text, bool number) {
    std::string value = text;
    // Numbers are exempt, so a negative one stays a number.
    if (!number && !value.empty() &&
        (value[0] == '=' || value[0] == '+' || value[0] == '-' || value[0] == '@' || value[0] == '\t' ||
         value[0] == '\r')) {
        value = "'" + value;
    }
    // The ' goes in before the quoting and so lands inside the quotes: =a,b becomes "'=a,b". A
    // leading space also forces quotes, and a quote within the text is doubled.
    if (value.find_first_of(",\"\r\n") == std::string::npos && (value.empty() || value[0] != ' ')) return value;
    std::string quoted = "\"";
    for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

}  // namespace

// The callback runs after the whole reading has succeeded, so it gets no rows from one that
// failed. The error's text is dropped; a history without matching rows returns true and makes no
// calls.
bool ReadRecentChanges(const std::string& path, int64_t sinceMs, const std::function<void(const HistoryRow&)>& each) {
    HistoryDb db;
    std::string error;
    if (!db.OpenForReading(path, &error)) return false;
    HistoryQuery query;
    query.path = path;
    std::vector<HistoryRow> rows;
    if (!LoadRows(db, query, sinceMs, &rows, &error)) return false;
    for (const HistoryRow& row : rows) each(row);
    return true;
}

bool HistoryDashboard(const std::string& path, int64_t nowMs, int hours, std::string* json, std::string* error) {
    HistoryDb db;
    if (!db.OpenForReading(path, error)) return false;
    HistoryQuery query;
    query.path = path;
    // Widened before multiplying, as the product would overflow a 32-bit int from 597 hours on.
    query.sinceMs = nowMs - static_cast<int64_t>(hours) * 3600000;
    query.nowMs = nowMs;
    std::vector<HistoryRow> rows;
    if (!db.Exec("BEGIN")) {
        *error = path + ": " + db.Error();
        return false;
    }
    // The window's rows only: the page asks often, and a port's state
    // before the window is not its figures.
    const bool loaded = LoadRows(db, query, query.sinceMs, &rows, error);
    std::map<int64_t, int64_t> ends = loaded ? SessionEnds(db, nowMs) : std::map<int64_t, int64_t>();
    // Ends the read on failure as well; LoadRows has already stored its message in *error by then.
    db.Exec("COMMIT");
    if (!loaded) return false;
    using Json = nlohmann::ordered_json;
    Json doc = Json::object();
    doc["since"] = UtcTimeText(query.sinceMs);
    // Each port's last changes, newest first.
    std::map<std::string, std::vector<const HistoryRow*>> recent;
    // Walking backwards makes each list newest first, so the size limit drops the oldest changes.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        std::vector<const HistoryRow*>& last = recent[it->portKey];
        if (last.size() < kDashboardChanges) last.push_back(&*it);
    }
    // The rows are copied, not moved: the pointers in recent refer to this function's vector and
    // are used below.
    Reporter reporter(query, rows, std::move(ends));
    const ReportTable ports = reporter.Ports();
    Json byPort = Json::object();
    for (const std::vector<ReportCell>& row : ports.rows) {
        Json port = Json::object();
        port["label"] = row[1].text;
        port["boards"] = std::stoll(row[2].text);
        // The text of this cell is a duration such as "1m 15s", so the plain seconds come from
        // machine.
        port["burningSeconds"] = std::stoll(row[3].machine);
        port["faults"] = std::stoll(row[4].text);
        Json changes = Json::array();
        for (const HistoryRow* change : recent[row[0].text]) {
            changes.push_back(Json{{"time", change->time}, {"change", change->change}, {"serial", change->serial},
                                   {"after", change->after.empty() ? "nothing" : change->after},
                                   {"cause", change->cause}});
        }
        port["recent"] = std::move(changes);
        byPort[row[0].text] = std::move(port);
    }
    doc["ports"] = std::move(byPort);
    // Hours without an arrival, departure or fault have no row, so the array can have gaps.
    const ReportTable perHour = reporter.Hours();
    Json hoursJson = Json::array();
    for (const std::vector<ReportCell>& row : perHour.rows) {
        hoursJson.push_back(Json{{"hour", row[0].text}, {"arrived", std::stoll(row[1].text)},
                                 {"left", std::stoll(row[2].text)}, {"faults", std::stoll(row[3].text)}});
    }
    doc["hours"] = std::move(hoursJson);
    *json = doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    return true;
}

std::string DurationText(int64_t ms) {
    // Part seconds are cut off, not rounded: 7384999 ms is 7384 s and gives "2h 03m 04s".
    const int64_t s = ms / 1000;
    char text[48];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lldh %02lldm %02llds", static_cast<long long>(s / 3600),
                      static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    } else if (s >= 60) {
        std::snprintf(text, sizeof text, "%lldm %02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    } else {
        std::snprintf(text, sizeof text, "%llds", static_cast<long long>(s));
    }
    return text;
}

bool BuildHistoryReport(const HistoryQuery& query, ReportTable* table, std::string* error) {
    HistoryDb db;
    if (!db.OpenForReading(query.path, error)) return false;
    std::vector<HistoryRow> rows;
    // One snapshot of the file for the rows and the watches' ends: a
    // watch writing meanwhile changes neither half of it.
    if (!db.Exec("BEGIN")) {
        *error = query.path + ": " + db.Error();
        return false;
    }
    // From the first: what a port held before --since tells its state then.
    const bool loaded = LoadRows(db, query, -1, &rows, error);
    // Must run before the COMMIT, or the ends could come from a later state of the file than the
    // rows.
    std::map<int64_t, int64_t> ends = loaded ? SessionEnds(db, query.nowMs) : std::map<int64_t, int64_t>();
    db.Exec("COMMIT");
    if (!loaded) return false;
    Reporter reporter(query, std::move(rows), std::move(ends));
    // A name other than "hours" or "events" gives the table per port.
    if (query.report == "hours") *table = reporter.Hours();
    else if (query.report == "events") *table = reporter.Events();
    else *table = reporter.Ports();
    return true;
}

std::string RenderReport(const ReportTable& table, ReportFormat format) {
    std::string out;
    if (format == ReportFormat::Json) {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const std::vector<ReportCell>& row : table.rows) {
            nlohmann::ordered_json object = nlohmann::ordered_json::object();
            for (std::size_t c = 0; c < row.size() && c < table.columns.size(); ++c) {
                const ReportCell& cell = row[c];
                // machine wins where it is set. A cell marked as a number must hold a decimal
                // integer here, since stoll throws on other text.
                const std::string& value = cell.machine.empty() ? cell.text : cell.machine;
                if (cell.null) object[table.columns[c]] = nullptr;
                else if (cell.number) object[table.columns[c]] = std::stoll(value);
                else object[table.columns[c]] = value;
            }
            rows.push_back(std::move(object));
        }
        // With the replace handler, bytes that are not valid UTF-8 become replacement characters;
        // the default handler would throw on them.
        return rows.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    }
    if (format == ReportFormat::Csv) {
        for (std::size_t c = 0; c < table.columns.size(); ++c) out += (c ? "," : "") + table.columns[c];
        out += "\r\n";
        for (const std::vector<ReportCell>& row : table.rows) {
            for (std::size_t c = 0; c < row.size(); ++c) {
                const ReportCell& cell = row[c];
                out += (c ? "," : "") + CsvField(CleanUtf8(cell.machine.empty() ? cell.text : cell.machine), cell.number);
            }
            out += "\r\n";
        }
        return out;
    }
    // For people: every text as the tree shows texts, in columns two apart.
    std::vector<std::vector<std::string>> cells;
    std::vector<std::size_t> widths;
    for (const std::string& heading : table.headings) widths.push_back(Columns(heading));
    for (const std::vector<ReportCell>& row : table.rows) {
        std::vector<std::string> shown;
        for (std::size_t c = 0; c < row.size(); ++c) {
            // Escaped before it is measured, because escaping can change the width.
            shown.push_back(EscapeControls(CleanUtf8(row[c].text)));
            if (c < widths.size()) widths[c] = std::max(widths[c], Columns(shown.back()));
        }
        cells.push_back(std::move(shown));
    }
    // Pads by display columns, not bytes. widths[c] is the largest width in its column, so the
    // unsigned subtraction cannot go below zero, provided a row has no more cells than there are
    // headings. In a column 7 wide, "ab" gets 7 - 2 + 2 = 7 spaces.
    auto line = [&widths](const std::vector<std::string>& texts) {
        std::string text;
        for (std::size_t c = 0; c < texts.size(); ++c) {
            text += texts[c];
            if (c + 1 < texts.size()) text += std::string(widths[c] - Columns(texts[c]) + 2, ' ');
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text + "\n";
    };
    out += line(table.headings);
    for (const std::vector<std::string>& row : cells) out += line(row);
    // The note belongs to the table for people; an empty report is a lone header line in CSV and
    // an empty array in JSON.
    if (table.rows.empty()) out += "(no changes recorded in this range)\n";
    return out;
}

}  // namespace usbscan
