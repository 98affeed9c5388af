#include "serve/serve.h"

#include <algorithm>

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "model/json.h"

namespace usbscan {

namespace {

// A JSON line as the feed keeps it: without its line end, which the event
// stream's framing replaces.
std::string WithoutLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// What the arenas keep free goes back to the system when the readers
// have fallen to half of what they were at the last give-back, or to
// none: not on every departure, since each walks every arena.
class GiveBack {
public:
    void ReaderLeft(std::size_t left) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (left > m_high) m_high = left;
        if (left != 0 && left * 2 > m_high) return;
        m_high = left;
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }
private:
    std::mutex m_mutex;
    std::size_t m_high = 0;
};

}  // namespace

// The server has a thread per connection, and every new reader of the
// events gets the whole station (a few hundred kB at 500 devices) in
// copies its thread makes and frees. glibc gives every thread an arena of
// its own and, after the first large block is freed, raises the size from
// which blocks are mapped on their own, so those copies end up in heaps
// that stay resident after the readers left. Two arenas, and blocks from
// 128 kB always mapped apart (a fixed threshold stops glibc raising it),
// keep the server's size near what it holds at the moment.
void BoundMalloc() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

EventFeed::Cursor::~Cursor() {
    if (counted) counted->ReaderLeft();
}

void EventFeed::OnReaderLeft(std::function<void(std::size_t)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readerLeft = std::move(hook);
}

void EventFeed::ReaderLeft() {
    std::function<void(std::size_t)> hook;
    std::size_t left = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        left = --m_readers;
        hook = m_readerLeft;
    }
    if (hook) hook(left);
}

EventFeed::EventFeed(std::size_t keep) : m_keep(keep > 0 ? keep : 1) {}

void EventFeed::Publish(std::string state, std::vector<std::string> lines) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state = std::make_shared<const std::string>(std::move(state));
        for (std::string& line : lines) {
            m_lines.push_back(std::make_shared<const std::string>(std::move(line)));
            if (m_lines.size() > m_keep) {
                m_lines.pop_front();
                ++m_first;
            }
        }
    }
    m_wake.notify_all();
}

void EventFeed::Close() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_wake.notify_all();
}

EventFeed::Read EventFeed::Next(Cursor& cursor, std::vector<Line>* lines, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto ready = [this, &cursor] { return m_closed || !cursor.started || cursor.next < m_first + m_lines.size(); };
    if (!m_wake.wait_for(lock, wait, ready)) return Read::Timeout;
    if (m_closed) return Read::Closed;
    lines->clear();
    const uint64_t last = m_first + m_lines.size();
    if (!cursor.started || cursor.next < m_first) {
        // New, or so far behind that what it missed is gone: the state as
        // it is now stands for all of it.
        lines->push_back(m_state);
    } else {
        for (uint64_t i = cursor.next; i < last; ++i) lines->push_back(m_lines[static_cast<std::size_t>(i - m_first)]);
    }
    if (!cursor.started && m_readerLeft) {
        cursor.counted = this;
        ++m_readers;
    }
    cursor.started = true;
    cursor.next = last;
    return Read::Lines;
}

StationFeed::StationFeed(const StationScan& first, const std::string& time) {
    ScanDocument document = RenderDocument(first);
    m_tree = std::make_shared<const std::string>(std::move(document.indented));
    m_events.Publish(WithoutLineEnd(ScanJsonLine(document.line, time)), {});
}

void StationFeed::Changed(const StationScan& scan, const std::vector<PortChange>& changes, const std::string& time) {
    // Written once: /api/tree serves the indented document, the event
    // stream's state carries the same on one line.
    ScanDocument document = RenderDocument(scan);
    // The document first: a page that hears of a change and asks for the
    // tree gets the tree with the change in it.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tree = std::make_shared<const std::string>(std::move(document.indented));
    }
    std::vector<std::string> lines;
    lines.reserve(changes.size());
    for (const PortChange& change : changes) lines.push_back(WithoutLineEnd(RenderChangeJson(change, time)));
    m_events.Publish(WithoutLineEnd(ScanJsonLine(document.line, time)), std::move(lines));
}

std::shared_ptr<const std::string> StationFeed::Tree() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tree;
}

bool ServeWatch(const ServeAddress& address, WatchSetup setup, StationScan first,
                const std::function<void(const std::string&)>& say, std::string* error,
                std::function<std::shared_ptr<const std::string>()> history) {
    BoundMalloc();
    StationFeed station(first, setup.clock());
    GiveBack giveBack;
    station.Events().OnReaderLeft([&giveBack](std::size_t left) { giveBack.ReaderLeft(left); });
    WebServer server;
    for (const WebAsset& asset : WebAssets()) server.Asset(asset);
    server.Json("/api/tree", [&station] { return station.Tree(); });
    server.Events("/api/events", station.Events());
    if (history) server.Json("/api/history", history);
    if (!server.Listen(address, error)) return false;
    server.Start();
    say("usbscan: the dashboard is at " + ServeUrl(address.host, server.Port()) + " (Ctrl-C stops it)\n");

    // The page is the output; nothing goes to standard output per change.
    setup.out = [](const std::string&) { return true; };
    // The page first, then whoever else was told (a publisher to the line).
    auto also = std::move(setup.changed);
    setup.changed = [&station, &also](const StationScan& scan, const std::vector<PortChange>& changes,
                                      const std::string& time) {
        station.Changed(scan, changes, time);
        if (also) also(scan, changes, time);
    };
    RunWatch(setup, std::move(first), true);
    station.Events().Close();
    server.Stop();
    return true;
}

}  // namespace usbscan
