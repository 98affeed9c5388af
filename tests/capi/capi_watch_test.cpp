// The C interface's watch as a host meets it: a topology file rewritten
// step by step gives usbscan --watch's changes in its order, with the
// states before and after; a close wakes every waiting thread; a host that
// reads slowly gets the net difference, and one snapshot in place of more
// changes than it allows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vornusbscan.h"

namespace {

// Runs watches against a topology file that changes while they are open. A WatchedFile starts as
// the idle station and Become swaps in the next step; the watch on its path then hands out events
// through vornusb_watch_next. The first event is the starting snapshot, which has to be taken
// before any change is expected. Each event is read, copied into plain values where needed, and
// freed before the watch is closed. The other tests cover waking blocked readers, a host that
// falls behind, and refused or NULL arguments.
std::string Step(const char* name) { return std::string(VORN_TOPOLOGIES_DIR "/watch/") + name; }

// Binary mode keeps the bytes as they are on Windows too. A file that cannot be opened gives an
// empty string and no error.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A topology file that a test rewrites the way a tool would: written
// beside it, then renamed over it.
class WatchedFile {
public:
    // The file exists with valid content before any watch is opened on it. Each test passes a name
    // of its own, since two tests using one name at the same time would rewrite each other's file.
    explicit WatchedFile(const char* name) : m_path(::testing::TempDir() + name) { Become("0-idle.json"); }
    ~WatchedFile() { std::remove(m_path.c_str()); }
    // Puts a step's content in place under the watched name. It returns void because ASSERT_EQ
    // needs that; a failed rename ends this function, not the calling test.
    void Become(const char* step) {
        const std::string next = m_path + ".new";
        {
            // The inner block closes the stream, so the whole content is written out before the
            // file is renamed.
            std::ofstream out(next, std::ios::binary | std::ios::trunc);
            out << Read(Step(step));
        }
        // On Windows rename does not replace an existing file, so the old one goes first. For a
        // moment there is no file under the watched name, and a watch that looks just then must
        // not report a change for it.
        std::remove(m_path.c_str());
        ASSERT_EQ(std::rename(next.c_str(), m_path.c_str()), 0);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// One change event as plain values, with its strings copied so that it outlives
// vornusb_event_free. A state of -1 means that the port is not in that scan at all.
struct Seen {
    std::string change, portKey;
    int32_t before, after;
    bool operator==(const Seen& o) const {
        return change == o.change && portKey == o.portKey && before == o.before && after == o.after;
    }
};

// Lets a failed comparison print readable entries, with the states as numbers.
std::ostream& operator<<(std::ostream& out, const Seen& s) {
    return out << s.change << " " << s.portKey << " " << s.before << "->" << s.after;
}

// The root hub's key in the step files. Adding "-1.2" names port 2 of the hub on root port 1.
const std::string kRoot = "ROOT_HUB30#4&2a6d1c3b&0&0";

// The first event of every watch: the scan it started from.
void ExpectSnapshot(vornusb_watch* watch, size_t burnDevices) {
    vornusb_event* event = nullptr;
    ASSERT_EQ(vornusb_watch_next(watch, 10000, &event), VORNUSB_OK);
    EXPECT_EQ(vornusb_event_kind(event), VORNUSB_EVENT_SNAPSHOT);
    EXPECT_STREQ(vornusb_event_change(event), "");
    EXPECT_EQ(vornusb_scan_burn_device_count(vornusb_event_scan(event)), burnDevices);
    // A snapshot is about the whole tree and no single port, so its node is the root of the scan
    // it carries.
    EXPECT_EQ(vornusb_event_node(event), vornusb_scan_root(vornusb_event_scan(event)));
    vornusb_event_free(event);
}

// One watch lives through all the steps, so each list holds the changes from the step before it,
// and moving or dropping a step changes what the next should report. Within a step the changes
// follow the ports' order: "-1", "-1.2", "-1.4", "-2".
TEST(CWatch, RewrittenTopologyGivesEachChangeInUsbscansOrder) {
    // The port is there with nothing on it, as opposed to -1 for a port that is not there.
    const int32_t E = VORNUSB_STATE_EMPTY;
    const struct {
        const char* step;
        std::vector<Seen> changes;
    } steps[] = {
        {"1-unconfigured.json", {{"device-arrived", kRoot + "-1.2", E, VORNUSB_STATE_NOT_CONFIGURED}}},
        {"2-configured.json", {{"burn-changed", kRoot + "-1.2", VORNUSB_STATE_NOT_CONFIGURED, VORNUSB_STATE_BURNING}}},
        {"3-second-board.json",
         {{"burn-arrived", kRoot + "-1.4", E, VORNUSB_STATE_BURNING},
          {"device-arrived", kRoot + "-2", E, VORNUSB_STATE_DEVICE}}},
        // The ports below a hub that left are gone, not empty: -1.
        {"4-hub-unplugged.json",
         {{"hub-left", kRoot + "-1", VORNUSB_STATE_HUB, E},
          {"burn-left", kRoot + "-1.2", VORNUSB_STATE_BURNING, -1},
          {"burn-left", kRoot + "-1.4", VORNUSB_STATE_BURNING, -1}}},
        {"5-hub-back.json",
         {{"hub-arrived", kRoot + "-1", E, VORNUSB_STATE_HUB},
          {"burn-arrived", kRoot + "-1.2", -1, VORNUSB_STATE_BURNING},
          {"burn-arrived", kRoot + "-1.4", -1, VORNUSB_STATE_BURNING}}},
        {"6-board-left.json",
         {{"burn-left", kRoot + "-1.2", VORNUSB_STATE_BURNING, E},
          {"device-left", kRoot + "-2", VORNUSB_STATE_DEVICE, E}}},
    };
    // The file's notifications, and its size and time compared.
    for (int events : {VORNUSB_EVENTS_AUTO, VORNUSB_EVENTS_POLL}) {
        SCOPED_TRACE(events == VORNUSB_EVENTS_AUTO ? "notifications" : "polling");
        WatchedFile file("capi-watch-sequence.json");
        vornusb_watch* watch = nullptr;
        ASSERT_EQ(vornusb_watch_open(events, file.path().c_str(), 20, 0, &watch), VORNUSB_OK);
        EXPECT_NE(std::string(vornusb_watch_source(watch)).find("capi-watch-sequence.json"), std::string::npos)
            << vornusb_watch_source(watch);
        // Taken first so that the loop below sees only changes.
        ExpectSnapshot(watch, 0);
        for (const auto& step : steps) {
            SCOPED_TRACE(step.step);
            file.Become(step.step);
            std::vector<Seen> seen;
            // Reads exactly as many events as the step should give. If one is missing, the wait
            // runs out and the assertion ends the test; one too many is caught by the extra wait
            // after the loop.
            for (size_t i = 0; i < step.changes.size(); ++i) {
                vornusb_event* event = nullptr;
                ASSERT_EQ(vornusb_watch_next(watch, 10000, &event), VORNUSB_OK);
                ASSERT_EQ(vornusb_event_kind(event), VORNUSB_EVENT_CHANGE);
                seen.push_back({vornusb_event_change(event), vornusb_event_port_key(event),
                                vornusb_event_state_before(event), vornusb_event_state_after(event)});
                // The node is the port itself, with its facts, in the scan
                // after the change (before it, for one that left).
                const vornusb_node* node = vornusb_event_node(event);
                EXPECT_STREQ(vornusb_node_port_key(node), vornusb_event_port_key(event));
                // For "burn-left" the node comes from the scan before the change and shows the
                // state before. For "burn-arrived" or "burn-changed" it shows the state after.
                const bool left = seen.back().change.find("-left") != std::string::npos;
                EXPECT_EQ(vornusb_node_state(node), left ? seen.back().before : seen.back().after);
                // A port that left or came with its hub names the hub.
                const bool withHub = step.changes.size() == 3 && seen.back().change.compare(0, 4, "burn") == 0;
                EXPECT_EQ(vornusb_event_under_hub(event), withHub ? kRoot + "-1" : std::string());
                vornusb_event_free(event);
            }
            EXPECT_EQ(seen, step.changes);
            vornusb_event* extra = nullptr;
            // Nothing more may follow a step, and a wait that runs out leaves the event NULL.
            EXPECT_EQ(vornusb_watch_next(watch, 100, &extra), VORNUSB_WATCH_TIMEOUT);
            EXPECT_EQ(extra, nullptr);
        }
        vornusb_watch_close(watch);
    }
}

TEST(CWatch, CloseWakesEveryWaitingThread) {
    for (bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stop, then close" : "close");
        WatchedFile file("capi-watch-close.json");
        vornusb_watch* watch = nullptr;
        // With an interval this long the timer is not what ends the waits; the stop or close has
        // to do it.
        ASSERT_EQ(vornusb_watch_open(VORNUSB_EVENTS_AUTO, file.path().c_str(), 3600 * 1000, 0, &watch), VORNUSB_OK);
        ExpectSnapshot(watch, 0);
        // One waits on the file's notifications, the others for what it finds.
        std::atomic<int> closed{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < 3; ++i) {
            waiters.emplace_back([&] {
                vornusb_event* event = nullptr;
                // Counts a waiter only if it was told of the close and got no event. The counter
                // is atomic because three threads raise it.
                if (vornusb_watch_next(watch, -1, &event) == VORNUSB_WATCH_CLOSED && !event) ++closed;
            });
        }
        // Gives the threads time to be inside the call, since the point is to wake waiters that
        // are already blocked. The check after it shows that none came back early.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(closed.load(), 0);
        const auto start = std::chrono::steady_clock::now();
        if (stopFirst) {
            // A stop wakes them and leaves the watch; a later call is closed at once.
            vornusb_watch_stop(watch);
            // The waiters are joined while the watch still exists; the stop alone must have let
            // them go.
            for (std::thread& waiter : waiters) waiter.join();
            vornusb_event* event = nullptr;
            // Would wait without end if the stop had only woken the threads of that moment and not
            // marked the watch as stopped.
            EXPECT_EQ(vornusb_watch_next(watch, -1, &event), VORNUSB_WATCH_CLOSED);
            vornusb_watch_close(watch);
        } else {
            // Here the close meets threads that are still waiting in the watch, so it has to deal
            // with them itself; they are joined only afterwards.
            vornusb_watch_close(watch);
            for (std::thread& waiter : waiters) waiter.join();
        }
        // Measured after the joins, so it covers the time until the last waiter is back.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(closed.load(), 3);
    }
}

// The machine's own events: opened and closed the same way, whatever this
// system has (a timer where it has none).
TEST(CWatch, TheMachinesWatchOpensAndCloses) {
    for (int events : {VORNUSB_EVENTS_AUTO, VORNUSB_EVENTS_POLL}) {
        vornusb_watch* watch = nullptr;
        // No topology path means the machine itself. Either accepted status must come with a
        // working watch, which the calls below go on to use.
        const int status = vornusb_watch_open(events, nullptr, 3600 * 1000, 0, &watch);
        ASSERT_TRUE(status == VORNUSB_OK || status == VORNUSB_ERROR_MODULE_PATH) << status;
        EXPECT_STRNE(vornusb_watch_source(watch), "");
        vornusb_event* event = nullptr;
        // A wait of 0 is enough, as the starting snapshot is ready once the open has returned.
        ASSERT_EQ(vornusb_watch_next(watch, 0, &event), VORNUSB_OK);
        EXPECT_EQ(vornusb_event_kind(event), VORNUSB_EVENT_SNAPSHOT);
        vornusb_event_free(event);
        std::thread waiter([watch] {
            vornusb_event* none = nullptr;
            EXPECT_EQ(vornusb_watch_next(watch, -1, &none), VORNUSB_WATCH_CLOSED);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The close has to come before the join: the waiter has no time limit and returns only
        // when the watch is closed.
        vornusb_watch_close(watch);
        waiter.join();
    }
}

// From the idle station to the last step the net difference is three changes. A limit of 0 hands
// them out one by one, while with a limit of 2 the three are too many and one snapshot replaces
// them.
TEST(CWatch, ASlowReaderGetsTheNetChangeOrOneSnapshot) {
    const struct {
        size_t maxChanges;
        bool snapshot;
    } cases[] = {{0, false}, {2, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxChanges);
        WatchedFile file("capi-watch-slow.json");
        vornusb_watch* watch = nullptr;
        ASSERT_EQ(vornusb_watch_open(VORNUSB_EVENTS_AUTO, file.path().c_str(), 20, c.maxChanges, &watch), VORNUSB_OK);
        ExpectSnapshot(watch, 0);
        // Five steps while the host does not read: from the idle station
        // to two boards and a device, with a hub gone and back between.
        for (const char* step :
             {"1-unconfigured.json", "2-configured.json", "3-second-board.json", "4-hub-unplugged.json", "5-hub-back.json"}) {
            file.Become(step);
            // A little longer than the interval given at the open, so the watch has a chance to
            // see each step on its own and must still combine them.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        std::vector<std::string> seen;
        vornusb_event* event = nullptr;
        ASSERT_EQ(vornusb_watch_next(watch, 10000, &event), VORNUSB_OK);
        if (c.snapshot) {
            EXPECT_EQ(vornusb_event_kind(event), VORNUSB_EVENT_SNAPSHOT);
            EXPECT_EQ(vornusb_scan_burn_device_count(vornusb_event_scan(event)), 2u);
            vornusb_event_free(event);
        } else {
            // The first event is already in hand, so each round uses and frees one before asking
            // for the next. The loop ends when no more comes in time.
            for (;;) {
                EXPECT_EQ(vornusb_event_kind(event), VORNUSB_EVENT_CHANGE);
                seen.push_back(std::string(vornusb_event_change(event)) + " " + vornusb_event_port_key(event));
                vornusb_event_free(event);
                if (vornusb_watch_next(watch, 500, &event) != VORNUSB_OK) break;
            }
            // The unconfigured state in between is gone: "-1.2" went from empty to burning, a
            // single "burn-arrived". The hub left and came back, so it does not appear.
            EXPECT_EQ(seen, (std::vector<std::string>{"burn-arrived " + kRoot + "-1.2", "burn-arrived " + kRoot + "-1.4",
                                                      "device-arrived " + kRoot + "-2"}));
        }
        // Holds for both cases: after a snapshot, the changes it replaced must not follow as well.
        EXPECT_EQ(vornusb_watch_next(watch, 300, &event), VORNUSB_WATCH_TIMEOUT);
        vornusb_watch_close(watch);
    }
}

TEST(CWatch, RefusalsAndNull) {
    vornusb_watch* watch = reinterpret_cast<vornusb_watch*>(1);
    // Nothing creates this file. The string has to outlive the table below, which keeps only its
    // c_str().
    const std::string missing = ::testing::TempDir() + "capi-watch-missing.json";
    const struct {
        const char* what;
        int events;
        const char* path;
        int32_t interval;
        int status;
    } cases[] = {
        {"a source that does not exist", 99, nullptr, 0, VORNUSB_ERROR_INVALID_ARGUMENT},
        {"a negative interval", VORNUSB_EVENTS_POLL, nullptr, -5, VORNUSB_ERROR_INVALID_ARGUMENT},
        {"a missing topology", VORNUSB_EVENTS_AUTO, missing.c_str(), 0, VORNUSB_ERROR_TOPOLOGY},
        {"a malformed topology", VORNUSB_EVENTS_AUTO, VORN_TOPOLOGIES_DIR "/malformed.json", 0, VORNUSB_ERROR_TOPOLOGY},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vornusb_watch_open(c.events, c.path, c.interval, 0, &watch), c.status) << c.what;
        EXPECT_EQ(watch, nullptr) << c.what;
    }
    EXPECT_EQ(vornusb_watch_open(VORNUSB_EVENTS_AUTO, nullptr, 0, 0, nullptr), VORNUSB_ERROR_INVALID_ARGUMENT);
    vornusb_event* event = reinterpret_cast<vornusb_event*>(1);
    // A NULL watch is an invalid argument and not a closed one, and the event pointer must still
    // be overwritten with NULL.
    EXPECT_EQ(vornusb_watch_next(nullptr, 0, &event), VORNUSB_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(event, nullptr);
    EXPECT_STREQ(vornusb_watch_source(nullptr), "");
    vornusb_watch_stop(nullptr);
    vornusb_watch_close(nullptr);
    EXPECT_EQ(vornusb_event_kind(nullptr), 0);
    EXPECT_STREQ(vornusb_event_change(nullptr), "");
    EXPECT_STREQ(vornusb_event_port_key(nullptr), "");
    EXPECT_STREQ(vornusb_event_under_hub(nullptr), "");
    // The same -1 as for a port that is not in a scan.
    EXPECT_EQ(vornusb_event_state_before(nullptr), -1);
    EXPECT_EQ(vornusb_event_state_after(nullptr), -1);
    EXPECT_EQ(vornusb_event_node(nullptr), nullptr);
    EXPECT_EQ(vornusb_event_scan(nullptr), nullptr);
    vornusb_event_free(nullptr);
    // The exact wording is checked, so a change of these texts in the library has to be made here
    // too.
    EXPECT_STREQ(vornusb_status_text(VORNUSB_WATCH_TIMEOUT), "the time passed without a change");
    EXPECT_STREQ(vornusb_status_text(VORNUSB_WATCH_CLOSED), "the watch was closed");
}

}  // namespace
