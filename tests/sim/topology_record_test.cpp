// Writing topologies, and recording one from what a platform answers: a
// written file reads back to the same topology, and a recorded one replays
// the scan it was recorded from.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform_scan.h"
#include "sim/machine_recorder.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "text/text_convert.h"

namespace {

using vorn::sim::ParseTopology;
using vorn::sim::MachineRecorder;
using vorn::sim::SimPlatform;
using vorn::sim::Topology;
using vorn::sim::WriteTopology;
using vorn::testing::ScanReport;
using vorn::testing::ScanThrough;

// A file that cannot be opened gives an empty string, not an error, so a caller that needs the
// content has to check for that itself. Binary mode keeps the bytes as they are on disk.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The checks are EXPECT, not ASSERT, so one failing comparison still lets the others print; a
// changed tree can then be read beside the log lines that go with it.
void ExpectSameScan(const ScanReport& expected, const ScanReport& actual) {
    EXPECT_EQ(expected.result, actual.result);
    EXPECT_EQ(expected.log, actual.log);
    EXPECT_EQ(expected.tree, actual.tree);
    EXPECT_EQ(expected.map, actual.map);
}

// Every kind of fact and failure the format holds, texts that only code
// units can carry included.
const char kEverything[] = R"({
  "hostControllers": [
    {"description": "Plain", "fail": {"open": 5}},
    {"interfacePath": {"units": [92, 92, 63, 55296, 0, 65]}, "fail": {"interfaceDetail": 13}},
    {"description": "Gone root hub", "fail": {"rootHubName": 1167}},
    {"description": {"units": [72, 56320, 105]},
     "rootHub": {"name": "R", "driverKey": "", "portCount": 7, "ports": [
       {"device": {"driverKey": "k1", "hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0001", "x"],
                   "interfacePath": "\\\\?\\p1", "classGuid": "{00000000-0000-0000-0000-000000000001}"}},
       {"device": {"hardwareIds": {"units": [85, 0, 0, 66]}, "listed": false}, "config": 7},
       {"device": {"noInterface": true, "reportedDetailSize": 3,
                   "fail": {"driver": 2, "hardwareId": 13, "interfaceDetail": 31}}},
       {"status": 1, "fail": {"connectionInfo": 31, "driverKey": 87, "connectionName": 6}},
       {"hub": {"name": "H", "ports": [null, {"status": 9}], "fail": {"nodeInfo": 0}}, "status": 1},
       {"hub": {"name": "H", "driverKey": "h2", "ports": [null], "fail": {"open": 2}}}
     ]}}
  ],
  "devices": [{"driverKey": "extra", "hardwareIds": []}]
})";
// Both lists fail here, each with its own code, which covers the top-level "fail" object that
// kEverything leaves out.
const char kNoLists[] = R"({"hostControllers": [], "fail": {"hostControllerList": 8, "deviceList": 1784}})";

TEST(TopologyWrite, ReadsBackToTheSameTopology) {
    std::vector<std::pair<std::string, std::string>> files = {{"everything", kEverything}, {"no lists", kNoLists}};
    for (const char* name : {"minimal.json", "two-controllers.json", "failures.json"}) {
        // The bare file name goes in as the label for SCOPED_TRACE and for the parser, while the
        // second member is the text itself.
        files.emplace_back(name, ReadFile(std::string(VORN_EXAMPLES_DIR) + "/" + name));
    }
    for (const auto& file : files) {
        SCOPED_TRACE(file.first);
        // An empty text here means ReadFile could not read an example. ASSERT ends the whole test
        // at that point, so the remaining files are not tried.
        ASSERT_FALSE(file.second.empty());
        const Topology original = ParseTopology(file.second, file.first);
        const std::string written = WriteTopology(original);
        const Topology back = ParseTopology(written, "written");
        // The writer leaves nothing to the reader's defaults, so the text
        // is a fixed point, and the scan cannot tell the two apart.
        EXPECT_EQ(written, WriteTopology(back));
        // Each platform gets a topology parsed for it alone, so neither scan depends on the
        // objects used for the text comparison above, nor on the other scan.
        SimPlatform a(ParseTopology(file.second, file.first));
        SimPlatform b(ParseTopology(written, "written"));
        ExpectSameScan(ScanThrough(a), ScanThrough(b));
        // The account is asked for after ScanThrough has returned, when the map is empty and the
        // devices are released; a scan still holding its tree would be judged too early.
        EXPECT_TRUE(b.GetAccount().Clean()) << b.GetAccount().Describe();
    }
}

TEST(TopologyWrite, KeepsTextsThatUtf8CannotCarry) {
    const Topology back = ParseTopology(WriteTopology(ParseTopology(kEverything, "e")), "w");
    ASSERT_EQ(back.hostControllers.size(), 4u);
    const vorn::sim::WideString path = back.hostControllers[1].interfacePath;
    // The six units are 92, 92, 63, 55296, 0 and 65. Unit 55296 is 0xD800, a high surrogate, and
    // the 0 after it is no low surrogate to pair with; a text cut at the zero would have length 4.
    ASSERT_EQ(path.size(), 6u);
    EXPECT_EQ(path[3], 55296);  // an unpaired surrogate
    EXPECT_EQ(path[4], 0);      // an embedded zero
    const auto& ports = back.hostControllers[3].rootHub->ports;
    // A port holds its device as an index into the topology's device list, not as a nested object.
    // The ids of this one are the units 85, 0, 0, 66, so a size of 4 shows that the zeros in the
    // middle did not end the property.
    EXPECT_EQ(back.devices[static_cast<std::size_t>(ports[1].device)].hardwareIdProperty.size(), 4u);
    // The root hub lists six ports but states a portCount of 7, so a count taken from the list
    // would fail here.
    EXPECT_EQ(back.hostControllers[3].rootHub->portCount, 7u);
    // Devices written inside ports share this list with those of the top-level "devices" array,
    // and the top-level one is expected last.
    EXPECT_EQ(back.devices.back().driverKey, vorn::Utf8ToUtf16("extra"));
}

// The recorder over the simulated platform: what it wrote down serves the
// scan exactly as the platform it listened to did, failures included.
TEST(MachineRecorder, ReplaysTheScanItRecorded) {
    std::vector<std::pair<std::string, std::string>> files = {{"everything", kEverything}, {"no lists", kNoLists}};
    for (const char* name : {"minimal.json", "two-controllers.json", "failures.json"}) {
        files.emplace_back(name, ReadFile(std::string(VORN_EXAMPLES_DIR) + "/" + name));
    }
    // The path is made by joining adjacent string literals, so the macro has to expand to a
    // literal. The label differs from the file name because an example above is also called
    // two-controllers.json.
    files.emplace_back("sysfs fixture", ReadFile(VORN_SYSFS_FIXTURES_DIR "/two-controllers.json"));
    files.emplace_back("no device list", R"({"hostControllers": [{"rootHub": {"ports": [
        {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003"]}}]}}], "fail": {"deviceList": 5}})");
    // The port's key "mine" meets "other", which does not match, and "MINE", which differs in case
    // alone; its own device is kept out of the list with "listed" false.
    files.emplace_back("unmatched key", R"({"hostControllers": [{"rootHub": {"ports": [
        {"device": {"driverKey": "mine", "hardwareIds": ["USB\\VID_5A17&PID_C003"], "listed": false}}]}}],
        "devices": [{"driverKey": "other"}, {"driverKey": "MINE"}]})");
    files.emplace_back("short detail size", R"({"hostControllers": [{"rootHub": {"ports": [
        {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003"], "reportedDetailSize": 5}},
        {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003"], "reportedDetailSize": 8}}]}}]})");
    for (const auto& file : files) {
        SCOPED_TRACE(file.first);
        SimPlatform live(ParseTopology(file.second, file.first));
        MachineRecorder recorder(live);
        // The scan has to run before GetTopology is asked, since the recorder learns the machine
        // from the answers that pass through it during the scan.
        const ScanReport recorded = ScanThrough(recorder);
        EXPECT_TRUE(live.GetAccount().Clean()) << live.GetAccount().Describe();

        const std::string written = WriteTopology(recorder.GetTopology());
        SimPlatform replay(ParseTopology(written, "recorded"));
        // The expected report is the one seen through the recorder, so the replay is held to the
        // very answers that were written down, failure codes and log lines included.
        ExpectSameScan(recorded, ScanThrough(replay));
        EXPECT_TRUE(replay.GetAccount().Clean()) << replay.GetAccount().Describe();
    }
}

}  // namespace
