// The parts of the event sources that every system shares: the timer that
// stands in for missing events, and a file compared at every interval.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "events/event_sources.h"
#include "events/event_sources_platform.h"

namespace vorn {
namespace events {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds, and a moment already past gives 0, since a negative wait
// would mean one without a limit.
long MillisecondsUntil(Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return left < 0 ? 0 : static_cast<long>(left);
}

// Waits for the earlier of the caller's limit and the next tick; true when
// the tick came, with *wake Stop or Timeout otherwise.
class Ticker {
public:
    // The first tick is due one full interval after construction, not at once.
    Ticker(Waker& waker, long intervalMs)
        : m_waker(waker), m_interval(std::chrono::milliseconds(intervalMs)), m_next(Clock::now() + m_interval) {}

    bool NextTick(Clock::time_point limit, bool limited, Wake* wake) {
        for (;;) {
            if (m_waker.Raised()) {
                *wake = Wake::Stop;
                return false;
            }
            Clock::time_point now = Clock::now();
            // The caller's limit first: a scan that takes longer than the
            // interval always finds a tick due.
            if (limited && now >= limit) {
                *wake = Wake::Timeout;
                return false;
            }
            if (now >= m_next) {
                // A late tick does not make up for the ones it missed.
                m_next = now + m_interval;
                return true;
            }
            // The cast drops the fraction of a millisecond, so 0.4 ms left would become a wait of
            // 0 and the loop would spin; the extra 1 makes the sleep end just past the moment
            // waited for.
            Clock::time_point until = limited && limit < m_next ? limit : m_next;
            if (SleepUnlessStopped(m_waker, MillisecondsUntil(until) + 1) == Wake::Stop) {
                *wake = Wake::Stop;
                return false;
            }
        }
    }

private:
    // Held by reference, so the waker must outlive the ticker and the source that holds it.
    Waker& m_waker;
    Clock::duration m_interval;
    // Kept from one call to the next, so a wait that times out does not put the tick off: with an
    // interval of 1000 ms and waits of 300 ms, the fourth wait gets it.
    Clock::time_point m_next;
};

class PollingSource : public EventSource {
public:
    PollingSource(Waker& waker, long intervalMs) : m_ticker(waker, intervalMs), m_intervalMs(intervalMs) {}

    Wake Wait(long timeoutMs) override {
        Wake wake = Wake::Timeout;
        // A negative timeout puts the limit in the past, which does no harm because limited is
        // then false and the limit is not looked at.
        return m_ticker.NextTick(Clock::now() + std::chrono::milliseconds(timeoutMs), timeoutMs >= 0, &wake)
                   ? Wake::Event
                   : wake;
    }
    std::string Describe() const override { return "a rescan every " + std::to_string(m_intervalMs) + " ms"; }
    bool HasEvents() const override { return false; }

private:
    Ticker m_ticker;
    long m_intervalMs;
};

class FilePollingSource : public EventSource {
public:
    FilePollingSource(const std::string& path, Waker& waker, long intervalMs)
        : m_path(path), m_ticker(waker, intervalMs), m_intervalMs(intervalMs), m_last(FileStamp::Of(path)) {}

    Wake Wait(long timeoutMs) override {
        // Fixed once for the whole call, so ticks that find the file unchanged do not extend the
        // wait.
        Clock::time_point limit = Clock::now() + std::chrono::milliseconds(timeoutMs);
        Wake wake = Wake::Timeout;
        while (m_ticker.NextTick(limit, timeoutMs >= 0, &wake)) {
            FileStamp now = FileStamp::Of(m_path);
            if (now != m_last) {
                // Stored before the return, so each difference is reported once.
                m_last = now;
                return Wake::Event;
            }
        }
        return wake;
    }
    std::string Describe() const override {
        return m_path + ", compared every " + std::to_string(m_intervalMs) + " ms";
    }

private:
    std::string m_path;
    Ticker m_ticker;
    long m_intervalMs;
    // First taken at construction, so a change made between opening the source and the first Wait
    // still counts.
    FileStamp m_last;
};

}  // namespace

FileStamp FileStamp::Of(const std::string& path) {
    FileStamp stamp;
    std::error_code error;
    std::filesystem::path p(path);
    stamp.exists = std::filesystem::exists(p, error);
    // A missing file keeps size and time at 0, so two looks at it compare equal and no event comes
    // while it stays away.
    if (!stamp.exists) return stamp;
    stamp.size = std::filesystem::file_size(p, error);
    if (error) stamp.size = static_cast<std::uintmax_t>(-1);
    stamp.time = std::filesystem::last_write_time(p, error).time_since_epoch().count();
    return stamp;
}

namespace {
const struct {
    const char* name;
    EventKind kind;
} kKinds[] = {{"auto", EventKind::Auto},
              {"udev", EventKind::Udev},
              {"kernel", EventKind::Kernel},
              {"windows", EventKind::Windows},
              {"poll", EventKind::Poll}};
}  // namespace

std::string EventKindsBuiltIn() {
    std::vector<const char*> names;
    for (const auto& k : kKinds) {
        // Gathered before any text is built, because the last separator depends on how many names
        // remain: without udev and windows the result is "auto, kernel or poll".
        if (EventKindMissing(k.kind).empty()) names.push_back(k.name);
    }
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
        text += names[i];
    }
    return text;
}

// The match is exact, and *kind stays untouched when there is none. A kind this system lacks is
// accepted too; EventKindMissing tells those apart.
bool ParseEventKind(const std::string& text, EventKind* kind) {
    for (const auto& k : kKinds) {
        if (text == k.name) {
            *kind = k.kind;
            return true;
        }
    }
    return false;
}

long BurstCutMs(long settleMs) {
    const long settles = settleMs * kMaxBurstSettles;
    // A settle time of 20 ms gives 200, 100 gives 400 instead of 1000, and 600 gives 600.
    return std::min(settles, std::max(settleMs, kMaxBurstMs));
}

Wake WaitForChange(EventSource& source, long settleMs, long limitMs, const BurstClock& clock) {
    Wake wake = source.Wait(limitMs);
    // A timer tick is returned as it is: settling on it would only wait for further ticks.
    if (wake != Wake::Event || !source.HasEvents()) return wake;
    const BurstClock::time_point now = clock.now();
    BurstClock::time_point cutOff = now + std::chrono::milliseconds(BurstCutMs(settleMs));
    // The caller's limit cuts a burst short too: events that keep coming
    // must not carry a watch past its end.
    if (limitMs >= 0) cutOff = std::min(cutOff, now + std::chrono::milliseconds(limitMs));
    for (;;) {
        // Clamped at 0 because Wait takes a negative time as no limit.
        const long left = static_cast<long>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(cutOff - clock.now()).count()));
        wake = source.Wait(std::min(settleMs, left));
        if (wake == Wake::Stop) return wake;
        // Timeout here means the burst went quiet, and since the first event has been consumed
        // already, the caller must still hear Event.
        if (wake == Wake::Timeout || clock.now() >= cutOff) return Wake::Event;
    }
}

Wake WaitForChange(EventSource& source, long settleMs, long limitMs) {
    return WaitForChange(source, settleMs, limitMs, BurstClock());
}

std::unique_ptr<EventSource> OpenPolling(Waker& waker, long intervalMs) {
    return std::make_unique<PollingSource>(waker, intervalMs);
}

std::unique_ptr<EventSource> OpenFilePolling(const std::string& path, Waker& waker, long intervalMs) {
    return std::make_unique<FilePollingSource>(path, waker, intervalMs);
}

}  // namespace events
}  // namespace vorn
