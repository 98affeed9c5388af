// Ports that keep failing: which sequences of changes flag a port (a
// table), and how the flag shows in the tree, the JSON and the watch.
#include <gtest/gtest.h>

#include "model/diff.h"
#include "model/failing.h"
#include "model/json.h"
#include "terminal/tree.h"
#include "terminal/watch_lines.h"

namespace {

using usbscan::FailingPorts;
using usbscan::FailingRule;

// One observed change of a port, as the arguments Observe() takes: the kind of change, then the
// port's state before and after it. A case is a list of these in rising time order, because the
// test takes the last one as the moment to count at.
struct Step {
    const char* change;
    const char* before;
    const char* after;
    // Offset from the case's base time; the loop multiplies it by 1000, as Observe() is given
    // milliseconds.
    int64_t seconds;
};

// Replays each case into its own FailingPorts and checks the number of faults still within the
// window. Only the count is checked here; the next test covers the flag that follows from it.
TEST(FailingPorts, RepeatedFaultsWithinTheWindowFlagAPort) {
    const FailingRule defaults;  // 3 faults in an hour; back within 10 s is a re-enumeration
    FailingRule once;
    once.faults = 1;
    once.windowSeconds = 60;
    const struct {
        const char* name;
        FailingRule rule;
        std::vector<Step> steps;
        // Entering an error counts, recovering from it does not: errors at 0, 600 and 1200 s give
        // 3. With errors at 0, 4000 and 8000 s, the one-hour window at 8000 s reaches back to 4400
        // s, so just the last counts. Departures followed by a return after 2, 3 and 1 s give 3,
        // while gaps of 40 and 45 s exceed the 10 s limit and give 0.
        int faults;  // within the window at the last step
    } cases[] = {
        {"over-current three times in an hour", defaults,
         {{"burn-changed", "burning", "error", 0}, {"burn-changed", "error", "burning", 5},
          {"burn-changed", "burning", "error", 600}, {"burn-changed", "error", "burning", 605},
          {"device-changed", "device", "error", 1200}},
         3},
        {"three faults, but over three hours", defaults,
         {{"burn-changed", "burning", "error", 0}, {"burn-changed", "error", "burning", 5},
          {"burn-changed", "burning", "error", 4000}, {"burn-changed", "error", "burning", 4005},
          {"burn-changed", "burning", "unreadable", 8000}},
         1},
        {"another cause of the same error is no new fault", defaults,
         {{"device-arrived", "empty", "error", 0}, {"device-changed", "error", "error", 10},
          {"device-changed", "error", "error", 20}},
         1},
        {"a board that comes back within seconds, again and again", defaults,
         {{"burn-left", "burning", "empty", 0}, {"burn-arrived", "empty", "burning", 2},
          {"burn-left", "burning", "empty", 30}, {"burn-arrived", "empty", "burning", 33},
          {"burn-left", "burning", "empty", 60}, {"device-arrived", "empty", "notConfigured", 61}},
         3},
        {"a hub unplugged and back again and again: its boards went and came with it", defaults,
         {{"burn-left", "burning", "", 0}, {"burn-arrived", "", "burning", 2},
          {"burn-left", "burning", "", 4}, {"burn-arrived", "", "burning", 6},
          {"burn-left", "burning", "", 8}, {"burn-arrived", "", "burning", 9}},
         0},
        {"boards swapped by a person", defaults,
         {{"burn-left", "burning", "empty", 0}, {"burn-arrived", "empty", "burning", 40},
          {"burn-left", "burning", "empty", 300}, {"burn-arrived", "empty", "burning", 345}},
         0},
        {"one fault is enough where the station file says so", once, {{"burn-changed", "burning", "error", 0}}, 1},
    };
    for (const auto& c : cases) {
        FailingPorts failing(c.rule);
        const int64_t base = 1798884000000LL;
        // All steps go to the one port 1-1, so the history builds up within a case and never leaks
        // into the next one.
        for (const Step& s : c.steps) failing.Observe("1-1", s.change, s.before, s.after, base + s.seconds * 1000);
        const int64_t last = base + c.steps.back().seconds * 1000;
        EXPECT_EQ(failing.Faults("1-1", last), c.faults) << c.name;
        // Port 1-2 was never observed: faults are kept per port key, so its neighbour's must not
        // show here.
        EXPECT_EQ(failing.Faults("1-2", last), 0) << c.name;
    }
}

// A watch's rescans of a port in over-current again and again: flagged
// on its node, in every view.
TEST(FailingPorts, TheFlagShowsInTheTreeTheJsonAndTheWatch) {
    usbscan::StationScan good;
    usbscan::RootHub root;
    root.hostController = "Controller";
    root.node.type = USB_TYPE_ROOT_HUB;
    root.node.portKey = "1";
    root.node.hubNumber = 1;
    usbscan::StationNode port;
    port.type = USB_TYPE_OTHER_DEVICE;
    port.portKey = "1-1";
    port.portNumber = 1;
    port.parentHubNumber = 1;
    port.vendorId = 0x0781;
    port.productId = 0x5581;
    root.node.children.push_back(port);
    good.roots.push_back(root);
    // A copy, so the two scans differ in this one port's state alone. The vendor and product ids
    // stay, which is why the error line expected below still shows 0781:5581.
    usbscan::StationScan bad = good;
    usbscan::StationNode& faulty = bad.roots[0].node.children[0];
    faulty.type = USB_TYPE_ERROR;
    faulty.cause = USB_CAUSE_CONNECTION_STATUS;
    faulty.causeDetail = 4;
    faulty.errorCause = usbscan::CauseText(faulty.cause, faulty.causeDetail);

    FailingPorts failing{FailingRule()};
    const int64_t base = 1798884000000LL;
    usbscan::StationScan last;
    usbscan::StationScan scan;
    // Scans alternate a minute apart, good on even i and bad on odd. The port enters the error at
    // i = 1, 3 and 5, so the third fault, and with it the flag, comes at i = 5.
    for (int i = 0; i < 6; ++i) {
        // Kept for the diff below: after the loop this is the good scan of i = 4, and scan is the
        // bad one of i = 5.
        last = scan;
        // Assigning a fresh copy drops whatever the previous Rescan() wrote into the scan; the
        // fault history lives in failing alone.
        scan = i % 2 ? bad : good;
        failing.Rescan(&scan, base + i * 60000);
        EXPECT_EQ(scan.roots[0].node.children[0].failing, i >= 5) << i;
    }
    ASSERT_EQ(scan.failingPorts, std::vector<std::string>{"1-1"});
    usbscan::TreeStyle style;
    style.width = 100;
    const std::string tree = usbscan::RenderTree(scan, style);
    EXPECT_NE(tree.find("1  error: connection status 4 (over-current)  0781:5581  FAILING: 3 faults in 1 h"),
              std::string::npos)
        << tree;
    EXPECT_NE(tree.find("Ports that keep failing: 1-1\n"), std::string::npos) << tree;
    const std::string json = usbscan::RenderJson(scan);
    EXPECT_NE(json.find("\"failing\": {\n"), std::string::npos) << json;
    EXPECT_NE(json.find("\"failingPorts\": [\n    \"1-1\"\n  ]"), std::string::npos) << json;
    const std::vector<usbscan::PortChange> changes = usbscan::DiffScans(last, scan);
    // Must stop the test on a mismatch, since changes[0] is read next.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_NE(usbscan::RenderChangeLine(changes[0], "T").find("[failing: 3 faults in 1 h]"), std::string::npos);
    EXPECT_NE(usbscan::RenderChangeJson(changes[0], "T").find("\"failing\":{\"faults\":3,\"windowSeconds\":3600}"),
              std::string::npos);
    // Nothing of it where no port keeps failing.
    usbscan::StationScan quiet = good;
    // A new object without history: a single healthy rescan must leave both renderings identical
    // to those of good, which never went through Rescan() itself.
    FailingPorts fresh{FailingRule()};
    fresh.Rescan(&quiet, base);
    EXPECT_EQ(usbscan::RenderJson(quiet), usbscan::RenderJson(good));
    EXPECT_EQ(usbscan::RenderTree(quiet, style), usbscan::RenderTree(good, style));
}

}  // namespace
