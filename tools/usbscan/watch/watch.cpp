#include "watch/watch.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "model/json.h"

namespace usbscan {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string NowText() {
    using namespace std::chrono;
    const system_clock::time_point now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const long ms = static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
}

namespace {

// The time left of the setup's limit, for the next wait.
class Deadline {
public:
    explicit Deadline(long timeoutMs)
        : m_limited(timeoutMs >= 0), m_end(Clock::now() + std::chrono::milliseconds(m_limited ? timeoutMs : 0)) {}
    // A wait without a limit may still end early (an interrupted call):
    // only a limit that has passed ends the watch.
    bool Passed() const { return m_limited && Left() == 0; }
    // Milliseconds left: -1 without a limit, 0 once the limit has passed.
    long Left() const {
        if (!m_limited) return -1;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - Clock::now()).count();
        return ms < 0 ? 0 : static_cast<long>(ms);
    }

private:
    bool m_limited;
    Clock::time_point m_end;
};

// A rescan that fails keeps the last scan; its message is shown once until
// a rescan works again.
bool Rescan(const WatchSetup& setup, StationScan* scan, std::string* lastError) {
    std::string error;
    if (setup.scan(scan, &error)) {
        lastError->clear();
        return true;
    }
    if (error != *lastError && setup.note) setup.note(error + "; keeping the last scan");
    *lastError = error;
    return false;
}

}  // namespace

WatchEnd RunWatch(const WatchSetup& setup, StationScan first, bool json) {
    StationScan last = std::move(first);
    std::string lastError;
    Deadline deadline(setup.timeoutMs);
    for (;;) {
        // Looked at before every wait: events that keep coming, or a scan
        // longer than the interval, must not carry the watch past it.
        if (deadline.Passed()) return WatchEnd::TimedOut;
        // Before every wait: after a timeout, and after a rescan that
        // changed nothing (a polled source wakes the watch that often).
        if (setup.tick) setup.tick();
        long limit = deadline.Left();
        if (setup.tick && (limit < 0 || limit > setup.tickMs)) limit = setup.tickMs;
        Wake wake = WaitForChange(*setup.source, setup.settleMs, limit);
        if (wake == Wake::Stop) return WatchEnd::Stopped;
        if (wake == Wake::Timeout) {
            if (deadline.Passed()) return WatchEnd::TimedOut;
            continue;
        }
        StationScan next;
        if (!Rescan(setup, &next, &lastError)) continue;
        std::vector<PortChange> changes = DiffScans(last, next);
        if (!changes.empty()) {
            const std::string time = setup.clock();
            std::string text;
            const std::string localTime = setup.shortLines && !json ? setup.localClock() : std::string();
            const int burning = static_cast<int>(next.burnDevices.size());
            for (const PortChange& change : changes) {
                if (json) {
                    text += RenderChangeJson(change, time);
                } else if (setup.shortLines) {
                    text += RenderChangeShort(change, localTime, burning, setup.shortStyle);
                } else {
                    text += RenderChangeLine(change, time);
                }
            }
            // A write given up because a stop was asked for is a stop.
            if (!setup.out(text)) return setup.stop->Requested() ? WatchEnd::Stopped : WatchEnd::WriteFailed;
            if (setup.changed) setup.changed(next, changes, time);
        }
        last = std::move(next);
        if (setup.stop->Requested()) return WatchEnd::Stopped;
    }
}

constexpr long kStatusEveryMs = 1000;

WaitEnd WaitForBurnDevices(const WatchSetup& setup, long count, StationScan* last) {
    std::string lastError;
    Deadline deadline(setup.timeoutMs);
    for (;;) {
        if (setup.reached ? setup.reached(*last) : static_cast<long>(last->burnDevices.size()) >= count)
            return WaitEnd::Reached;
        // One reading of the clock: read twice, the time left could pass
        // its end between the two, and the status would say "0 s left".
        long limit = deadline.Left();
        if (limit == 0) return WaitEnd::TimedOut;
        if (setup.status) {
            setup.status(*last, limit);
            if (limit < 0 || limit > kStatusEveryMs) limit = kStatusEveryMs;
        }
        Wake wake = WaitForChange(*setup.source, setup.settleMs, limit);
        if (wake == Wake::Stop) return WaitEnd::Stopped;
        if (wake == Wake::Timeout) {
            if (deadline.Passed()) return WaitEnd::TimedOut;
            continue;
        }
        StationScan next;
        if (Rescan(setup, &next, &lastError)) *last = std::move(next);
    }
}

}  // namespace usbscan

