// The station file: what it takes and what it refuses (a table), where it
// is looked for, and how it lies over a scan: labels, the ports outside,
// a hub of the layout that is missing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

#include "model/diff.h"
#include "model/filter.h"
#include "model/json.h"
#include "model/learn.h"
#include "model/station_file.h"
#include "model/station_view.h"
#include "terminal/tree.h"
#include "terminal/watch_lines.h"
#include "usbscan_support.h"
#include "watch/watch.h"

namespace {

using usbscan::StationFile;

// Feeds station texts to the parser and scans of a made-up machine to the overlay, then compares
// results exactly, so any changed wording, column or count shows up. Parser tests hand in a text
// and read back either one error string or a filled StationFile; the last test goes the other way,
// from a StationFile to text and back. The overlay tests share a fixture that loads a station,
// scans a topology and applies the one to the other before each body runs. That order matters,
// since the counts and labels checked afterwards are set on the scan by ApplyStation.
struct RefusedCase {
    const char* text;
    const char* message;  // the whole message after "f.json:"
};

TEST(StationFile, RefusesWithItsLineAndColumnAndWhatIsWrong) {
    // One byte over the limit of 100 that the name check below reports.
    const std::string longLabel(101, 'x');
    // Columns count from 1. A wrong value is reported where the value starts, a wrong or repeated
    // key where the key starts: in {"version": 2} the key fills columns 2 to 10, the colon is 11,
    // the space 12, so the 2 is at 1:13. In the row with 1-1.1 twice, the second key starts at
    // 1:26.
    const RefusedCase cases[] = {
        {"", "1:1: malformed JSON: syntax error while parsing value - unexpected end of input; expected '[', '{', "
             "or a literal"},
        {"[]", "1:1: /: expected an object"},
        {"{\"version\": 2}", "1:13: /version: expected 1, the only version there is"},
        {"{\n  \"hubs\": {\"1-1\": \"A\"},\n  \"hubs\": {}\n}", "3:3: duplicate key \"hubs\" in /"},
        {"{\"ports\": {\"1-1.1\": \"a\", \"1-1.1\": \"b\"}}", "1:26: duplicate key \"1-1.1\" in /ports"},
        {"{\"name\": \"A\"} x", "1:15: malformed JSON: syntax error while parsing value - invalid literal; "
                            "last read: '\"A\"} x'; expected end of input"},
        {"{\"nmae\": \"A\"}", "1:2: /nmae: unknown key \"nmae\" (known: version, comment, name, hubs, ports, "
                          "scope, failing)"},
        {"{\"name\": 3}", "1:10: /name: expected a text"},
        {"{\"hubs\": {\"1-1\": {}}}", "1:18: /hubs/1-1: the key \"label\" is missing"},
        {"{\"hubs\": {\"1-1\": \"\"}}", "1:18: /hubs/1-1: the label is empty"},
        {"{\"hubs\": {\"1-1\": [\"A\"]}}", "1:18: /hubs/1-1: expected a label or an object"},
        {"{\"hubs\": {\"\": \"A\"}}", "1:11: /hubs/: a port key is not empty"},
        {"{\"hubs\": {\"1-\\u0007\": \"A\"}}", "1:11: /hubs/1-\a: the port key holds a control character"},
        {"{\"hubs\": {\"1-1\": \"A\\u001b[2J\"}}", "1:18: /hubs/1-1: holds a control character"},
        {"{\"ports\": {\"1-1.1\": {\"label\": \"A\\u0085\"}}}", "1:31: /ports/1-1.1/label: holds a control character"},
        {"{\"ports\": {\"1-1.1\": {\"expected\": \"yes\"}}}", "1:34: /ports/1-1.1/expected: expected true or false"},
        {"{\"scope\": \"1\"}", "1:11: /scope: expected a list"},
        {"{\"scope\": [\"1\", 2]}", "1:17: /scope/1: expected a port key"},
        {"{\"scope\": [\"1\", \"1\"]}", "1:17: /scope/1: the port key \"1\" is given twice"},
        {"{\"failing\": {\"faults\": 0}}", "1:24: /failing/faults: expected a whole number from 1 to 1000"},
        {"{\"failing\": {\"windowSeconds\": -5}}",
         "1:31: /failing/windowSeconds: expected a whole number from 1 to 604800"},
    };
    for (const RefusedCase& c : cases) {
        StationFile station;
        std::string error;
        EXPECT_FALSE(usbscan::ParseStationFile(c.text, "f.json", &station, &error)) << c.text;
        EXPECT_EQ(error, std::string("f.json:") + c.message) << c.text;
        // The station is new for each row, so this tells that the refused text itself left nothing
        // loaded, whatever the rows before it did.
        EXPECT_FALSE(station.Loaded());
    }
    // Texts too long, and more entries than a station has.
    StationFile station;
    std::string error;
    EXPECT_FALSE(usbscan::ParseStationFile("{\"name\": \"" + longLabel + "\"}", "f.json", &station, &error));
    EXPECT_EQ(error, "f.json:1:10: /name: longer than 100 bytes");
    std::string many = "{\"ports\": {";
    // Runs from 0 to 4096 inclusive, which makes 4097 entries, 1-1 to 1-4097, one more than
    // allowed. The keys all differ, so the duplicate check cannot refuse the text first; the comma
    // is left out before the first entry alone.
    for (int i = 0; i <= 4096; ++i) many += (i ? ",\"1-" : "\"1-") + std::to_string(i + 1) + "\": \"s\"";
    EXPECT_FALSE(usbscan::ParseStationFile(many + "}}", "f.json", &station, &error));
    // Column 11 is the opening brace of the ports object: too many entries is an error of the
    // whole list, not of the entry that went over.
    EXPECT_EQ(error, "f.json:1:11: /ports: more than 4096 entries");
}

TEST(StationFile, ReadsLabelsLayoutScopeAndThresholds) {
    const char* text = R"({
      "version": 1, "comment": "line 3",
      "name": "Line 3 / 2",
      "hubs": {"1-1": "Fixture A", "1-2": {"label": "Fixture B", "comment": "spare"}},
      "ports": {"1-1.1": "Slot 1", "1-1.2": {"label": "Console", "expected": false}, "1-2.1": {}},
      "scope": ["1-1", "1-2"],
      "failing": {"faults": 5, "windowSeconds": 600}
    })";
    StationFile station;
    std::string error;
    // Fatal on failure, because the lookups below dereference the pointers that Hub and Port
    // return.
    ASSERT_TRUE(usbscan::ParseStationFile(text, "s.json", &station, &error)) << error;
    EXPECT_EQ(station.path, "s.json");
    EXPECT_EQ(station.name, "Line 3 / 2");
    ASSERT_EQ(station.hubs.size(), 2u);
    EXPECT_EQ(station.Hub("1-2")->label, "Fixture B");
    ASSERT_EQ(station.ports.size(), 3u);
    EXPECT_EQ(station.Port("1-1.1")->label, "Slot 1");
    EXPECT_FALSE(station.Port("1-1.2")->expected);
    // An empty object is enough for a port: it is expected unless told otherwise and its label
    // stays empty. A hub is stricter, as the table above refuses one without a label.
    EXPECT_TRUE(station.Port("1-2.1")->expected);
    EXPECT_EQ(station.Port("1-2.1")->label, "");
    // Three ports less 1-1.2, which has expected set to false. The unlabelled 1-2.1 still counts.
    EXPECT_EQ(station.ExpectedSlots(), 2u);
    EXPECT_EQ(station.failing.faults, 5);
    EXPECT_EQ(station.failing.windowSeconds, 600);
    // In the scope: the keys named, what is below them, the hubs on the
    // way; not a sibling whose key merely starts alike.
    const std::map<std::string, bool> belongs = {{"1-1", true},    {"1-1.4", true}, {"1-2.1.3", true},
                                                 {"1", true},      {"1-10", false}, {"1-3", false},
                                                 {"2", false},     {"11-1", false}};
    // 1 belongs because it is the root hub on the way to 1-1, and 1-2.1.3 because it continues 1-2
    // after a dot. 1-10 begins with the text 1-1 but goes on with a digit, so a plain prefix
    // comparison would wrongly take it in.
    for (const auto& entry : belongs) EXPECT_EQ(station.Belongs(entry.first), entry.second) << entry.first;
}

// The example its page gives is a file usbscan takes.
TEST(StationFile, TheDocumentedExampleReads) {
    const std::string page = usbscan_test::ReadFile(usbscan_test::kSourceDir + "/docs/usbscan-station.md");
    // The example is found by its indentation of four spaces, with the outer braces alone on their
    // lines. Reformatting the page breaks this search; if the heading or the block is gone, start
    // becomes npos and the assertions below stop the test.
    const std::size_t start = page.find("\n    {\n", page.find("## An example"));
    const std::size_t end = page.find("\n    }\n", start);
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    StationFile station;
    std::string error;
    // The closing marker is 7 characters long (line end, four spaces, brace, line end), so adding
    // 7 to end keeps the closing brace in the text.
    ASSERT_TRUE(usbscan::ParseStationFile(page.substr(start, end + 7 - start), "example", &station, &error)) << error;
    EXPECT_EQ(station.name, "Line 3 / 2");
    EXPECT_EQ(station.ExpectedSlots(), 4u);
}

TEST(StationFile, LookedForInTheUsualPlaces) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::vector<std::string> places;
    };
    // The order within each list counts, since whole vectors are compared: the user's own place
    // comes before the one under /etc.
    const Case cases[] = {
#if defined(_WIN32)
        {{{"ProgramData", "C:\\ProgramData"}}, {"C:\\ProgramData\\VornUsbScanX3\\station.json"}},
        {{}, {}},
#else
        {{{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/op"}},
         {"/cfg/vornusbscan/station.json", "/etc/vornusbscan/station.json"}},
        {{{"HOME", "/home/op"}}, {"/home/op/.config/vornusbscan/station.json", "/etc/vornusbscan/station.json"}},
        // A relative XDG_CONFIG_HOME is ignored, as the base directories ask.
        {{{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/op"}},
         {"/home/op/.config/vornusbscan/station.json", "/etc/vornusbscan/station.json"}},
        {{}, {"/etc/vornusbscan/station.json"}},
#endif
    };
    for (const Case& c : cases) {
        // Stands in for the process environment, so the result does not depend on the machine
        // running the test. An unset variable returns false and leaves the value untouched.
        auto environment = [&c](const char* name, std::string* value) {
            auto it = c.environment.find(name);
            if (it == c.environment.end()) return false;
            *value = it->second;
            return true;
        };
        EXPECT_EQ(usbscan::StationFilePlaces(environment), c.places);
    }
}

// The station of 40 devices, with a file that names three of its fixtures,
// a fourth that is not plugged in, and leaves bus 4 out.
class StationOverScan : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a station
        // that did not load.
        ASSERT_TRUE(usbscan::LoadStationFile(usbscan_test::kSourceDir + "/tests/usbscan/stations/station-40.json",
                                             &station, &error))
            << error;
        scan = usbscan_test::ScanTopology(usbscan_test::kSourceDir + "/tests/usbscan/topologies/station-40.json");
        // Changes the scan in place, so both tests see labels and counts already laid over it.
        usbscan::ApplyStation(station, &scan);
    }

    StationFile station;
    usbscan::StationScan scan;
};

TEST_F(StationOverScan, LabelsTheLayoutKeepsTheMissingHubAndCountsTheOutsideApart) {
    const usbscan::StationView& view = scan.station;
    EXPECT_TRUE(view.loaded);
    // Expected slots split into burning and waiting: 9 = 6 + 3.
    EXPECT_EQ(view.slots, 9);
    EXPECT_EQ(view.slotsBurning, 6);
    EXPECT_EQ(view.slotsWaiting, 3);  // slot 3 empty, slots 8 and 9 on the missing hub
    ASSERT_EQ(view.missingHubs.size(), 1u);
    EXPECT_EQ(view.missingHubs[0].label, "Fixture D");
    // These two are slots 8 and 9, already among the three waiting; a missing hub does not take
    // its slots out of the total.
    EXPECT_EQ(view.missingHubs[0].slots, 2);
    EXPECT_FALSE(view.LayoutComplete());
    // Bus 4's root hub is outside: its ports and devices are counted, and
    // nothing of it is shown, the boards on it included.
    ASSERT_EQ(scan.roots.size(), 3u);
    EXPECT_EQ(view.outsideDevices, 6);
    for (const usbscan::StationNode* board : scan.burnDevices) EXPECT_NE(board->portKey.substr(0, 2), "4-");
    // One character is compared here, not two as for the boards, because a root hub's key is the
    // bare bus number, 4, without a dash.
    for (const usbscan::HubEntry& hub : scan.hubs) EXPECT_NE(hub.node.portKey.substr(0, 1), "4");
    // Seven boards stay in the list while six slots burn: the list holds the boards in scope, the
    // slot count those the station expects.
    EXPECT_EQ(scan.burnDevices.size(), 7u);
    EXPECT_EQ(scan.burnDevices[0]->label, "Slot 1");
    // A filter keeps what the station says.
    usbscan::Filter burning;
    burning.burning = true;
    const usbscan::StationScan filtered = usbscan::ApplyFilter(scan, burning);
    EXPECT_EQ(filtered.station.slotsBurning, 6);
    EXPECT_EQ(filtered.station.missingHubs.size(), 1u);
}

TEST_F(StationOverScan, ChangeLinesCarryTheLabel) {
    // Copied before the edits below, which change the scan in place; taken later, both sides would
    // be equal and the diff empty.
    usbscan::StationScan before = scan;
    // The board of slot 1 leaves.
    usbscan::StationNode& fixture = scan.roots[0].node.children[0].children[0].children[0];
    ASSERT_EQ(fixture.label, "Fixture A");
    // Children count from 0 and ports from 1, so index 2 is port 3, key 1-1.1.1.3.
    usbscan::StationNode& slot = fixture.children[2];
    ASSERT_EQ(slot.label, "Slot 1");
    // Empties the port but leaves its key and label alone: the label belongs to the place, so a
    // line about a board that left can still name the slot.
    slot.type = USB_TYPE_NO_DEVICE;
    slot.vendorId = slot.productId = -1;
    slot.serial.clear();
    slot.product.clear();
    const std::vector<usbscan::PortChange> changes = usbscan::DiffScans(before, scan);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_NE(usbscan::RenderChangeLine(changes[0], "T").find("  1-1.1.1.3  [Slot 1]  port 3 of hub 4"),
              std::string::npos);
    EXPECT_NE(usbscan::RenderChangeJson(changes[0], "T").find("\"label\":\"Slot 1\""), std::string::npos);
    usbscan::ShortLineStyle style;
    style.width = 100;
    // The short form names the place by hub key and port number, 1-1.1.1 port 3, where the long
    // line gives the port's full key.
    EXPECT_NE(usbscan::RenderChangeShort(changes[0], "12:00:00", 5, style).find("Slot 1 (1-1.1.1 port 3)"),
              std::string::npos);
}

}  // namespace

// The file --learn writes: nlohmann's dump(2) layout, every member in its
// place, and read back as it was written.
TEST(StationFile, WrittenInTheLayoutItIsReadIn) {
    StationFile station;
    station.name = "line 3";
    station.hubs.push_back({"1-1", "Fixture A"});
    usbscan::StationPort slot;
    slot.key = "1-1.1";
    // The quotes inside the label check that the writer escapes them.
    slot.label = "Slot \"1\"";
    usbscan::StationPort spare = slot;
    spare.key = "1-1.2";
    spare.label = "Spare";
    // Forces the long form: a port that is expected is written as a bare label, one that is not
    // needs an object to carry the flag.
    spare.expected = false;
    station.ports = {slot, spare};
    station.scope = {"1-1"};
    // The other thresholds keep their defaults, and the text below shows that they are written out
    // all the same: 3600 and 10.
    station.failing.faults = 5;
    const std::string text = usbscan::StationFileText(station);
    // ordered_json keeps the members in the order read; plain json would sort them by name and put
    // failing first. dump ends without a line end, so one is added.
    EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump(2) + "\n");
    EXPECT_EQ(text,
              "{\n  \"version\": 1,\n  \"name\": \"line 3\",\n  \"hubs\": {\n    \"1-1\": \"Fixture A\"\n  },\n"
              "  \"ports\": {\n    \"1-1.1\": \"Slot \\\"1\\\"\",\n    \"1-1.2\": {\n      \"label\": \"Spare\",\n"
              "      \"expected\": false\n    }\n  },\n  \"scope\": [\n    \"1-1\"\n  ],\n  \"failing\": {\n"
              "    \"faults\": 5,\n    \"windowSeconds\": 3600,\n    \"reenumerateSeconds\": 10\n  }\n}\n");
    StationFile back;
    std::string error;
    ASSERT_TRUE(usbscan::ParseStationFile(text, "f.json", &back, &error)) << error;
    // Comparing the second text with the first covers every member the writer puts out, without
    // listing them here.
    EXPECT_EQ(usbscan::StationFileText(back), text);
}
