// usbscan --watch below its event sources: the diff of two scans port by
// port, and the loop that turns wakes into rescans and rescans into lines.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include <nlohmann/json.hpp>

#include "log_collector.h"
#include "manager/usb_device_manager.h"
#include "model/json.h"
#include "model/snapshot.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "watch/watch.h"
#include "events/event_sources_platform.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <cfgmgr32.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#endif

namespace usbscan {
namespace {

#if defined(__linux__)
using vorn::events::IsUsbUevent;
#endif
#if defined(_WIN32)
using vorn::events::ConfigManagerNotifications;
using vorn::events::UseConfigManagerNotifications;
#endif

// Small machines, written the way topology files are.
std::string Board(int n, int config = 1, const char* pid = "C003") {
    // The number goes into the interface path alone, so two boards with the same pid differ by
    // that path, which the swap case below relies on. The doubled backslashes in the raw strings
    // are JSON escapes and reach the topology as single ones. Config 0 makes a board without a
    // configuration, and pid C004 one that is not in burning mode.
    return std::string(R"({"device": {"hardwareIds": ["USB\\VID_5A17&PID_)") + pid + R"(&REV_0100"],)" +
           R"("interfacePath": "\\\\?\\USB#VID_5A17&PID_)" + pid + "#board" + std::to_string(n) +
           R"("}, "config": )" + std::to_string(config) + "}";
}
const std::string kKeyboard = R"({"device": {"hardwareIds": ["USB\\VID_046D&PID_C31C&REV_6400"]}})";
const std::string kEmpty = "null";
// Statuses 2 and 4 both give a port in error and differ in the cause: enumeration failed and
// over-current.
const std::string kDead = R"({"status": 2})";
const std::string kOverCurrent = R"({"status": 4})";
std::string Hub(const std::string& name, const std::vector<std::string>& ports) {
    // The name goes into the JSON unescaped, so it must not hold a bare quote or backslash. A
    // port's place in the list gives its number, starting at 1.
    std::string text = R"({"hub": {"name": ")" + name + R"(", "ports": [)";
    for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + ports[i];
    return text + "]}}";
}
// A hub that cannot be opened: error 5 (access denied), or another.
std::string ClosedHub(const std::string& name, int error, const std::vector<std::string>& ports) {
    std::string hub = Hub(name, ports);
    // The fail entry goes in front of the first "ports" key. That is this hub's own key, since
    // those of hubs nested in the list come after it. The ports stay in the text, so a board there
    // is still described although the scan cannot reach it.
    return hub.insert(hub.find(R"("ports")"), R"("fail": {"open": )" + std::to_string(error) + "}, ");
}
std::string Controller(const std::string& rootName, const std::vector<std::string>& ports) {
    std::string text = R"({"description": "Station controller", "rootHub": {"name": ")" + rootName +
                       R"(", "ports": [)";
    for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + ports[i];
    return text + "]}}";
}
std::string Machine(const std::vector<std::string>& ports) {
    return R"({"hostControllers": [)" + Controller("usb1", ports) + "]}";
}
std::string TwoMachines(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    return R"({"hostControllers": [)" + Controller("usb1", first) + ", " + Controller("usb2", second) + "]}";
}

StationScan ScanOf(const std::string& topology) {
    vorn::sim::SimPlatform platform(vorn::sim::ParseTopology(topology, "test"));
    CUSBDeviceManager manager(&platform);
    vorn::LogCollector logger;
    manager.Initialize(&logger);
    return ScanOnce(&manager, &logger);
}

// "change key", and "<hub" after the key of a change that came with a hub.
std::vector<std::string> Summary(const std::vector<PortChange>& changes) {
    std::vector<std::string> lines;
    for (const PortChange& c : changes) {
        // underHub is set for a change that came with its hub: a board lost with hub 1-1 reads
        // "burn-left 1-1.1 <1-1". The order of the changes is kept, so the expected lists below
        // test it too.
        lines.push_back(c.change + " " + PortKeyOf(c.node) + (c.underHub.empty() ? "" : " <" + c.underHub));
    }
    return lines;
}

struct DiffCase {
    const char* what;
    std::string before, after;
    std::vector<std::string> expected;
};
// Shown when a case fails; the case's name says which one.
void PrintTo(const DiffCase& c, std::ostream* out) { *out << c.what; }

class WatchDiff : public testing::TestWithParam<DiffCase> {};

TEST_P(WatchDiff, ChangeLinesByPortKey) {
    const DiffCase& c = GetParam();
    EXPECT_EQ(Summary(DiffScans(ScanOf(c.before), ScanOf(c.after))), c.expected) << c.what;
}

const std::string kHubName = "USB#VID_05E3&PID_0610#hub1";
// The expected lists show the rules. A board swapped for another on the same port is one changed
// line, while a move to another port is a left and an arrived line. A hub comes before what went
// or came with it, and those lines name the hub directly above them. Ports of a hub that stays
// carry no such mark, even when it can no longer be opened; there the board's line precedes the
// hub's. Where a board replaces a hub, what left is listed before the arrival.
INSTANTIATE_TEST_SUITE_P(
    BeforeAndAfter, WatchDiff,
    testing::Values(
        DiffCase{"nothing changed", Machine({Board(1), kEmpty}), Machine({Board(1), kEmpty}), {}},
        DiffCase{"a board arrives", Machine({kEmpty, kEmpty}), Machine({kEmpty, Board(1)}), {"burn-arrived 1-2"}},
        DiffCase{"a board leaves", Machine({Board(1)}), Machine({kEmpty}), {"burn-left 1-1"}},
        DiffCase{"an unconfigured board is configured", Machine({Board(1, 0)}), Machine({Board(1, 1)}),
                 {"burn-changed 1-1"}},
        DiffCase{"a board drops out of burning mode", Machine({Board(1)}), Machine({Board(1, 1, "C004")}),
                 {"burn-changed 1-1"}},
        DiffCase{"one board swapped for another", Machine({Board(1)}), Machine({Board(2)}), {"burn-changed 1-1"}},
        DiffCase{"a keyboard arrives and another leaves", Machine({kKeyboard, kEmpty}), Machine({kEmpty, kKeyboard}),
                 {"device-left 1-1", "device-arrived 1-2"}},
        DiffCase{"a device fails enumeration", Machine({kKeyboard}), Machine({kDead}), {"device-changed 1-1"}},
        DiffCase{"a failing port fails for another reason", Machine({kDead}), Machine({kOverCurrent}),
                 {"device-changed 1-1"}},
        DiffCase{"a hub can no longer be opened", Machine({Hub(kHubName, {Board(1), kEmpty})}),
                 Machine({ClosedHub(kHubName, 5, {Board(1), kEmpty})}), {"burn-left 1-1.1", "hub-changed 1-1"}},
        DiffCase{"a hub cannot be opened for another reason", Machine({ClosedHub(kHubName, 5, {kEmpty})}),
                 Machine({ClosedHub(kHubName, 2, {kEmpty})}), {"hub-changed 1-1"}},
        DiffCase{"a hub is opened again", Machine({ClosedHub(kHubName, 5, {kEmpty})}), Machine({Hub(kHubName, {kEmpty})}),
                 {"hub-changed 1-1"}},
        DiffCase{"a failing port fails for the same reason", Machine({kDead, kOverCurrent}),
                 Machine({kDead, kOverCurrent}), {}},
        DiffCase{"a hub with two boards is unplugged", Machine({Hub(kHubName, {Board(1), kEmpty, Board(2)})}),
                 Machine({kEmpty}), {"hub-left 1-1", "burn-left 1-1.1 <1-1", "burn-left 1-1.3 <1-1"}},
        DiffCase{"a hub arrives with a hub below that holds a board", Machine({kEmpty}),
                 Machine({Hub(kHubName, {kEmpty, Hub("USB#hub2", {Board(1)})})}),
                 {"hub-arrived 1-1", "hub-arrived 1-1.2 <1-1", "burn-arrived 1-1.2.1 <1-1.2"}},
        DiffCase{"a board takes the place of a hub", Machine({Hub(kHubName, {kKeyboard})}), Machine({Board(1)}),
                 {"hub-left 1-1", "device-left 1-1.1 <1-1", "burn-arrived 1-1"}},
        DiffCase{"a board moves below a hub that stays", Machine({Hub(kHubName, {Board(1), kEmpty})}),
                 Machine({Hub(kHubName, {kEmpty, Board(1)})}), {"burn-left 1-1.1", "burn-arrived 1-1.2"}},
        DiffCase{"a second controller appears", Machine({kEmpty}), TwoMachines({kEmpty}, {Board(1)}),
                 {"hub-arrived 2", "burn-arrived 2-1 <2"}}),
    [](const testing::TestParamInfo<DiffCase>& param) {
        // GoogleTest wants names of letters, digits and underscores, each unique in the suite, so
        // two cases must not have texts that reduce to the same name. "a board arrives" becomes
        // ABoardArrives.
        std::string name;
        bool upper = true;
        for (const char* p = param.param.what; *p; ++p) {
            if (*p == ' ') {
                upper = true;
            } else if (std::isalnum(static_cast<unsigned char>(*p))) {
                name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
                upper = false;
            }
        }
        return name;
    });

TEST(WatchDiffDetail, HubLinesCountWhatIsBelowAndPortsKeepTheirPlace) {
    StationScan before = ScanOf(Machine({kEmpty, Hub(kHubName, {Board(1), kKeyboard, Hub("USB#hub2", {Board(2)})})}));
    StationScan after = ScanOf(Machine({kEmpty, kEmpty}));
    std::vector<PortChange> changes = DiffScans(before, after);
    ASSERT_FALSE(changes.empty());
    const PortChange& hub = changes.front();
    EXPECT_EQ(hub.change, "hub-left");
    EXPECT_EQ(hub.burnDevicesBelow, 2);
    EXPECT_EQ(hub.otherDevicesBelow, 1);
    EXPECT_EQ(hub.hubsBelow, 1);
    EXPECT_EQ(hub.previousType, USB_TYPE_HUB);
    EXPECT_EQ(hub.type, USB_TYPE_NO_DEVICE);
    const PortChange& board = changes[1];
    EXPECT_EQ(board.change, "burn-left");
    EXPECT_EQ(board.node.portNumber, 1);
    EXPECT_EQ(board.node.location, "Station controller/P0/P1/P0");
    EXPECT_NE(board.node.devicePath.find("board1"), std::string::npos);
    EXPECT_EQ(board.type, -1) << "the port itself is gone with its hub";

    // Text and JSON lines carry the same facts, one line each.
    const std::string text = RenderChangeLine(board, "T");
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    for (const char* part : {"burn-left", "1-2.1", "port 1 of hub 2", "Station controller/P0/P1/P0", "board1"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
    nlohmann::json json = nlohmann::json::parse(RenderChangeJson(board, "T"));
    EXPECT_EQ(json["change"], "burn-left");
    EXPECT_EQ(json["portKey"], "1-2.1");
    EXPECT_EQ(json["portNumber"], 1);
    EXPECT_EQ(json["parentHubNumber"], 2);
    EXPECT_EQ(json["underHub"], "1-2");
    EXPECT_EQ(json["previousType"], "USB_TYPE_BURN_DEVICE");
    EXPECT_EQ(json["type"], "USB_TYPE_BURN_DEVICE") << "a port that is gone shows what it held";
    EXPECT_EQ(json["state"], nullptr) << "no port holds it any more";
    EXPECT_EQ(json["previousState"], "burning");

    // A board that leaves a port that stays: the port is empty after.
    std::vector<PortChange> unplugged = DiffScans(ScanOf(Machine({Board(1)})), ScanOf(Machine({kEmpty})));
    ASSERT_EQ(unplugged.size(), 1u);
    nlohmann::json leftLine = nlohmann::json::parse(RenderChangeJson(unplugged[0], "T"));
    EXPECT_EQ(leftLine["change"], "burn-left");
    EXPECT_EQ(leftLine["state"], "empty");
    EXPECT_EQ(leftLine["previousState"], "burning");
    EXPECT_EQ(leftLine["type"], "USB_TYPE_NO_DEVICE");
    EXPECT_EQ(leftLine["previousType"], "USB_TYPE_BURN_DEVICE");
    EXPECT_EQ(leftLine["devicePath"], unplugged[0].node.devicePath) << "the line still names the board that left";
    EXPECT_EQ(nlohmann::json::parse(RenderChangeJson(hub, "T"))["below"]["burnDevices"], 2);

    // A board that loses its configuration: what it was, what it is, why.
    std::vector<PortChange> lost = DiffScans(ScanOf(Machine({Board(1)})), ScanOf(Machine({Board(1, 0)})));
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(RenderChangeLine(lost[0], "T"),
              "T  burn-changed    1-1  port 1 of hub 1  Station controller/P0/P0  BURNING -> not configured "
              "(burning-mode device without a configuration)  5A17:C003\n");

    // A board that enumerated again, or came back with another serial, at
    // the same port: the short line says what changed.
    auto linuxBoard = [](const char* number, const char* serial) {
        return std::string(R"({"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0100"], "serial": ")") +
               serial + R"(", "interfacePath": "/dev/bus/usb/001/)" + number + "\"}}";
    };
    struct Again {
        std::string before, after, detail;
    };
    for (const Again& a : {Again{linuxBoard("005", "SN1125"), linuxBoard("009", "SN1125"), "device 5 -> 9"},
                           Again{linuxBoard("005", "SN1125"), linuxBoard("005", "SN1126"), "serial was SN1125"},
                           Again{Board(1), Board(2), "new device path"}}) {
        std::vector<PortChange> again = DiffScans(ScanOf(Machine({a.before})), ScanOf(Machine({a.after})));
        ASSERT_EQ(again.size(), 1u) << a.detail;
        EXPECT_EQ(again[0].change, "burn-changed");
        const std::string line = RenderChangeShort(again[0], "10:00:00", 1, ShortLineStyle{});
        EXPECT_EQ(line.compare(0, 37, "10:00:00  changed  1 port 1  BURNING "), 0) << line;
        EXPECT_NE(line.find("  " + a.detail + "  "), std::string::npos) << line;
    }

    // A port in error for a new reason: the reason is the news, on both lines.
    std::vector<PortChange> reason = DiffScans(ScanOf(Machine({kDead})), ScanOf(Machine({kOverCurrent})));
    ASSERT_EQ(reason.size(), 1u);
    EXPECT_EQ(RenderChangeLine(reason[0], "T"),
              "T  device-changed  1-1  port 1 of hub 1  Station controller/P0/P0  error -> error "
              "(connection status 4 (over-current))\n");
    EXPECT_EQ(RenderChangeShort(reason[0], "10:00:00", 0, ShortLineStyle{}),
              "10:00:00  changed  1 port 1  error  over-current  (0 burning)\n");

    // However long what a device reports, the line fits.
    PortChange chatty = reason[0];
    chatty.node.serial = std::string(300, 'S');
    chatty.node.errorCause = std::string(300, 'E');
    for (std::size_t width : {40u, 80u}) {
        ShortLineStyle narrow;
        narrow.width = width;
        const std::string line = RenderChangeShort(chatty, "10:00:00", 0, narrow);
        std::size_t columns = 0;
        for (char ch : line) columns += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 && ch != '\n';
        EXPECT_LE(columns, width) << line;
        EXPECT_NE(line.find("SSSS"), std::string::npos) << "the serial stays, cut";
    }

    // A hub that can no longer be opened, with the reason.
    std::vector<PortChange> closed =
        DiffScans(ScanOf(Machine({Hub(kHubName, {kEmpty})})), ScanOf(Machine({ClosedHub(kHubName, 5, {kEmpty})})));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(RenderChangeLine(closed[0], "T"),
              "T  hub-changed     1-1  port 1 of hub 1  Station controller/P0/P0  hub 2 (hub could not be opened: "
              "error 5 (access denied)), nothing below\n");
    EXPECT_EQ(RenderChangeShort(closed[0], "10:00:00", 0, ShortLineStyle{}),
              "10:00:00  changed  1 port 1  hub 2  not opened: access denied  (0 burning)\n");
}

// An event source that plays a script of wakes and counts its waits.
class ScriptedSource : public EventSource {
public:
    explicit ScriptedSource(std::deque<Wake> script) : m_script(std::move(script)) {}
    // The time limit passed in is ignored: nothing sleeps, and the script alone says whether a
    // wait ended with an event or ran out.
    Wake Wait(long) override {
        ++waits;
        // A script that has run out stops the loop, so a test ends even when its script has no
        // Stop at the end or the loop waits once too often.
        if (m_script.empty()) return Wake::Stop;
        Wake wake = m_script.front();
        m_script.pop_front();
        return wake;
    }
    std::string Describe() const override { return "a script"; }
    int waits = 0;

private:
    std::deque<Wake> m_script;
};

struct WatchRun {
    std::string out;
    std::vector<std::string> notes;
    int scans = 0;
};

// A watch whose every rescan reads the next machine of the list; an empty
// machine text is a file that cannot be read at that moment.
WatchSetup SetupFor(EventSource& source, StopSignal& stop, const std::vector<std::string>& machines, WatchRun& run) {
    WatchSetup setup;
    setup.source = &source;
    setup.stop = &stop;
    setup.settleMs = 1;
    setup.clock = [] { return std::string("T"); };
    setup.out = [&run](const std::string& text) {
        run.out += text;
        return true;
    };
    setup.note = [&run](const std::string& text) { run.notes.push_back(text); };
    setup.scan = [&run, machines](StationScan* scan, std::string* error) {
        const std::string& machine = machines.at(static_cast<std::size_t>(run.scans++));
        if (machine.empty()) {
            *error = "station.json:1:1: unreadable";
            return false;
        }
        *scan = ScanOf(machine);
        return true;
    };
    return setup;
}

TEST(WatchLoop, ABurstGivesOneRescanAndIdleGivesNone) {
    StopSignal stop;
    // Three events within the settle time, quiet, one more event, quiet,
    // then a long idle wait that ends with the stop.
    ScriptedSource source({Wake::Event, Wake::Event, Wake::Event, Wake::Timeout, Wake::Event, Wake::Timeout,
                           Wake::Timeout, Wake::Timeout, Wake::Stop});
    WatchRun run;
    WatchSetup setup =
        SetupFor(source, stop, {Machine({Board(1), kEmpty}), Machine({Board(1), Board(2)})}, run);
    // The first three events and the timeout after them lead to one scan, which adds board 1. The
    // fourth event leads to the second, which adds board 2. The two timeouts after that follow no
    // event and scan nothing. The scan passed in is the starting point and is not counted in
    // run.scans.
    EXPECT_EQ(RunWatch(setup, ScanOf(Machine({kEmpty, kEmpty})), false), WatchEnd::Stopped);
    EXPECT_EQ(run.scans, 2);
    EXPECT_EQ(run.out.substr(0, 17), "T  burn-arrived  ");
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2) << run.out;
    EXPECT_NE(run.out.find("1-1"), std::string::npos);
    EXPECT_NE(run.out.find("1-2"), std::string::npos);
}

// Front-ends beside the standard output (the dashboard, MQTT) hear of
// every rescan that changed something, a new reason for an error too, and
// of none that changed nothing.
TEST(WatchLoop, TheChangeHookHearsANewReasonForAnError) {
    StopSignal stop;
    ScriptedSource source({Wake::Event, Wake::Timeout, Wake::Event, Wake::Timeout, Wake::Stop});
    WatchRun run;
    WatchSetup setup = SetupFor(source, stop, {Machine({kOverCurrent}), Machine({kOverCurrent})}, run);
    std::vector<std::string> heard;
    setup.changed = [&heard](const StationScan& scan, const std::vector<PortChange>& changes, const std::string&) {
        for (const PortChange& c : changes) heard.push_back(c.change + " " + scan.roots.at(0).node.children.at(0).errorCause);
    };
    EXPECT_EQ(RunWatch(setup, ScanOf(Machine({kDead})), true), WatchEnd::Stopped);
    EXPECT_EQ(run.scans, 2);
    EXPECT_EQ(heard, std::vector<std::string>{"device-changed connection status 4 (over-current)"});
    EXPECT_NE(run.out.find(R"x("errorCause":"connection status 4 (over-current)")x"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"x("previousErrorCause":"connection status 2 (enumeration failed)")x"), std::string::npos);
}

TEST(WatchLoop, AnUnreadableRescanKeepsTheLastScanAndSaysSoOnce) {
    StopSignal stop;
    ScriptedSource source({Wake::Event, Wake::Timeout, Wake::Event, Wake::Timeout, Wake::Event, Wake::Timeout});
    WatchRun run;
    WatchSetup setup = SetupFor(source, stop, {"", "", Machine({Board(1)})}, run);
    EXPECT_EQ(RunWatch(setup, ScanOf(Machine({kEmpty})), true), WatchEnd::Stopped);
    ASSERT_EQ(run.notes.size(), 1u);
    EXPECT_EQ(run.notes[0], "station.json:1:1: unreadable; keeping the last scan");
    // The diff is against the last scan that worked.
    nlohmann::json line = nlohmann::json::parse(run.out);
    EXPECT_EQ(line["change"], "burn-arrived");
    EXPECT_EQ(line["previousType"], "USB_TYPE_NO_DEVICE");
}

TEST(WatchLoop, WaitReturnsOnTheArrivalThatMakesTheCountAndOnStop) {
    StopSignal stop;
    {
        ScriptedSource source({Wake::Event, Wake::Timeout, Wake::Event, Wake::Timeout, Wake::Event, Wake::Timeout});
        WatchRun run;
        WatchSetup setup = SetupFor(source, stop, {Machine({Board(1), kEmpty}), Machine({Board(1), Board(2)})}, run);
        StationScan last = ScanOf(Machine({kEmpty, kEmpty}));
        EXPECT_EQ(WaitForBurnDevices(setup, 2, &last), WaitEnd::Reached);
        EXPECT_EQ(run.scans, 2);
        EXPECT_EQ(last.burnDevices.size(), 2u);
    }
    {
        ScriptedSource source({Wake::Timeout});
        WatchRun run;
        WatchSetup setup = SetupFor(source, stop, {}, run);
        setup.timeoutMs = 0;
        StationScan last = ScanOf(Machine({kEmpty}));
        EXPECT_EQ(WaitForBurnDevices(setup, 1, &last), WaitEnd::TimedOut);
        EXPECT_EQ(run.scans, 0);
    }
}

// A machine whose scan takes longer than the interval always finds the
// next tick due: the time limit still ends the wait and the watch, within
// about one scan. A loop that ran on would be stopped after many scans.
TEST(WatchLoop, TheTimeLimitEndsAPollingWatchWhoseScanOutlastsTheInterval) {
    constexpr long kScanMs = 20, kLimitMs = 200;
    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "--wait" : "--watch");
        StopSignal stop;
        std::unique_ptr<EventSource> timer = OpenPolling(stop.waker(), 2);
        WatchRun run;
        WatchSetup setup = SetupFor(*timer, stop, {}, run);
        setup.timeoutMs = kLimitMs;
        setup.scan = [&](StationScan* scan, std::string*) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kScanMs));
            if (++run.scans >= 100) stop.Request();
            *scan = ScanOf(Machine({run.scans % 2 ? Board(1) : kEmpty}));
            return true;
        };
        StationScan last = ScanOf(Machine({kEmpty}));
        if (wait) {
            EXPECT_EQ(WaitForBurnDevices(setup, 2, &last), WaitEnd::TimedOut);
        } else {
            EXPECT_EQ(RunWatch(setup, last, false), WatchEnd::TimedOut);
        }
        EXPECT_LE(run.scans, kLimitMs / kScanMs + 2);
    }
}

// Events that never stop coming, as from a device that keeps dropping off
// and coming back: the burst is cut at the time limit, not ten settle times
// later, so the watch ends after one rescan. Counted in waits, each a few
// milliseconds long: without the cut there are a hundred before the rescan.
TEST(WatchLoop, TheTimeLimitCutsABurstThatNeverEnds) {
    class Endless : public EventSource {
    public:
        Wake Wait(long) override {
            ++waits;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return Wake::Event;
        }
        std::string Describe() const override { return "endless events"; }
        int waits = 0;
    };
    StopSignal stop;
    Endless source;
    WatchRun run;
    WatchSetup setup = SetupFor(source, stop, {Machine({Board(1)})}, run);
    setup.settleMs = 50;  // a burst is cut after 500 ms
    setup.timeoutMs = 50;
    EXPECT_EQ(RunWatch(setup, ScanOf(Machine({kEmpty})), false), WatchEnd::TimedOut);
    EXPECT_EQ(run.scans, 1);
    // At 5 ms a wait, the 50 ms limit is reached after about 10 waits, while an uncut burst of 500
    // ms would take about 100. The bound of 30 lies between the two.
    EXPECT_LE(source.waits, 30);
}

// Events every `every` ms from 0 until `until` (negative: for ever) on a
// clock of its own that moves only as far as the waits go.
class TickingSource : public EventSource, public BurstClock {
public:
    TickingSource(long every, long until) : m_every(every), m_until(until) {}
    Wake Wait(long timeoutMs) override {
        ++waits;
        const long next = m_now + m_every;
        const bool more = m_until < 0 || next <= m_until;
        if (more && (timeoutMs < 0 || next <= m_now + timeoutMs)) {
            m_now = next;
            return Wake::Event;
        }
        if (timeoutMs < 0) return Wake::Stop;
        m_now += timeoutMs;
        return Wake::Timeout;
    }
    std::string Describe() const override { return "ticking events"; }
    time_point now() const override { return time_point() + std::chrono::milliseconds(m_now); }
    long Now() const { return m_now; }
    int waits = 0;

private:
    long m_every, m_until, m_now = 0;
};

// A burst that settles gives one wake a settle time after its last event;
// one that never does is cut off ten settle times after its first, but
// never later than 400 ms unless one settle time is longer: a file
// rewritten every 100 ms is shown at least every 400 ms with the default
// 250 ms settle, not every 2.5 s.
TEST(WatchLoop, ABurstWakesOnceWhenItSettlesOrAtItsCut) {
    const struct {
        const char* what;
        long settle, every, until;
        long wakeAt;  // the simulated time of the wake, first event at `every`
    } cases[] = {
        {"two events, then quiet", 250, 100, 200, 200 + 250},
        {"never quiet, the default settle", 250, 100, -1, 100 + 400},
        {"never quiet, a short settle: ten settle times", 20, 10, -1, 10 + 200},
        {"never quiet, a settle longer than the cap", 1000, 100, -1, 100 + 1000},
        {"no settle", 0, 100, -1, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TickingSource source(c.every, c.until);
        EXPECT_EQ(WaitForChange(source, c.settle, -1, source), Wake::Event);
        EXPECT_EQ(source.Now(), c.wakeAt);
        // A limit shorter than the cut ends the burst at the limit.
        TickingSource limited(c.every, c.until);
        EXPECT_EQ(WaitForChange(limited, c.settle, 150, limited), Wake::Event);
        EXPECT_LE(limited.Now(), std::min(c.wakeAt, 100L + 150L + c.every));
    }
}

TEST(WatchLoop, TheStopSignalEndsAWaitThatHasNoLimit) {
    StopSignal stop;
    std::string fallback;
    std::unique_ptr<EventSource> timer = OpenPolling(stop.waker(), 3600 * 1000);
    stop.Request();
    EXPECT_EQ(timer->Wait(-1), Wake::Stop);
    EXPECT_EQ(SleepUnlessStopped(stop.waker(), -1), Wake::Stop);
}

// Every source waits on the waker it was opened with, and on nothing
// process-wide: two watches in one host end one at a time, from another
// thread, with no stop signal installed and no signal handler changed.
TEST(WatchEvents, EachSourceWakesOnItsOwnWaker) {
    const std::string file = ::testing::TempDir() + "waker-watched.json";
    { std::ofstream(file) << "{}"; }
#if !defined(_WIN32)
    struct sigaction before;
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &before), 0);
#endif
    using Open = std::unique_ptr<EventSource> (*)(Waker&, const std::string&);
    const struct {
        const char* what;
        Open open;
    } sources[] = {
        {"the timer", [](Waker& w, const std::string&) { return OpenPolling(w, 3600 * 1000); }},
        {"the file compared", [](Waker& w, const std::string& f) { return OpenFilePolling(f, w, 3600 * 1000); }},
        {"the file's notifications",
         [](Waker& w, const std::string& f) {
             std::string fallback;
             return OpenFileEvents(f, w, 3600 * 1000, &fallback);
         }},
        {"the device events",
         [](Waker& w, const std::string&) {
             std::string fallback;
             return OpenDeviceEvents(EventKind::Auto, w, 3600 * 1000, &fallback);
         }},
    };
    for (const auto& c : sources) {
        SCOPED_TRACE(c.what);
        Waker mine, other;
        std::unique_ptr<EventSource> source = c.open(mine, file);
        std::unique_ptr<EventSource> bystander = c.open(other, file);
        std::thread raiser([&mine] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            mine.Raise();
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(source->Wait(-1), Wake::Stop);
        raiser.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        // The other watch's waker was not raised: it waits on.
        EXPECT_EQ(bystander->Wait(30), Wake::Timeout);
        EXPECT_FALSE(other.Raised());
        EXPECT_EQ(SleepUnlessStopped(mine, -1), Wake::Stop);
        EXPECT_EQ(SleepUnlessStopped(other, 10), Wake::Timeout);
    }
#if !defined(_WIN32)
    struct sigaction after;
    ASSERT_EQ(::sigaction(SIGINT, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "a source installed a signal handler";
#endif
    std::remove(file.c_str());
}

#if defined(__linux__)
TEST(WatchEvents, OnlyUsbUeventsCount) {
    using namespace std::string_literals;
    // libudev's form: a binary header (here with zero bytes in it), then
    // the same KEY=VALUE texts.
    const std::string udevHeader = "libudev\0\xfe\xed\xca\xfe\x28\0\0\0"s;
    const struct {
        const char* what;
        std::string message;
        bool usb;
    } cases[] = {
        {"a kernel add", "add@/devices/usb1/1-1\0ACTION=add\0DEVPATH=/devices/usb1/1-1\0SUBSYSTEM=usb\0"s, true},
        {"an interface", "add@/devices/usb1/1-1/1-1:1.0\0ACTION=add\0SUBSYSTEM=usb\0DEVTYPE=usb_interface\0"s,
         true},
        {"libudev's form", udevHeader + "ACTION=remove\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0"s, true},
        {"the last text without its zero", "change@/devices/usb1\0SUBSYSTEM=usb"s, true},
        {"another subsystem", "add@/devices/virtual/net/lo\0ACTION=add\0SUBSYSTEM=net\0"s, false},
        {"a longer name", "add@/x\0SUBSYSTEM=usbmisc\0"s, false},
        {"a shorter name", "add@/x\0SUBSYSTEM=us\0"s, false},
        {"the text inside another", "add@/x\0XSUBSYSTEM=usb\0DEVPATH=/SUBSYSTEM=usb\0"s, false},
        {"nothing", ""s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsUsbUevent(c.message.data(), c.message.size()), c.usb) << c.what;
}
#endif

#if defined(_WIN32)
DWORD WINAPI CloseTheConsole(void* returned) {
    HandleConsoleEvent(CTRL_CLOSE_EVENT);
    *static_cast<volatile LONG*>(returned) = 1;
    return 0;
}

TEST(WatchLoop, AConsoleCloseEndsTheWatchAndHoldsTheProcessUntilItIsReleased) {
    StopSignal stop;
    std::unique_ptr<EventSource> timer = OpenPolling(stop.waker(), 3600 * 1000);
    volatile LONG returned = 0;
    // As the system does: the handler on a thread of its own; the process
    // ends as soon as it returns.
    HANDLE system = ::CreateThread(nullptr, 0, CloseTheConsole, const_cast<LONG*>(&returned), 0, nullptr);
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(timer->Wait(-1), Wake::Stop);
    ::Sleep(200);
    EXPECT_EQ(returned, 0) << "the handler let the process end before the watch had released the library";
    stop.Finished();
    EXPECT_EQ(::WaitForSingleObject(system, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(returned, 1);
    ::CloseHandle(system);
}

// The configuration manager's notifications, as the system delivers them:
// on a thread of its own, for every device instance of the machine.
struct Notifier {
    PCM_NOTIFY_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    CM_NOTIFY_FILTER filter = {};
    int registered = 0, unregistered = 0;

    void Deliver(CM_NOTIFY_ACTION action, const std::wstring& instance) {
        std::vector<unsigned char> block(offsetof(CM_NOTIFY_EVENT_DATA, u.DeviceInstance.InstanceId) +
                                         (instance.size() + 1) * sizeof(WCHAR));
        CM_NOTIFY_EVENT_DATA* data = reinterpret_cast<CM_NOTIFY_EVENT_DATA*>(block.data());
        data->FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE;
        std::memcpy(data->u.DeviceInstance.InstanceId, instance.c_str(), (instance.size() + 1) * sizeof(WCHAR));
        std::thread system([&] { callback(reinterpret_cast<HCMNOTIFICATION>(this), context, action, data,
                                          static_cast<DWORD>(block.size())); });
        system.join();
    }
} g_notifier;

CONFIGRET WINAPI FakeRegister(PCM_NOTIFY_FILTER filter, PVOID context, PCM_NOTIFY_CALLBACK callback,
                              PHCMNOTIFICATION handle) {
    g_notifier.filter = *filter;
    g_notifier.context = context;
    g_notifier.callback = callback;
    ++g_notifier.registered;
    *handle = reinterpret_cast<HCMNOTIFICATION>(&g_notifier);
    return CR_SUCCESS;
}

CONFIGRET WINAPI FakeUnregister(HCMNOTIFICATION handle) {
    if (handle == reinterpret_cast<HCMNOTIFICATION>(&g_notifier)) ++g_notifier.unregistered;
    return CR_SUCCESS;
}

const ConfigManagerNotifications kNone;

// A board in burning mode arrives without a driver (only its device
// instance is enumerated), its driver starts, it leaves; between them, a
// device that is no USB device and a query that removes nothing must not
// wake the watch.
TEST(WatchEvents, DeviceInstanceNotificationsWakeTheWatchForUsbDevicesOnly) {
    g_notifier = Notifier();
    ConfigManagerNotifications calls;
    calls.registerNotification = FakeRegister;
    calls.unregisterNotification = FakeUnregister;
    UseConfigManagerNotifications(&calls);
    {
        StopSignal stop;
        std::string fallback;
        std::unique_ptr<EventSource> source = OpenDeviceEvents(EventKind::Windows, stop.waker(), 3600 * 1000, &fallback);
        EXPECT_EQ(fallback, "");
        EXPECT_NE(source->Describe().find("device-instance"), std::string::npos) << source->Describe();
        ASSERT_EQ(g_notifier.registered, 1);
        EXPECT_EQ(g_notifier.filter.cbSize, sizeof(CM_NOTIFY_FILTER));
        EXPECT_EQ(g_notifier.filter.FilterType, CM_NOTIFY_FILTER_TYPE_DEVICEINSTANCE);
        EXPECT_EQ(g_notifier.filter.Flags, static_cast<DWORD>(CM_NOTIFY_FILTER_FLAG_ALL_DEVICE_INSTANCES));

        std::atomic<int> scans{0};
        std::string out;
        const std::vector<std::string> machines = {Machine({Board(1, 0)}), Machine({Board(1)}), Machine({kEmpty})};
        WatchSetup setup;
        setup.source = source.get();
        setup.stop = &stop;
        setup.settleMs = 20;
        setup.clock = [] { return std::string("T"); };
        setup.out = [&out](const std::string& text) {
            out += text;
            return true;
        };
        setup.note = [](const std::string&) {};
        setup.scan = [&](StationScan* scan, std::string*) {
            *scan = ScanOf(machines.at(static_cast<std::size_t>(scans.load())));
            ++scans;
            return true;
        };
        auto waitFor = [&scans](int n) {
            for (int i = 0; i < 500 && scans.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return scans.load();
        };
        std::thread station([&] {
            g_notifier.Deliver(CM_NOTIFY_ACTION_DEVICEINSTANCEENUMERATED, L"USB\\VID_5A17&PID_C003\\X3-000418");
            EXPECT_EQ(waitFor(1), 1);
            g_notifier.Deliver(CM_NOTIFY_ACTION_DEVICEINSTANCEENUMERATED, L"HID\\VID_046D&PID_C52B&MI_00\\7&1");
            g_notifier.Deliver(CM_NOTIFY_ACTION_DEVICEQUERYREMOVE, L"USB\\VID_5A17&PID_C003\\X3-000418");
            g_notifier.Deliver(CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED, L"US");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            EXPECT_EQ(scans.load(), 1) << "a notification that is not a USB device's arrival, start or removal woke it";
            g_notifier.Deliver(CM_NOTIFY_ACTION_DEVICEINSTANCESTARTED, L"usb\\vid_5a17&pid_c003\\X3-000418");
            EXPECT_EQ(waitFor(2), 2);
            g_notifier.Deliver(CM_NOTIFY_ACTION_DEVICEINSTANCEREMOVED, L"USB\\VID_5A17&PID_C003\\X3-000418");
            EXPECT_EQ(waitFor(3), 3);
            stop.Request();
        });
        EXPECT_EQ(RunWatch(setup, ScanOf(Machine({kEmpty})), false), WatchEnd::Stopped);
        station.join();
        EXPECT_EQ(scans.load(), 3);
        const std::vector<std::string> expected = {"device-arrived", "burn-changed", "burn-left"};
        std::size_t at = 0;
        for (const std::string& change : expected) {
            at = out.find("T  " + change + " ", at);
            EXPECT_NE(at, std::string::npos) << change << " missing or out of order in:\n" << out;
        }
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
        source.reset();
        EXPECT_EQ(g_notifier.unregistered, 1);
    }
    // Where cfgmgr32.dll has no such calls (Windows 7, Wine 8): the
    // device-interface notifications, not the timer.
    UseConfigManagerNotifications(&kNone);
    {
        StopSignal stop;
        std::string fallback;
        std::unique_ptr<EventSource> source = OpenDeviceEvents(EventKind::Auto, stop.waker(), 3600 * 1000, &fallback);
        EXPECT_EQ(fallback, "");
        EXPECT_NE(source->Describe().find("device-interface"), std::string::npos) << source->Describe();
    }
    UseConfigManagerNotifications(nullptr);
}
#endif

}  // namespace
}  // namespace usbscan
