// The C interface's watch: the event sources usbscan's --watch waits on
// (events/event_sources.h) and the station's diff of two trees
// (station/station_diff.h), driven from inside vornusb_watch_next. No
// thread of its own, no signal handler: a per-watch waker ends the waits.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "capi/capi_scan.h"
#include "events/event_sources.h"
#include "events/waker.h"
#include "station/station_diff.h"
#include "vornusbscan.h"

namespace {

using Clock = std::chrono::steady_clock;
using SharedScan = std::shared_ptr<const vornusb_scan>;

// A burst of events settles for this long before the rescan, as usbscan's
// default --settle.
constexpr long kSettleMs = 250;
// Used when vornusb_watch_open is given an interval of 0; a negative interval is refused there.
constexpr long kDefaultIntervalMs = 1000;

// Ties a raw scan to shared ownership, so the last holder releases it through vornusb_scan_free.
// If the shared_ptr cannot allocate its count, it runs the deleter itself and the scan is not
// leaked.
SharedScan Shared(vornusb_scan* scan) { return SharedScan(scan, [](const vornusb_scan* s) { vornusb_scan_free(const_cast<vornusb_scan*>(s)); }); }

}  // namespace

// Owns its strings and a share of the trees its node pointer leads into, so an event already
// handed out stays readable after later scans and after the watch is closed.
struct vornusb_event {
    int32_t kind = VORNUSB_EVENT_SNAPSHOT;
    std::string change;
    std::string portKey;
    std::string underHub;
    // -1 means no state: the value a snapshot keeps, and what vornusb_node_state gives for a null
    // node, a root or a host controller.
    int32_t stateBefore = -1;
    int32_t stateAfter = -1;
    SharedScan scan;    // after the change
    SharedScan before;  // holds the node of a port that left
    const vornusb_node* node = nullptr;
};

// Shared by all callers of vornusb_watch_next. The mutex guards events, waiting, closed and
// inside. The caller that set waiting uses source and last without the mutex, which holds because
// no second caller gets past the waiting flag.
struct vornusb_watch {
    // Declared before source, which is opened with a reference to it: members are destroyed in
    // reverse order, so the source goes first.
    vorn::events::Waker waker;
    std::unique_ptr<vorn::events::EventSource> source;
    std::string topology;  // empty: the machine
    std::string description;
    std::size_t maxChanges = VORNUSB_WATCH_CHANGES_MAX;

    std::mutex mutex;
    std::condition_variable changed;  // events queued, the waiter gone, a caller left, closed
    std::deque<std::unique_ptr<vornusb_event>> events;
    bool waiting = false;             // one caller waits on the source and rescans
    bool closed = false;
    int inside = 0;                   // callers in vornusb_watch_next
    SharedScan last;                  // touched only by the waiting caller

    // Sets *out whenever a scan came back, even beside a status other than VORNUSB_OK, so callers
    // must test the scan as well as the status.
    int Scan(SharedScan* out) {
        vornusb_scan* scan = nullptr;
        const int status = topology.empty() ? vornusb_scan_machine(nullptr, nullptr, &scan)
                                            : vornusb_scan_topology(topology.c_str(), nullptr, nullptr, &scan);
        if (scan) *out = Shared(scan);
        return status;
    }

    // A snapshot names no port: its node is the root of the whole tree, and the states stay at -1.
    static std::unique_ptr<vornusb_event> Snapshot(const SharedScan& scan) {
        std::unique_ptr<vornusb_event> event(new vornusb_event());
        event->kind = VORNUSB_EVENT_SNAPSHOT;
        event->scan = scan;
        event->node = scan->nodes.empty() ? nullptr : &scan->nodes.front();
        return event;
    }

    // The events from the last scan to this one: its changes, or one
    // snapshot in place of more than maxChanges of them.
    std::vector<std::unique_ptr<vornusb_event>> EventsTo(const SharedScan& now) {
        std::vector<std::unique_ptr<vornusb_event>> out;
        // The diff starts at the root hubs, so the root and the host controllers are not compared
        // themselves. The nodes it returns point into last or now, which both must outlive.
        const std::vector<vorn::station::TreeChange> found =
            vorn::station::DiffTrees(vorn::capi::CTree(), vorn::capi::RootHubs(*last), vorn::capi::RootHubs(*now));
        // With maxChanges at 10, ten changes give ten events and eleven give a single snapshot.
        if (found.size() > maxChanges) {
            out.push_back(Snapshot(now));
            return out;
        }
        for (const vorn::station::TreeChange& change : found) {
            std::unique_ptr<vornusb_event> event(new vornusb_event());
            event->kind = VORNUSB_EVENT_CHANGE;
            event->change = change.change;
            event->portKey = vorn::station::PortKeyOf(*change.node);
            event->underHub = change.underHub;
            // The casts hold because ScanSink creates the nodes as vornusb_node. A null before or
            // after comes out as state -1.
            event->stateBefore = vornusb_node_state(static_cast<const vornusb_node*>(change.before));
            event->stateAfter = vornusb_node_state(static_cast<const vornusb_node*>(change.after));
            event->scan = now;
            // Both trees are kept because the node below may belong to either one, and last is
            // replaced by the caller right after this.
            event->before = last;
            event->node = static_cast<const vornusb_node*>(change.node);
            out.push_back(std::move(event));
        }
        return out;
    }
};

namespace {

// Counts a caller in for its whole call, so that close waits for it.
class Inside {
public:
    explicit Inside(vornusb_watch& watch) : m_watch(watch) {
        std::lock_guard<std::mutex> lock(watch.mutex);
        ++watch.inside;
    }
    // The notification is sent with the mutex held. vornusb_watch_close deletes the watch once it
    // sees a count of 0, and it cannot see that before this lock is released, so the condition
    // variable still exists here.
    ~Inside() {
        std::lock_guard<std::mutex> lock(m_watch.mutex);
        --m_watch.inside;
        m_watch.changed.notify_all();
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

private:
    vornusb_watch& m_watch;
};

// Gives -1 for no limit and otherwise whole milliseconds, cut off: 2.7 ms left gives 2. A deadline
// already passed is raised to 0, so that it cannot be mistaken for the unlimited -1.
long MillisecondsLeft(bool limited, Clock::time_point end) {
    if (!limited) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left < 0 ? 0 : static_cast<long>(left);
}

// VORNUSB_EVENTS_AUTO takes the default branch; vornusb_watch_open has refused values outside the
// range before this runs.
vorn::events::EventKind KindOf(int events) {
    switch (events) {
        case VORNUSB_EVENTS_POLL: return vorn::events::EventKind::Poll;
        case VORNUSB_EVENTS_UDEV: return vorn::events::EventKind::Udev;
        case VORNUSB_EVENTS_KERNEL: return vorn::events::EventKind::Kernel;
        case VORNUSB_EVENTS_WINDOWS: return vorn::events::EventKind::Windows;
        default: return vorn::events::EventKind::Auto;
    }
}

// Each pass of the loop looks at the closed flag, the queue and the deadline in that order, then
// either waits for another caller's result or waits on the source itself. What ended a wait is not
// returned directly: the next pass decides from the shared state.
int Next(vornusb_watch& watch, int32_t timeoutMs, vornusb_event** out) {
    const bool limited = timeoutMs >= 0;
    // Fixed once, so that going round the loop does not start the timeout again.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
    // Must come before the lock below: its constructor takes the same mutex, and its destructor
    // takes it again, which works only because the later declared lock is released first.
    Inside inside(watch);
    std::unique_lock<std::mutex> lock(watch.mutex);
    for (;;) {
        // Checked before the queue, so events still queued are not handed out once the watch is
        // stopped.
        if (watch.closed) return VORNUSB_WATCH_CLOSED;
        if (!watch.events.empty()) {
            *out = watch.events.front().release();
            // The event now belongs to the host through *out; what is popped is the emptied
            // pointer.
            watch.events.pop_front();
            return VORNUSB_OK;
        }
        // Checked after the queue, so a timeout of 0 still collects a queued event. With an empty
        // queue, such a call returns here without waiting on the source.
        if (limited && Clock::now() >= end) return VORNUSB_WATCH_TIMEOUT;
        if (watch.waiting) {
            // Another caller waits on the source; its changes are shared.
            if (limited) {
                // Waiting gives up the mutex. A wake without cause or for another caller's event
                // does no harm, as the loop checks everything again.
                watch.changed.wait_until(lock, end);
            } else {
                watch.changed.wait(lock);
            }
            continue;
        }
        // Claims the source while the mutex is held. The mutex is then released, so that stop and
        // other callers can get in during the long wait and the rescan.
        watch.waiting = true;
        lock.unlock();
        std::vector<std::unique_ptr<vornusb_event>> found;
        int status = VORNUSB_OK;
        // Nothing thrown in here may skip the code after the handlers: with waiting left true, the
        // other callers would wait for a result that nobody is working on.
        try {
            const vorn::events::Wake wake =
                vorn::events::WaitForChange(*watch.source, kSettleMs, MillisecondsLeft(limited, end));
            // Any other wake, such as the timeout or the raised waker, needs no rescan.
            if (wake == vorn::events::Wake::Event) {
                SharedScan now;
                const int scanned = watch.Scan(&now);
                // A scan that failed (a file caught half written) is
                // skipped: the next event rescans.
                if (now && (scanned == VORNUSB_OK || scanned == VORNUSB_ERROR_MODULE_PATH)) {
                    // Compared before last is replaced: if this throws, last still holds the old
                    // tree and the next diff covers the same changes.
                    found = watch.EventsTo(now);
                    watch.last = now;
                }
            }
        } catch (const std::bad_alloc&) {
            status = VORNUSB_ERROR_NO_MEMORY;
        } catch (...) {
            status = VORNUSB_ERROR_INTERNAL;
        }
        lock.lock();
        watch.waiting = false;
        for (auto& event : found) watch.events.push_back(std::move(event));
        // Wakes all of them, since some can take an event and one may have to take over the
        // source. This caller takes the first queued event itself on its next pass.
        watch.changed.notify_all();
        // The failure goes to this caller alone; the watch stays open and can be waited on again.
        if (status != VORNUSB_OK) return status;
    }
}

}  // namespace

extern "C" {

// On failure without a scan, *out stays null and the unfinished watch is freed. A watch can also
// come back with VORNUSB_ERROR_MODULE_PATH, since the tree was still read; the host must then
// close it as usual.
int vornusb_watch_open(int events, const char* topology_path, int32_t interval_ms, size_t max_changes,
                       vornusb_watch** out) {
    if (!out) return VORNUSB_ERROR_INVALID_ARGUMENT;
    *out = nullptr;
    if (events < VORNUSB_EVENTS_AUTO || events > VORNUSB_EVENTS_WINDOWS || interval_ms < 0)
        return VORNUSB_ERROR_INVALID_ARGUMENT;
    try {
        std::unique_ptr<vornusb_watch> watch(new vornusb_watch());
        if (topology_path) watch->topology = topology_path;
        // 0 or anything from the maximum upwards leaves the maximum in place, so a host can lower
        // the limit but not raise it.
        if (max_changes > 0 && max_changes < VORNUSB_WATCH_CHANGES_MAX) watch->maxChanges = max_changes;
        const long interval = interval_ms > 0 ? static_cast<long>(interval_ms) : kDefaultIntervalMs;
        std::string fallback;
        if (!topology_path) {
            watch->source = vorn::events::OpenDeviceEvents(KindOf(events), watch->waker, interval, &fallback, true);
        } else if (events == VORNUSB_EVENTS_POLL) {
            watch->source = vorn::events::OpenFilePolling(watch->topology, watch->waker, interval);
        } else {
            // For a topology file, each kind other than polling ends up here.
            watch->source = vorn::events::OpenFileEvents(watch->topology, watch->waker, interval, &fallback);
        }
        watch->description = watch->source->Describe();
        if (!fallback.empty()) watch->description += " (" + fallback + ")";
        // The first scan after the source is open: a change between the
        // two is then not lost.
        SharedScan first;
        const int status = watch->Scan(&first);
        if (!first) return status;
        watch->last = first;
        // Queued so that the first vornusb_watch_next returns at once with the tree that later
        // changes are measured from.
        watch->events.push_back(vornusb_watch::Snapshot(first));
        *out = watch.release();
        return status;
    } catch (const std::bad_alloc&) {
        return VORNUSB_ERROR_NO_MEMORY;
    } catch (...) {
        return VORNUSB_ERROR_INTERNAL;
    }
}

// The text is not altered after opening, so the pointer stays good until the watch is closed.
const char* vornusb_watch_source(const vornusb_watch* watch) { return watch ? watch->description.c_str() : ""; }

int vornusb_watch_next(vornusb_watch* watch, int32_t timeout_ms, vornusb_event** out) {
    if (!out) return VORNUSB_ERROR_INVALID_ARGUMENT;
    *out = nullptr;
    if (!watch) return VORNUSB_ERROR_INVALID_ARGUMENT;
    try {
        return Next(*watch, timeout_ms, out);
    } catch (const std::bad_alloc&) {
        return VORNUSB_ERROR_NO_MEMORY;
    } catch (...) {
        return VORNUSB_ERROR_INTERNAL;
    }
}

// Ends the waits but frees nothing, so callers inside can still leave and later calls get
// VORNUSB_WATCH_CLOSED. The waker reaches the caller waiting on the source, the notification those
// waiting on the condition variable. Nothing sets closed back to false.
void vornusb_watch_stop(vornusb_watch* watch) {
    if (!watch) return;
    std::lock_guard<std::mutex> lock(watch->mutex);
    watch->closed = true;
    watch->waker.Raise();
    watch->changed.notify_all();
}

// Blocks until the callers inside have left, so it must not be called from within one of them, and
// no new call may start once it has begun. The lock has its own scope because it must release the
// mutex before the watch holding it is deleted.
void vornusb_watch_close(vornusb_watch* watch) {
    if (!watch) return;
    vornusb_watch_stop(watch);
    {
        std::unique_lock<std::mutex> lock(watch->mutex);
        watch->changed.wait(lock, [watch] { return watch->inside == 0; });
    }
    delete watch;
}

int32_t vornusb_event_kind(const vornusb_event* event) { return event ? event->kind : 0; }
const char* vornusb_event_change(const vornusb_event* event) { return event ? event->change.c_str() : ""; }
const char* vornusb_event_port_key(const vornusb_event* event) { return event ? event->portKey.c_str() : ""; }
int32_t vornusb_event_state_before(const vornusb_event* event) { return event ? event->stateBefore : -1; }
int32_t vornusb_event_state_after(const vornusb_event* event) { return event ? event->stateAfter : -1; }
const char* vornusb_event_under_hub(const vornusb_event* event) { return event ? event->underHub.c_str() : ""; }
// The node lives in a tree the event holds, so it must not be used after vornusb_event_free.
const vornusb_node* vornusb_event_node(const vornusb_event* event) { return event ? event->node : nullptr; }
const vornusb_scan* vornusb_event_scan(const vornusb_event* event) { return event ? event->scan.get() : nullptr; }
// Drops the event's shares in its trees; a tree is freed when its last holder lets go, whether
// that is an event or the watch.
void vornusb_event_free(vornusb_event* event) { delete event; }

}  // extern "C"
