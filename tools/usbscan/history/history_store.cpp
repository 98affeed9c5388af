#include "history/history_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "history/history.h"

namespace usbscan {
namespace {

// The tables of each version, in order: a file of version N gets the
// steps after N when it is opened for writing.
const char* const kMigrations[] = {
    // 1: the changes, and the watches that wrote them.
    "CREATE TABLE sessions("
    "  id INTEGER PRIMARY KEY,"
    "  started INTEGER NOT NULL,"         // ms since 1970, UTC
    "  ended INTEGER,"                    // null: still running, or killed
    "  station TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE changes("
    "  id INTEGER PRIMARY KEY,"
    "  t INTEGER NOT NULL,"               // ms since 1970, UTC
    "  time TEXT NOT NULL,"
    "  change TEXT NOT NULL,"
    "  port_key TEXT NOT NULL,"
    "  label TEXT NOT NULL DEFAULT '',"
    "  serial TEXT NOT NULL DEFAULT '',"
    "  vendor_id INTEGER,"
    "  product_id INTEGER,"
    "  before TEXT NOT NULL DEFAULT '',"
    "  after TEXT NOT NULL DEFAULT '',"
    "  cause TEXT NOT NULL DEFAULT '',"
    "  session INTEGER NOT NULL);"
    "CREATE INDEX changes_t ON changes(t);"
    "CREATE INDEX changes_port ON changes(port_key, t);"
    "CREATE INDEX changes_serial ON changes(serial, t);",
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kHistorySchemaVersion,
              "one migration step per version");

}  // namespace

HistoryDb::~HistoryDb() {
    // Statements are finalized by their owners first; v2 closes whatever
    // is left once they are.
    if (m_db) sqlite3_close_v2(m_db);
}

std::string HistoryDb::Error() const { return m_db ? sqlite3_errmsg(m_db) : "out of memory"; }

int HistoryDb::ErrorCode() const { return m_db ? (sqlite3_extended_errcode(m_db) & 0xFF) : SQLITE_NOMEM; }

bool HistoryDb::Exec(const char* sql) { return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool HistoryDb::Open(const std::string& path, int flags, int busyMs, std::string* error) {
    m_path = path;
    // No URI names, no shared cache: the name is a file's, whatever it says.
    if (sqlite3_open_v2(path.c_str(), &m_db, flags | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
        *error = path + ": " + Error();
        return false;
    }
    sqlite3_extended_result_codes(m_db, 1);
    // Another process may be writing (a watch) or reading (a report): wait
    // for it a while rather than fail at once.
    sqlite3_busy_timeout(m_db, busyMs);
    return true;
}

bool HistoryDb::OpenForWriting(const std::string& path, std::string* error, int busyMs) {
    if (!Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busyMs, error)) return false;
    // Two watches that start on one new file (or beside a report reading it)
    // can each hold the lock the other's switch to WAL needs; SQLite then
    // answers one of them "database is locked" at once, without waiting, as
    // the busy timeout cannot end such a standoff. That one lets go and
    // tries again, for as long as the timeout would have waited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busyMs);
    for (int pause = 1;; pause = std::min(pause * 2, 50)) {
        if (SetUpForWriting(error)) return true;
        if (ErrorCode() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
}

bool HistoryDb::SetUpForWriting(std::string* error) {
    const std::string& path = m_path;
    // WAL: a reader never waits for the writer, and a commit that returned
    // is in the file when the process is killed the next moment. FULL: and
    // when the power goes.
    std::string mode;
    {
        HistoryStatement wal(*this, "PRAGMA journal_mode=WAL");
        if (!wal.ok() || wal.Step() != SQLITE_ROW) {
            *error = path + ": " + Error();
            return false;
        }
        mode = wal.Text(0);
    }
    if (mode != "wal") {
        *error = path + ": cannot be put in WAL mode (journal mode " + mode + ")";
        return false;
    }
    if (!Exec("PRAGMA synchronous=FULL")) {
        *error = path + ": " + Error();
        return false;
    }
    return Migrate(error);
}

bool HistoryDb::OpenForReading(const std::string& path, std::string* error) {
    std::error_code code;
    if (!std::filesystem::exists(std::filesystem::u8path(path), code)) {
        *error = path + ": no such file (no watch has kept a history there)";
        return false;
    }
    if (!Open(path, SQLITE_OPEN_READONLY, 2000, error)) return false;
    HistoryStatement version(*this, "PRAGMA user_version");
    if (!version.ok() || version.Step() != SQLITE_ROW) {
        *error = path + ": " + Error();
        return false;
    }
    if (version.Int(0) < 1) {
        *error = path + ": holds no history (no watch has written to it)";
        return false;
    }
    return true;
}

bool HistoryDb::Migrate(std::string* error) {
    // One writer brings the file up at a time: the others wait here.
    if (!Exec("BEGIN IMMEDIATE")) {
        *error = m_path + ": " + Error();
        return false;
    }
    int64_t at = 0;
    {
        HistoryStatement version(*this, "PRAGMA user_version");
        if (!version.ok() || version.Step() != SQLITE_ROW) {
            *error = m_path + ": " + Error();
            Exec("ROLLBACK");
            return false;
        }
        at = version.Int(0);
    }
    if (at > kHistorySchemaVersion) {
        *error = m_path + ": written by a later usbscan (history version " + std::to_string(at) +
                 ", this one writes " + std::to_string(kHistorySchemaVersion) + "); not written to";
        Exec("ROLLBACK");
        return false;
    }
    for (int64_t step = at; step < kHistorySchemaVersion; ++step) {
        if (!Exec(kMigrations[step])) {
            *error = m_path + ": " + Error();
            Exec("ROLLBACK");
            return false;
        }
    }
    const std::string set = "PRAGMA user_version=" + std::to_string(kHistorySchemaVersion);
    if (!Exec(set.c_str()) || !Exec("COMMIT")) {
        *error = m_path + ": " + Error();
        Exec("ROLLBACK");
        return false;
    }
    return true;
}

HistoryStatement::HistoryStatement(const HistoryDb& db, const char* sql) {
    if (db.get() && sqlite3_prepare_v2(db.get(), sql, -1, &m_stmt, nullptr) != SQLITE_OK) m_stmt = nullptr;
}

HistoryStatement::~HistoryStatement() {
    if (m_stmt) sqlite3_finalize(m_stmt);
}

void HistoryStatement::Bind(int index, const std::string& text) {
    sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

void HistoryStatement::Bind(int index, int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }

void HistoryStatement::BindNull(int index) { sqlite3_bind_null(m_stmt, index); }

int HistoryStatement::Step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_MISUSE; }

void HistoryStatement::Reset() {
    if (!m_stmt) return;
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

int64_t HistoryStatement::Int(int column) const { return sqlite3_column_int64(m_stmt, column); }

bool HistoryStatement::IsNull(int column) const { return sqlite3_column_type(m_stmt, column) == SQLITE_NULL; }

std::string HistoryStatement::Text(int column) const {
    const unsigned char* text = sqlite3_column_text(m_stmt, column);
    if (!text) return std::string();
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)));
}

}  // namespace usbscan
