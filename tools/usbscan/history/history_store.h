// The history's SQLite file: the owners of its handles, its tables and
// their versions. The writer and the reports both open it through here.
#ifndef VORN_USBSCAN_HISTORY_STORE_H
#define VORN_USBSCAN_HISTORY_STORE_H

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace usbscan {

// An open file; closed with it.
class HistoryDb {
public:
    HistoryDb() = default;
    ~HistoryDb();
    HistoryDb(const HistoryDb&) = delete;
    HistoryDb& operator=(const HistoryDb&) = delete;

    // Opens for writing (created when missing, in WAL mode, its tables
    // brought up to this version) or for reading only. false with *error:
    // "FILE: why".
    bool OpenForWriting(const std::string& path, std::string* error, int busyMs = 2000);
    bool OpenForReading(const std::string& path, std::string* error);

    sqlite3* get() const { return m_db; }
    // What went wrong last, in SQLite's words, and its primary result code.
    std::string Error() const;
    int ErrorCode() const;
    // Runs statements without results; false on the first that fails.
    bool Exec(const char* sql);

private:
    bool Open(const std::string& path, int flags, int busyMs, std::string* error);
    bool SetUpForWriting(std::string* error);
    bool Migrate(std::string* error);

    sqlite3* m_db = nullptr;
    std::string m_path;
};

// A prepared statement; finalized with it.
class HistoryStatement {
public:
    HistoryStatement(const HistoryDb& db, const char* sql);
    ~HistoryStatement();
    HistoryStatement(const HistoryStatement&) = delete;
    HistoryStatement& operator=(const HistoryStatement&) = delete;

    bool ok() const { return m_stmt != nullptr; }
    // Parameters from 1; texts are bound as copies.
    void Bind(int index, const std::string& text);
    void Bind(int index, int64_t value);
    void BindNull(int index);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step();
    void Reset();
    int64_t Int(int column) const;
    bool IsNull(int column) const;
    std::string Text(int column) const;

private:
    sqlite3_stmt* m_stmt = nullptr;
};

}  // namespace usbscan

#endif  // VORN_USBSCAN_HISTORY_STORE_H
