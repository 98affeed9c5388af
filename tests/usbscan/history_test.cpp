// The history file: what a watch writes and the reports read back, its
// bounds, and the faults it must survive (said once, the watch going on).
// Every file is in the build folder.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "history/history.h"
#include "history/history_report.h"
#include "model/failing.h"

namespace {

namespace fs = std::filesystem;
using usbscan::HistoryOptions;
using usbscan::HistoryWriter;
using usbscan::PortChange;

const std::string kWork = USBSCAN_HISTORY_WORK;

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Fresh(const std::string& name) {
    fs::create_directories(kWork);
    const std::string path = kWork + "/" + name;
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove_all(path + suffix);
    return path;
}

PortChange Change(const std::string& change, const std::string& key, const std::string& before,
                  const std::string& after, const std::string& serial = std::string(),
                  const std::string& label = std::string()) {
    PortChange c;
    c.change = change;
    c.node.portKey = key;
    c.node.serial = serial;
    c.node.label = label;
    c.node.vendorId = 0x5A17;
    c.node.productId = 0xC003;
    c.node.type = after.empty() ? USB_TYPE_BURN_DEVICE : after == "error" ? USB_TYPE_ERROR : USB_TYPE_BURN_DEVICE;
    if (after == "error") c.node.errorCause = "connection status 4 (over-current)";
    c.type = after.empty() ? -1 : c.node.type;
    c.previousState = before;
    c.state = after;
    return c;
}

// A file opened beside the writer, as another process would.
struct Sql {
    explicit Sql(const std::string& path) { sqlite3_open(path.c_str(), &db); }
    ~Sql() { sqlite3_close(db); }
    int64_t One(const char* query) {
        sqlite3_stmt* stmt = nullptr;
        int64_t value = -1;
        if (sqlite3_prepare_v2(db, query, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            value = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
        return value;
    }
    std::string Text(const char* query) {
        sqlite3_stmt* stmt = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(db, query, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
        return value;
    }
    bool Exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    sqlite3* db = nullptr;
};

// The notes a writer gives, collected.
struct Notes {
    std::function<void(const std::string&)> Sink() {
        return [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(text);
        };
    }
    std::size_t Count(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const std::string& line : lines) n += line.find(part) != std::string::npos;
        return n;
    }
    std::string All() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        return all;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

TEST(HistoryTime, ReadsWhatTheWatchWritesAndRefusesTheRest) {
    int64_t ms = 0;
    ASSERT_TRUE(usbscan::ParseUtcTime("2027-01-02T10:02:03.456Z", &ms));
    EXPECT_EQ(ms, 1798884123456LL);
    EXPECT_EQ(usbscan::UtcTimeText(ms), "2027-01-02T10:02:03.456Z");
    const struct {
        const char* text;
        const char* as;  // null: refused
    } cases[] = {
        {"2027-01-02", "2027-01-02T00:00:00.000Z"},
        {"2027-01-02 10:02", "2027-01-02T10:02:00.000Z"},
        {"2027-01-02T10:02:03", "2027-01-02T10:02:03.000Z"},
        {"2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59.999Z"},
        {"1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999Z"},
        {"2027-02-29", nullptr},
        {"2027-13-01", nullptr},
        {"2027-01-02T24:00", nullptr},
        {"2027-01-02T10:02:03.45Z", nullptr},
        {"2027-01-02T10:02Zx", nullptr},
        {"2027-1-2", nullptr},
        {"", nullptr},
        {"yesterday", nullptr},
    };
    for (const auto& c : cases) {
        int64_t at = 0;
        EXPECT_EQ(usbscan::ParseUtcTime(c.text, &at), c.as != nullptr) << c.text;
        if (c.as) {
            EXPECT_EQ(usbscan::UtcTimeText(at), c.as) << c.text;
        }
    }
}

// A watch's afternoon at two ports, and what the reports make of it.
TEST(HistoryFile, ReportsPerPortPerHourAndEveryChange) {
    const std::string path = Fresh("reports.sqlite");
    // Three hours ago, on the hour: two hours of changes, all in the past.
    const int64_t base = (NowMs() / 3600000 - 3) * 3600000;
    auto at = [base](int64_t seconds) { return usbscan::UtcTimeText(base + seconds * 1000); };
    {
        HistoryOptions options;
        options.path = path;
        Notes notes;
        HistoryWriter writer(options, notes.Sink());
        usbscan::StationScan scan;
        usbscan::RootHub root;
        root.node.type = USB_TYPE_ROOT_HUB;
        usbscan::StationNode board;
        board.type = USB_TYPE_BURN_DEVICE;
        board.portKey = "1-1";
        board.serial = "S0";
        root.node.children.push_back(board);
        usbscan::StationNode empty;
        empty.type = USB_TYPE_NO_DEVICE;
        empty.portKey = "1-2";
        root.node.children.push_back(empty);
        scan.roots.push_back(root);
        writer.Started(scan, at(0));
        writer.Changed({Change("burn-left", "1-1", "burning", "empty", "S0")}, at(10));
        writer.Changed({Change("burn-arrived", "1-2", "empty", "burning", "=1+2", "Slot 2")}, at(20));
        writer.Changed({Change("burn-changed", "1-2", "burning", "error", "=1+2", "Slot 2")}, at(80));
        writer.Changed({Change("burn-arrived", "1-1", "empty", "burning", "S2")}, at(3900));
        writer.Flush();
        EXPECT_EQ(notes.All(), "");
    }
    usbscan::HistoryQuery query;
    query.path = path;
    query.untilMs = base + 7200 * 1000;
    query.nowMs = NowMs();
    usbscan::ReportTable table;
    std::string error;
    ASSERT_TRUE(usbscan::BuildHistoryReport(query, &table, &error)) << error;
    // Port 1-1: the board found at the start (10 s) and the one of the
    // second hour (from 1:05 to the end of the range, 55 min).
    EXPECT_EQ(usbscan::RenderReport(table, usbscan::ReportFormat::Table),
              "PORT  LABEL   BOARDS  BURNING  FAULTS  LAST CHANGE\n"
              "1-1           2       55m 10s  0       " + at(3900) + "\n"
              "1-2   Slot 2  1       1m 00s   1       " + at(80) + "\n");
    EXPECT_EQ(usbscan::RenderReport(table, usbscan::ReportFormat::Json).substr(0, 120),
              "[\n  {\n    \"port\": \"1-1\",\n    \"label\": \"\",\n    \"boards\": 2,\n    \"burningSeconds\": 3310,\n"
              "    \"faults\": 0,\n    \"lastChange\"");
    query.report = "hours";
    ASSERT_TRUE(usbscan::BuildHistoryReport(query, &table, &error)) << error;
    EXPECT_EQ(usbscan::RenderReport(table, usbscan::ReportFormat::Csv),
              "hour,arrived,left,faults\r\n" + at(0).substr(0, 16) + "Z,1,1,1\r\n" + at(3600).substr(0, 16) +
                  "Z,1,0,0\r\n");
    // What was in slot 2 from 0:00:30 on: what it held then, and after.
    query.report = "events";
    query.port = "Slot 2";
    query.sinceMs = base + 30 * 1000;
    ASSERT_TRUE(usbscan::BuildHistoryReport(query, &table, &error)) << error;
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_EQ(table.rows[0][0].text, at(20));
    EXPECT_EQ(table.rows[1][7].text, "error");
    EXPECT_EQ(table.rows[1][8].text, "connection status 4 (over-current)");
    // Where was the board "=1+2": and a spreadsheet gets it as text.
    query = usbscan::HistoryQuery();
    query.path = path;
    query.report = "events";
    query.serial = "=1+2";
    ASSERT_TRUE(usbscan::BuildHistoryReport(query, &table, &error)) << error;
    const std::string csv = usbscan::RenderReport(table, usbscan::ReportFormat::Csv);
    EXPECT_NE(csv.find(",1-2,Slot 2,'=1+2,5A17:C003,empty,burning,"), std::string::npos) << csv;
    EXPECT_EQ(table.rows.size(), 2u);
}

TEST(HistoryFile, KeepsTheNewestRowsAndTheRecentDaysOnly) {
    const std::string path = Fresh("retention.sqlite");
    HistoryOptions options;
    options.path = path;
    options.keepRows = 5;
    options.keepDays = 1;
    {
        HistoryWriter writer(options, nullptr);
        std::vector<PortChange> changes;
        for (int i = 0; i < 12; ++i) changes.push_back(Change("burn-arrived", "1-" + std::to_string(i), "empty", "burning"));
        writer.Changed(changes, usbscan::UtcTimeText(NowMs()));
        // Two days old: beyond the bound, whatever the count.
        writer.Changed({Change("burn-left", "1-old", "burning", "empty")}, usbscan::UtcTimeText(NowMs() - 2 * 86400000));
    }
    Sql sql(path);
    EXPECT_EQ(sql.One("SELECT count(*) FROM changes"), 5);
    EXPECT_EQ(sql.One("SELECT min(port_key = '1-7') FROM changes WHERE id = (SELECT min(id) FROM changes)"), 1);
    EXPECT_EQ(sql.One("SELECT count(*) FROM changes WHERE port_key = '1-old'"), 0);
}

// What a file may do to a watch: every fault is one line, and the writer
// takes what it is given without holding the watch up.
TEST(HistoryFile, FaultsAreSaidOnceAndTheWatchGoesOn) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* said;
    };
    const Case cases[] = {
        {"not a database", [](const std::string& path) { std::ofstream(path) << std::string(8192, 'x'); },
         "file is not a database"},
        {"a later version",
         [](const std::string& path) {
             Sql sql(path);
             sql.Exec("PRAGMA user_version=9");
         },
         "written by a later usbscan (history version 9"},
        {"a folder", [](const std::string& path) { fs::create_directories(path); }, "unable to open database file"},
    };
    for (const Case& c : cases) {
        const std::string path = Fresh("fault.sqlite");
        c.make(path);
        Notes notes;
        {
            HistoryOptions options;
            options.path = path;
            HistoryWriter writer(options, notes.Sink());
            for (int i = 0; i < 3; ++i) {
                writer.Changed({Change("burn-arrived", "1-1", "empty", "burning")}, usbscan::UtcTimeText(NowMs()));
                writer.Flush();
            }
        }
        EXPECT_EQ(notes.Count(c.said), 1u) << c.name << ":\n" << notes.All();
        EXPECT_EQ(notes.Count("3 changes were not written"), 1u) << c.name << ":\n" << notes.All();
        EXPECT_EQ(notes.lines.size(), 2u) << c.name << ":\n" << notes.All();
    }
}

// Another process holds the file's lock: said once, and once it lets go
// the changes are written again.
TEST(HistoryFile, ALockedFileIsSaidOnceAndWrittenAgainOnceFree) {
    const std::string path = Fresh("locked.sqlite");
    Notes notes;
    HistoryOptions options;
    options.path = path;
    options.busyMs = 50;
    {
        HistoryWriter writer(options, notes.Sink());
        writer.Changed({Change("burn-arrived", "1-1", "empty", "burning")}, usbscan::UtcTimeText(NowMs()));
        writer.Flush();
        Sql other(path);
        ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
        for (int i = 0; i < 3; ++i) {
            writer.Changed({Change("burn-left", "1-1", "burning", "empty")}, usbscan::UtcTimeText(NowMs()));
            writer.Flush();
        }
        ASSERT_TRUE(other.Exec("COMMIT"));
        writer.Changed({Change("burn-arrived", "1-2", "empty", "burning")}, usbscan::UtcTimeText(NowMs()));
        writer.Flush();
    }
    EXPECT_EQ(notes.Count("database is locked"), 1u) << notes.All();
    EXPECT_EQ(notes.Count("3 changes were not written"), 1u) << notes.All();
    Sql sql(path);
    EXPECT_EQ(sql.One("SELECT count(*) FROM changes"), 2);
}

// A file that takes its time (here: locked) never lets the rows waiting
// for it grow without end: beyond the queue's bound they are dropped,
// said once, and counted.
TEST(HistoryFile, TheQueueIsBounded) {
    const std::string path = Fresh("queue.sqlite");
    Notes notes;
    HistoryOptions options;
    options.path = path;
    options.busyMs = 300;
    options.queueRows = 10;
    {
        HistoryWriter writer(options, notes.Sink());
        writer.Changed({Change("burn-arrived", "1-1", "empty", "burning")}, usbscan::UtcTimeText(NowMs()));
        writer.Flush();
        Sql other(path);
        ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
        for (int i = 0; i < 200; ++i) {
            writer.Changed({Change("burn-left", "1-1", "burning", "empty")}, usbscan::UtcTimeText(NowMs()));
        }
        writer.Flush();
        ASSERT_TRUE(other.Exec("COMMIT"));
    }
    EXPECT_EQ(notes.Count("more changes than the file takes in time"), 1u) << notes.All();
    EXPECT_EQ(notes.Count("200 changes were not written"), 1u) << notes.All();
}

// A watch started again knows a port's recent faults from the history.
TEST(HistoryFile, TheRecentFaultsOfAPortSeedTheCount) {
    const std::string path = Fresh("faults.sqlite");
    const int64_t now = NowMs();
    {
        HistoryOptions options;
        options.path = path;
        HistoryWriter writer(options, nullptr);
        // Two hours ago, and within the last hour twice.
        for (int64_t ago : {7200, 1800, 600}) {
            writer.Changed({Change("burn-changed", "1-1", "burning", "error")}, usbscan::UtcTimeText(now - ago * 1000));
            writer.Changed({Change("burn-changed", "1-1", "error", "burning")}, usbscan::UtcTimeText(now - ago * 1000 + 5000));
        }
    }
    usbscan::FailingPorts failing{usbscan::FailingRule()};
    EXPECT_TRUE(usbscan::ReadRecentChanges(path, now - 3600 * 1000, [&failing](const usbscan::HistoryRow& row) {
        failing.Observe(row.portKey, row.change, row.before, row.after, row.ms);
    }));
    EXPECT_EQ(failing.Faults("1-1", now), 2);
    EXPECT_FALSE(usbscan::ReadRecentChanges(kWork + "/no-such.sqlite", 0, [](const usbscan::HistoryRow&) {}));
}

// Two watches and a report on one file at once; and a file written by an
// earlier usbscan (here: one without tables yet) is brought up to date.
TEST(HistoryFile, TwoWritersAndAReaderShareOneFile) {
    const std::string path = Fresh("shared.sqlite");
    {
        Sql earlier(path);
        ASSERT_TRUE(earlier.Exec("CREATE TABLE notes(text TEXT)"));
    }
    std::string error;
    usbscan::ReportTable table;
    usbscan::HistoryQuery query;
    query.path = path;
    EXPECT_FALSE(usbscan::BuildHistoryReport(query, &table, &error));
    EXPECT_EQ(error, path + ": holds no history (no watch has written to it)");
    auto watch = [&path](const char* port) {
        HistoryOptions options;
        options.path = path;
        HistoryWriter writer(options, nullptr);
        for (int i = 0; i < 100; ++i) {
            writer.Changed({Change("burn-arrived", port, "empty", "burning"),
                            Change("burn-left", port, "burning", "empty")},
                           usbscan::UtcTimeText(NowMs()));
            if (i % 10 == 0) writer.Flush();
        }
    };
    std::thread a(watch, "1-1"), b(watch, "2-1");
    for (int i = 0; i < 20; ++i) {
        query.report = "events";
        if (usbscan::BuildHistoryReport(query, &table, &error)) continue;
        // Only the moment before the first writer made the tables.
        EXPECT_EQ(error, path + ": holds no history (no watch has written to it)");
    }
    a.join();
    b.join();
    Sql sql(path);
    EXPECT_EQ(sql.One("SELECT count(*) FROM changes"), 400);
    EXPECT_EQ(sql.One("SELECT count(*) FROM sessions WHERE ended IS NOT NULL"), 2);
    EXPECT_EQ(sql.One("PRAGMA user_version"), usbscan::kHistorySchemaVersion);
    EXPECT_EQ(sql.Text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(sql.Text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(sql.One("SELECT count(*) FROM notes"), 0);
}

}  // namespace
