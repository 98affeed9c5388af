/*
 * Turns scans and port changes into rows and stores them in SQLite from a background thread.
 * Started and Changed build the rows on the caller's thread and put them in a bounded queue; the
 * writer thread takes the whole queue at once and writes it as one transaction. That thread alone
 * uses the database, from opening it to closing the session, so callers share only the queue, its
 * counters and the record of faults already told. Rows that find the queue full or whose batch
 * fails are counted rather than retried, and the total is reported at the end.
 */
#include "history/history.h"

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#endif

#include "history/history_store.h"

namespace usbscan {
namespace {

// Wall-clock time, not a steady clock, because the values are stored and compared with those of
// other runs.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool IsHubType(int32_t type) { return type == USB_TYPE_HUB || type == USB_TYPE_ROOT_HUB; }

// Adds a row for each occupied port below node, a hub before the devices behind it; node itself
// gets none. The before state stays empty, as nothing was known earlier.
void PresentRows(const StationNode& node, const std::string& time, int64_t ms, int depth, std::vector<HistoryRow>* rows) {
    for (const StationNode& port : node.children) {
        if (port.type != USB_TYPE_NO_DEVICE) {
            HistoryRow row;
            row.ms = ms;
            row.time = time;
            row.change = "present";
            row.portKey = PortKeyOf(port);
            row.label = port.label;
            row.serial = port.serial;
            row.vendorId = port.vendorId;
            row.productId = port.productId;
            row.after = StateName(StateOf(port));
            row.cause = port.errorCause;
            rows->push_back(std::move(row));
        }
        // The depth limit bounds the recursion. Root ports are visited at depth 0; a hub found at
        // depth 63 still has its ports listed, but hubs among those, at depth 64, are not entered.
        if (IsHubType(port.type) && depth < 64) PresentRows(port, time, ms, depth + 1, rows);
    }
}

}  // namespace

std::vector<HistoryRow> RowsOfScan(const StationScan& scan, const std::string& time) {
    int64_t ms = 0;
    // A time that does not parse is replaced by the current time in ms only; the row's text keeps
    // what was passed in. All rows of one call share the same ms.
    if (!ParseUtcTime(time, &ms)) ms = NowMs();
    std::vector<HistoryRow> rows;
    for (const RootHub& root : scan.roots) PresentRows(root.node, time, ms, 0, &rows);
    return rows;
}

std::vector<HistoryRow> RowsOfChanges(const std::vector<PortChange>& changes, const std::string& time) {
    int64_t ms = 0;
    if (!ParseUtcTime(time, &ms)) ms = NowMs();
    std::vector<HistoryRow> rows;
    for (const PortChange& c : changes) {
        HistoryRow row;
        row.ms = ms;
        row.time = time;
        row.change = c.change;
        row.portKey = PortKeyOf(c.node);
        row.label = c.node.label;
        row.serial = c.node.serial;
        row.vendorId = c.node.vendorId;
        row.productId = c.node.productId;
        row.before = c.previousState;
        row.after = c.state;
        // A change with a negative type gets an empty cause, whatever its node still carries.
        row.cause = c.type >= 0 ? c.node.errorCause : std::string();
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string DefaultHistoryPath(const std::function<bool(const char*, std::string*)>& environment) {
    std::string value;
#if defined(_WIN32)
    if (environment("LOCALAPPDATA", &value) && !value.empty()) return value + "\\VornUsbScanX3\\history.sqlite";
#else
    // A relative value is passed over, not used: with XDG_STATE_HOME "state" and HOME "/home/u"
    // the path starts at /home/u/.local/state.
    if (environment("XDG_STATE_HOME", &value) && !value.empty() && value[0] == '/')
        return value + "/vornusbscan/history.sqlite";
    if (environment("HOME", &value) && !value.empty() && value[0] == '/')
        return value + "/.local/state/vornusbscan/history.sqlite";
#endif
    return std::string();
}

// m_mutex guards the queue, its counters and the stopping and finished flags. The database,
// m_open, m_session, m_lost and the trim state belong to the writer thread and are used without a
// lock.
class HistoryWriter::Impl {
public:
    Impl(const HistoryOptions& options, std::function<void(const std::string&)> note)
        : m_options(options), m_note(std::move(note)) {
#if !defined(_WIN32)
        // A file-size limit (ulimit -f) passed would end the process with
        // SIGXFSZ; ignored, the write fails instead, and that is a history
        // fault like a full disk.
        std::signal(SIGXFSZ, SIG_IGN);
#endif
        // The file is opened on the new thread, so a slow or locked one does not delay the
        // constructor.
        m_thread = std::thread([this] { Run(); });
    }

    // Blocks until the writer has emptied the queue and closed the session. The flag is set under
    // the mutex so that the writer cannot miss it between testing its condition and going to
    // sleep.
    ~Impl() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

    void Add(std::vector<HistoryRow> rows) {
        bool dropped = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (HistoryRow& row : rows) {
                // When the queue is full the new rows are dropped and the waiting ones stay. With
                // a limit of 10000 and 9998 waiting, a call with 5 rows queues 2 and drops 3.
                if (m_queue.size() >= m_options.queueRows) {
                    ++m_dropped;
                    dropped = true;
                    continue;
                }
                m_queue.push_back(std::move(row));
            }
            // Counts calls, not rows, and does so even when rows were dropped.
            ++m_added;
        }
        // Told after the lock is released, so the callback cannot hold up the writer. This runs on
        // the caller's thread while other faults are told from the writer thread, so note must
        // cope with both.
        if (dropped) Say("queue", "history " + m_options.path + ": more changes than the file takes in time: some are not written");
        m_wake.notify_all();
    }

    void Flush() {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The target is fixed on entry, so rows added later by other threads do not prolong the
        // wait.
        const uint64_t target = m_added;
        m_done.wait(lock, [this, target] { return m_handled >= target || m_finished; });
    }

private:
    void Run() {
        std::string error;
        // The steps run in this order and stop at the first failure, which leaves its reason in
        // error. The loop below runs even then, so that the queue keeps draining and its rows are
        // counted as lost.
        m_open = PrepareDirectory(&error) && m_db.OpenForWriting(m_options.path, &error, m_options.busyMs) && BeginSession(&error);
        if (!m_open) Say("open", "history " + error + "; the watch goes on without its history");
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            std::deque<HistoryRow> batch;
            batch.swap(m_queue);
            // Read under the same lock as the swap, so the number covers exactly the calls whose
            // rows are in this batch or an earlier one.
            const uint64_t handled = m_added;
            const bool stopping = m_stopping;
            // Unlocked during the write, so Add never waits for the disk.
            lock.unlock();
            if (!batch.empty()) Write(batch);
            lock.lock();
            m_handled = handled;
            m_done.notify_all();
            // Rows may have been queued during the write, so a stop ends the loop only once the
            // queue is empty.
            if (stopping && m_queue.empty()) break;
        }
        const uint64_t dropped = m_dropped;
        lock.unlock();
        if (m_open) {
            HistoryStatement end(m_db, "UPDATE sessions SET ended = ?1 WHERE id = ?2");
            end.Bind(1, NowMs());
            end.Bind(2, m_session);
            end.Step();
        }
        if (m_lost + dropped > 0) {
            Note("history " + m_options.path + ": " + std::to_string(m_lost + dropped) +
                 (m_lost + dropped == 1 ? " change was" : " changes were") + " not written");
        }
        lock.lock();
        // Releases any Flush still waiting, whatever its target.
        m_finished = true;
        m_done.notify_all();
    }

    // The default place's folder may not be there yet.
    bool PrepareDirectory(std::string* error) {
        const std::filesystem::path parent = std::filesystem::u8path(m_options.path).parent_path();
        // A bare file name has no folder to create.
        if (parent.empty()) return true;
        std::error_code code;
        if (std::filesystem::is_directory(parent, code)) return true;
        std::filesystem::create_directories(parent, code);
        if (code) {
            *error = m_options.path + ": its folder cannot be made: " + code.message();
            return false;
        }
        return true;
    }

    bool BeginSession(std::string* error) {
        HistoryStatement begin(m_db, "INSERT INTO sessions(started, station) VALUES (?1, ?2)");
        begin.Bind(1, NowMs());
        begin.Bind(2, m_options.station);
        if (begin.Step() != SQLITE_DONE) {
            *error = m_options.path + ": " + Describe();
            return false;
        }
        // Must be read before any row goes into changes, since each insert on this connection
        // replaces the value. It ties every change to this run.
        m_session = sqlite3_last_insert_rowid(m_db.get());
        return true;
    }

    // One transaction per batch: a burst of changes costs one commit.
    void Write(const std::deque<HistoryRow>& batch) {
        if (!m_open) {
            m_lost += batch.size();
            return;
        }
        // IMMEDIATE takes the write lock at the start, so a conflict with another process shows up
        // here and not halfway through the batch.
        bool ok = m_db.Exec("BEGIN IMMEDIATE");
        if (ok) {
            HistoryStatement insert(m_db,
                                    "INSERT INTO changes(t, time, change, port_key, label, serial, vendor_id, "
                                    "product_id, before, after, cause, session) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
            ok = insert.ok();
            for (std::size_t i = 0; ok && i < batch.size(); ++i) {
                const HistoryRow& row = batch[i];
                insert.Bind(1, row.ms);
                insert.Bind(2, row.time);
                insert.Bind(3, row.change);
                insert.Bind(4, row.portKey);
                insert.Bind(5, row.label);
                insert.Bind(6, row.serial);
                // Negative IDs, the default of a row, are stored as NULL.
                row.vendorId >= 0 ? insert.Bind(7, static_cast<int64_t>(row.vendorId)) : insert.BindNull(7);
                row.productId >= 0 ? insert.Bind(8, static_cast<int64_t>(row.productId)) : insert.BindNull(8);
                insert.Bind(9, row.before);
                insert.Bind(10, row.after);
                insert.Bind(11, row.cause);
                insert.Bind(12, m_session);
                ok = insert.Step() == SQLITE_DONE;
                // The statement is prepared once per batch and must be reset before it can take
                // the next row.
                insert.Reset();
            }
            // Trimming is part of the transaction, so new rows and deletions are committed or
            // undone together.
            if (ok) ok = Trim(batch.size());
        }
        if (ok) ok = m_db.Exec("COMMIT");
        if (!ok) {
            // The error text and code are fetched before ROLLBACK, which would replace them with
            // its own result.
            const std::string why = Describe();
            const int code = m_db.ErrorCode();
            m_db.Exec("ROLLBACK");
            // The whole batch counts as lost, including rows whose insert had succeeded.
            m_lost += batch.size();
            // The SQLite code is the kind, so a disk-full error is still told after a lock error,
            // but a second disk-full error is not.
            Say(std::to_string(code), "history " + m_options.path + ": " + why +
                                          "; changes are not written while it lasts (the watch goes on)");
        }
    }

    // Retention: rows older than keepDays, and the oldest beyond keepRows,
    // go with the batch that passes the bound; checked every so many rows
    // so that a busy station does not pay for it at every commit.
    bool Trim(std::size_t added) {
        m_sinceTrim += added;
        // The first batch always trims. After that, batches of 400 rows skip it at 400 and 800 and
        // trim at 1200.
        if (m_trimmed && m_sinceTrim < kTrimEvery) return true;
        m_trimmed = true;
        m_sinceTrim = 0;
        HistoryStatement old(m_db, "DELETE FROM changes WHERE t < ?1");
        // The cast comes before the multiplication because 90 days are 7776000000 ms, too many for
        // a 32-bit long.
        old.Bind(1, NowMs() - static_cast<int64_t>(m_options.keepDays) * 86400000);
        if (old.Step() != SQLITE_DONE) return false;
        // Works on the id range instead of counting rows: with a highest id of 1000500 and
        // keepRows at 1000000, ids up to 500 go. Gaps in the ids mean that fewer rows remain.
        HistoryStatement many(m_db, "DELETE FROM changes WHERE id <= (SELECT max(id) FROM changes) - ?1");
        many.Bind(1, static_cast<int64_t>(m_options.keepRows));
        return many.Step() == SQLITE_DONE;
    }

    // SQLite's words, and the system's where it failed on a file.
    std::string Describe() const {
        std::string why = m_db.Error();
        const int system = m_db.get() ? sqlite3_system_errno(m_db.get()) : 0;
        if (system != 0 && (m_db.ErrorCode() == SQLITE_IOERR || m_db.ErrorCode() == SQLITE_CANTOPEN ||
                            m_db.ErrorCode() == SQLITE_FULL)) {
            why += " (" + std::generic_category().message(system) + ")";
        }
        return why;
    }

    // Each kind of fault is told once: a station that runs for days with
    // a full disk gets one line, not one per change.
    void Say(const std::string& kind, const std::string& message) {
        {
            std::lock_guard<std::mutex> lock(m_saidMutex);
            // insert reports false for a kind already in the set, and the message is dropped.
            if (!m_said.insert(kind).second) return;
        }
        Note(message);
    }

    // Has no once-only check of its own; the closing total calls it directly. An empty callback is
    // allowed.
    void Note(const std::string& message) {
        if (m_note) m_note("usbscan: " + message);
    }

    static constexpr std::size_t kTrimEvery = 1000;

    HistoryOptions m_options;
    std::function<void(const std::string&)> m_note;
    HistoryDb m_db;
    bool m_open = false;
    int64_t m_session = 0;
    std::size_t m_sinceTrim = 0;
    bool m_trimmed = false;
    uint64_t m_lost = 0;  // the writer thread's

    std::mutex m_mutex;
    // m_wake rouses the writer for new rows or a stop; m_done rouses Flush.
    std::condition_variable m_wake, m_done;
    std::deque<HistoryRow> m_queue;
    bool m_stopping = false;
    bool m_finished = false;
    // m_added and m_handled count calls of Add and can be compared with each other; m_dropped
    // counts rows.
    uint64_t m_added = 0, m_handled = 0, m_dropped = 0;

    std::mutex m_saidMutex;
    std::set<std::string> m_said;
    std::thread m_thread;  // last: started once everything above is there
};

HistoryWriter::HistoryWriter(const HistoryOptions& options, std::function<void(const std::string&)> note)
    : m_impl(std::make_unique<Impl>(options, std::move(note))) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
HistoryWriter::~HistoryWriter() = default;

void HistoryWriter::Started(const StationScan& scan, const std::string& time) { m_impl->Add(RowsOfScan(scan, time)); }

void HistoryWriter::Changed(const std::vector<PortChange>& changes, const std::string& time) {
    m_impl->Add(RowsOfChanges(changes, time));
}

void HistoryWriter::Flush() { m_impl->Flush(); }

}  // namespace usbscan
