// Replies that stop short or leave out a terminator, declared in topology
// files. What the scan reads after such a reply is what it put into its
// buffer before the request: so these cases show that every request buffer
// is zeroed first (a stale byte from the reply before would change the
// outcome), and that a text running into the end of its buffer is not
// opened or taken as a device path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform_scan.h"
#include "sim/machine_recorder.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "sim_scan.h"
#include "tree_check.h"

namespace {

using vorn::sim::ParseTopology;
using vorn::sim::MachineRecorder;
using vorn::sim::SimPlatform;
using vorn::sim::WriteTopology;
using vorn::testing::ScanReport;
using vorn::testing::ScanThrough;
using vorn::testing::SimScan;

// "name path" of every burning-mode port, depth first.
void BurnDevices(CUSBDevice* node, std::vector<std::string>& out) {
    if (node->GetType() == USB_TYPE_BURN_DEVICE) out.push_back(node->GetName() + " " + node->GetDevicePath());
    for (CUSBDevice* child : node->GetChildren()) BurnDevices(child, out);
}

std::string Units(const std::string& ascii, std::size_t repeat = 1) {
    std::string text;
    for (std::size_t i = 0; i < repeat; ++i) text += ascii;
    return text;
}

struct Case {
    const char* name;
    std::string topology;
    std::vector<std::string> log;   // the whole log, "I " and "E " lines
    std::vector<std::string> burn;  // the burning-mode ports, "name path"
    // An interface detail reports no size: a text without terminator
    // followed by the zeros of the caller's block reads as a terminated one.
    bool recorderSeesTheShapes = true;
};

// Every shaped reply of a topology, one line per object that has one, in
// file order.
std::string Shape(const char* request, const vorn::sim::ReplyShape& shape) {
    std::string text;
    if (shape.shortened) text += std::string(" ") + request + " short " + std::to_string(shape.bytes);
    if (shape.unterminated) text += std::string(" ") + request + " unterminated";
    return text;
}

void HubShapes(const vorn::sim::Hub& hub, const vorn::sim::Topology& t, std::vector<std::string>& out) {
    out.push_back("hub" + Shape("nodeInfo", hub.replyNodeInfo));
    for (const vorn::sim::Port& port : hub.ports) {
        out.push_back("port" + Shape("connectionInfo", port.replyConnectionInfo) +
                      Shape("driverKey", port.replyDriverKey) + Shape("connectionName", port.replyConnectionName));
        if (port.hub) HubShapes(*port.hub, t, out);
        if (port.device >= 0) {
            const vorn::sim::Device& d = t.devices[static_cast<std::size_t>(port.device)];
            out.push_back("device" + Shape("driver", d.replyDriver) + Shape("hardwareId", d.replyHardwareId) +
                          Shape("interfaceDetail", d.replyInterfaceDetail));
        }
    }
}

std::vector<std::string> Shapes(const vorn::sim::Topology& t) {
    std::vector<std::string> out;
    for (const vorn::sim::HostController& hc : t.hostControllers) {
        out.push_back("controller" + Shape("description", hc.replyDescription) +
                      Shape("interfaceDetail", hc.replyInterfaceDetail) + Shape("rootHubName", hc.replyRootHubName));
        if (hc.rootHub) HubShapes(*hc.rootHub, t, out);
    }
    // What the scan never reached, a recording does not hold.
    std::vector<std::string> shaped;
    for (const std::string& line : out) {
        if (line.find(' ') != std::string::npos) shaped.push_back(line);
    }
    return shaped;
}

const char kBurnId[] = "USB\\\\VID_5A17&PID_C003";
const char kHc[] = "\\\\\\\\?\\\\hc";  // the JSON text of \\?\hc

std::vector<Case> Cases() {
    const std::string burn = std::string("\"hardwareIds\": [\"") + kBurnId + "\"]";
    const std::string hc = std::string("\"interfacePath\": \"") + kHc + "\"";
    return {
        // The connection information of the second port ends before
        // ConnectionStatus; the first port's reply said 1 there.
        {"connection information",
         R"({"hostControllers": [{)" + hc + R"(, "rootHub": {"name": "R", "ports": [
            {"device": {)" + burn + R"(, "interfacePath": "p0"}},
            {"device": {)" + burn + R"(, "interfacePath": "p1"}, "shortReply": {"connectionInfo": 31}}]}}]})",
         {"I DevPath:\\\\?\\hc", "I -->Roothub:R", "I ------>[Port0]p0",
          "I ------>[Port1]NoDeviceConnected", "I Scan USB host controller complete"},
         {"USB\\VID_5A17&PID_C003 p0"}},
        // The hub information ends before bNumberOfPorts; the root hub's
        // name before it put a letter there.
        {"hub information",
         R"({"hostControllers": [{)" + hc + R"(, "rootHub": {"name": "RZ", "ports": [null],
            "shortReply": {"nodeInfo": 6}}}]})",
         {"I DevPath:\\\\?\\hc", "I -->Roothub:RZ", "I Scan USB host controller complete"},
         {}},
        // The second controller's description comes without terminator
        // after the first controller's interface detail.
        {"description",
         R"({"hostControllers": [{"description": "First", "interfacePath": "\\\\?\\first", "fail": {"open": 5}},
            {"description": "AB", "unterminated": ["description"], )" + hc + R"(}]})",
         {"I Host: First", "I DevPath:\\\\?\\first", "E open host controller failed, 5", "I Host: AB",
          "I DevPath:\\\\?\\hc", "E Get root hub name failed", "I Scan USB host controller complete"},
         {}},
        // The interface path comes without terminator after the
        // description, in the same buffer.
        {"host controller interface detail",
         R"({"hostControllers": [{"description": "0123456789", "interfacePath": "ab",
            "unterminated": ["interfaceDetail"], "rootHub": {"name": "R"}}]})",
         {"I Host: 0123456789", "I DevPath:ab", "I -->Roothub:R", "I Scan USB host controller complete"},
         {},
         false},
        // The root hub's name comes without terminator after the interface
        // detail, at the same offset.
        {"root hub name",
         R"({"hostControllers": [{"interfacePath": "\\\\?\\a-long-controller-path",
            "unterminated": ["rootHubName"], "rootHub": {"name": "R", "ports": [null]}}]})",
         {"I DevPath:\\\\?\\a-long-controller-path", "I -->Roothub:R", "I ------>[Port0]NoDeviceConnected",
          "I Scan USB host controller complete"},
         {}},
        // The second port's driver key comes without terminator; the first
        // port's longer key was the last reply its port's buffer held.
        {"driver key",
         R"({"hostControllers": [{)" + hc + R"(, "rootHub": {"name": "R", "ports": [
            {"device": {"driverKey": "KEY-of-the-first-port"}},
            {"device": {"driverKey": "K", )" + burn + R"(, "interfacePath": "p1"},
             "unterminated": ["driverKey"]}]}}]})",
         {"I DevPath:\\\\?\\hc", "I -->Roothub:R", "I ------>[Port0]Other device", "I ------>[Port1]p1",
          "I Scan USB host controller complete"},
         {"USB\\VID_5A17&PID_C003 p1"}},
        // The hub's name comes without terminator after the driver key, in
        // the same buffer.
        {"hub symbolic name",
         R"({"hostControllers": [{)" + hc + R"(, "rootHub": {"name": "R", "ports": [
            {"hub": {"name": "H", "driverKey": "a-driver-key-longer-than-the-name", "ports": [null]},
             "unterminated": ["connectionName"]}]}}]})",
         {"I DevPath:\\\\?\\hc", "I -->Roothub:R", "I ------>[Port0]H",
          "I -------->[Port0]NoDeviceConnected", "I Scan USB host controller complete"},
         {}},
        // A device path shorter than the driver key before it in the same
        // buffer, widened for its log line.
        {"device path for the log",
         R"({"hostControllers": [{)" + hc + R"(, "rootHub": {"name": "R", "ports": [
            {"device": {"driverKey": "a-driver-key-longer-than-the-path", )" + burn + R"(,
                        "interfacePath": "p123"}}]}}]})",
         {"I DevPath:\\\\?\\hc", "I -->Roothub:R", "I ------>[Port0]p123",
          "I Scan USB host controller complete"},
         {"USB\\VID_5A17&PID_C003 p123"}},
        // The second device's driver property comes without terminator,
        // after the first device's longer one in the same buffer.
        {"driver property",
         R"({"hostControllers": [{)" + hc + R"(, "rootHub": {"name": "R", "ports": [
            {"device": {"driverKey": "k-and-more", )" + burn + R"(, "interfacePath": "p0"}},
            {"device": {"driverKey": "k", )" + burn + R"(, "interfacePath": "p1", "unterminated": ["driver"]}}]}}]})",
         {"I DevPath:\\\\?\\hc", "I -->Roothub:R", "I ------>[Port0]p0", "I ------>[Port1]p1",
          "I Scan USB host controller complete"},
         {"USB\\VID_5A17&PID_C003 p0", "USB\\VID_5A17&PID_C003 p1"}},
        // The second device's hardware IDs are the bare prefix, without
        // terminators; the first device's longer ID came before.
        {"hardware ID property",
         R"({"hostControllers": [{)" + hc + R"(, "rootHub": {"name": "R", "ports": [
            {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0001"], "interfacePath": "p0"}},
            {"device": {"hardwareIds": {"units": [85, 83, 66, 92, 86, 73, 68, 95, 53, 65, 49, 55, 38,
                                                  80, 73, 68, 95, 67, 48, 48, 51]},
                        "interfacePath": "p1"}}]}}]})",
         {"I DevPath:\\\\?\\hc", "I -->Roothub:R", "I ------>[Port0]p0", "I ------>[Port1]p1",
          "I Scan USB host controller complete"},
         {"USB\\VID_5A17&PID_C003&REV_0001 p0", "USB\\VID_5A17&PID_C003 p1"}},
        // The device's interface detail block is larger than the path the
        // driver writes without terminator.
        {"device interface detail",
         R"({"hostControllers": [{)" + hc + R"(, "rootHub": {"name": "R", "ports": [
            {"device": {)" + burn + R"(, "interfacePath": "p0", "reportedDetailSize": 300,
                        "unterminated": ["interfaceDetail"]}}]}}]})",
         {"I DevPath:\\\\?\\hc", "I -->Roothub:R", "I ------>[Port0]p0",
          "I Scan USB host controller complete"},
         {"USB\\VID_5A17&PID_C003 p0"},
         false},

        // Texts that run into the end of their buffer: opened, they would
        // reach another device; as a device path, a host would burn another.
        {"cut controller path",
         R"({"hostControllers": [{"description": "cut", "interfacePath": ")" + Units("p", 300) + R"(",
            "unterminated": ["interfaceDetail"], "rootHub": {"name": "R"}}]})",
         {"I Host: cut", "E Get host interface detail failed, 122", "I Scan USB host controller complete"},
         {}},
        {"cut root hub name",
         R"({"hostControllers": [{)" + hc + R"(, "unterminated": ["rootHubName"],
            "rootHub": {"name": ")" + Units("r", 254) + R"("}}]})",
         {"I DevPath:\\\\?\\hc", "E Get root hub name failed", "I Scan USB host controller complete"},
         {}},
        {"cut hub name",
         R"({"hostControllers": [{)" + hc + R"(, "rootHub": {"name": "R", "ports": [
            {"hub": {"name": ")" + Units("h", 252) + R"("}, "unterminated": ["connectionName"]}]}}]})",
         {"I DevPath:\\\\?\\hc", "I -->Roothub:R", "E ------>[Port0]Unable to get hub symbolic link name",
          "I Scan USB host controller complete"},
         {}},
        {"cut device path",
         R"({"hostControllers": [{)" + hc + R"(, "rootHub": {"name": "R", "ports": [
            {"device": {)" + burn + R"(, "interfacePath": "\\\\?\\cut", "unterminated": ["interfaceDetail"]}}]}}]})",
         {"I DevPath:\\\\?\\hc", "I -->Roothub:R", "I ------>[Port0]",
          "I Scan USB host controller complete"},
         {"USB\\VID_5A17&PID_C003 "}},
    };
}

TEST(ReplyShapes, EveryBufferIsZeroedAndEveryOpenedTextTerminated) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        SimScan scan(c.topology);
        scan.Scan();
        std::vector<std::string> log = scan.Log();
        ASSERT_GE(log.size(), 2u);
        log.erase(log.begin(), log.begin() + 2);  // the two opening lines
        for (std::string& line : log) {
            if (!line.empty() && line.back() == '\n') line.pop_back();
        }
        EXPECT_EQ(log, c.log);
        std::vector<std::string> burn;
        BurnDevices(scan.Root(), burn);
        EXPECT_EQ(burn, c.burn);
        EXPECT_EQ(vorn::testing::CheckScan(scan.Root(), scan.map, scan.result), "");
        const vorn::sim::Account account = scan.Release();
        EXPECT_TRUE(account.Clean()) << account.Describe();
    }
}

// The recorder writes down what a machine answered, short replies and
// missing terminators included, and the writer keeps them: either file
// serves the scan the same way.
TEST(ReplyShapes, RecordedAndWrittenTheyServeTheSameScan) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        SimPlatform live(ParseTopology(c.topology, c.name));
        MachineRecorder recorder(live);
        const ScanReport original = ScanThrough(recorder);
        const std::string recorded = WriteTopology(recorder.GetTopology());
        if (c.recorderSeesTheShapes) {
            EXPECT_EQ(Shapes(ParseTopology(recorded, "recorded")), Shapes(ParseTopology(c.topology, c.name)));
        }
        const std::string written = WriteTopology(ParseTopology(c.topology, c.name));
        EXPECT_EQ(written, WriteTopology(ParseTopology(written, "written")));
        for (const std::string* file : {&recorded, &written}) {
            SimPlatform replay(ParseTopology(*file, "replay"));
            const ScanReport again = ScanThrough(replay);
            EXPECT_EQ(again.log, original.log) << *file;
            EXPECT_EQ(again.tree, original.tree);
            EXPECT_EQ(again.map, original.map);
            EXPECT_TRUE(replay.GetAccount().Clean()) << replay.GetAccount().Describe();
        }
    }
}

}  // namespace
