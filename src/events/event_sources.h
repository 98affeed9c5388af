// Where a watch learns that something changed: the system's USB device
// events, a topology file that was rewritten, or, when neither can be had,
// a plain timer. usbscan's --watch and --wait and the C interface's watch
// (vornusb_watch_open) wait on these; the DLL knows nothing of them. Every
// source wakes early when the Waker it was opened with is raised; none
// installs a signal handler.
#ifndef VORN_EVENTS_EVENT_SOURCES_H
#define VORN_EVENTS_EVENT_SOURCES_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "events/waker.h"

namespace vorn {
namespace events {

enum class Wake {
    Event,    // something changed (or the polling timer ran out)
    Timeout,  // the time given passed without an event
    Stop,     // the watch's waker was raised
};

class EventSource {
public:
    virtual ~EventSource() = default;
    // Waits at most timeoutMs milliseconds (negative: without a limit) for
    // the next event, and consumes every event that is already pending, so
    // a burst of them wakes the caller once.
    virtual Wake Wait(long timeoutMs) = 0;
    // What it listens to, for usbscan's --log and the documentation.
    virtual std::string Describe() const = 0;
    // False for the timer that stands in for missing events: every wake is
    // then a tick, and a tick is worth a rescan only at its interval.
    virtual bool HasEvents() const { return true; }
};

enum class EventKind {
    Auto,     // the best this system has
    Udev,     // libudev's monitor of udevd's events (Linux, when built in)
    Kernel,   // the kernel's uevent netlink socket (Linux)
    Windows,  // device-instance notifications, else device-interface ones (Windows)
    Poll,     // no events: a rescan at every interval
};

// A source of the machine's USB device events. When the kind asked for
// cannot be had, *fallback receives why, and the result is the polling
// timer (never null). anyThread: its Wait may be called from any thread,
// one at a time (on Windows this rules out the device-interface
// notifications, which come to the window of the thread that opened them).
std::unique_ptr<EventSource> OpenDeviceEvents(EventKind kind, Waker& waker, long intervalMs,
                                              std::string* fallback, bool anyThread = false);

// A source that wakes when the file is written, replaced, created or
// removed: inotify on its folder on Linux, a change notification on
// Windows, else a comparison of its size and time at every interval (and
// *fallback says so).
std::unique_ptr<EventSource> OpenFileEvents(const std::string& path, Waker& waker, long intervalMs,
                                            std::string* fallback);

// The file compared at every interval (--events=poll, and where no
// notification can be had).
std::unique_ptr<EventSource> OpenFilePolling(const std::string& path, Waker& waker, long intervalMs);

// The timer: every wake after intervalMs is an Event.
std::unique_ptr<EventSource> OpenPolling(Waker& waker, long intervalMs);

// --events' values: auto, udev, kernel, windows, poll.
bool ParseEventKind(const std::string& text, EventKind* kind);
// Why this build on this system has no such source (udev and the kernel's
// uevents are Linux's, device notifications Windows'), or empty when it has
// it; auto and poll are everywhere.
std::string EventKindMissing(EventKind kind);
// The sources this build has, as --events names them: "auto, udev, kernel
// or poll" on Linux, "auto, windows or poll" on Windows.
std::string EventKindsBuiltIn();

// Waits for the next change worth a rescan: an event, then quiet for the
// settle time (a burst gives one wake). A burst that never ends is cut off
// BurstCutMs after its first event, or when limitMs runs out, so that what
// keeps changing is still shown at least that often. Event, Stop, or
// Timeout when limitMs (negative: none) passed before any event.
constexpr int kMaxBurstSettles = 10;
constexpr long kMaxBurstMs = 400;
// Ten settle times, but no more than 400 ms unless one settle time is
// longer: a page is then at most about that far behind a file rewritten
// faster than it settles (with a 250 ms settle: 400 ms, not 2.5 s).
long BurstCutMs(long settleMs);
Wake WaitForChange(EventSource& source, long settleMs, long limitMs);

// The clock the burst is timed by: the steady clock, or a test's own.
struct BurstClock {
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~BurstClock() = default;
    virtual time_point now() const { return std::chrono::steady_clock::now(); }
};
Wake WaitForChange(EventSource& source, long settleMs, long limitMs, const BurstClock& clock);

// For the sources: waits on the waker alone, at most timeoutMs (negative:
// without a limit); Stop or Timeout.
Wake SleepUnlessStopped(Waker& waker, long timeoutMs);

}  // namespace events
}  // namespace vorn

#endif  // VORN_EVENTS_EVENT_SOURCES_H
