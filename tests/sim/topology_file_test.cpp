// The topology file: what it means, and how a bad one is refused.
#include <gtest/gtest.h>

#include <fstream>

#include "sim/sim_topology.h"
#include "text/text_convert.h"

namespace {

using vorn::sim::ParseTopology;
using vorn::sim::Topology;
using vorn::sim::TopologyError;

std::string Refusal(const std::string& text) {
    try {
        ParseTopology(text, "t.json");
    } catch (const TopologyError& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(TopologyFile, RefusesWithPositionPathAndReason) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"", "t.json:1:1: malformed JSON: "},
        {"{\"hostControllers\": [}", "t.json:1:22: malformed JSON: "},
        {"[]", "t.json:1:1: /: expected an object"},
        {"{}", "t.json:1:1: /: the key \"hostControllers\" is missing"},
        {"{\"hostControllers\": {}}", "/hostControllers: expected a list"},
        {"{\"hostControllers\": [],\n \"colour\": 1}", "t.json:2:2: /colour: unknown key (allowed: version,"},
        {"{\"hostControllers\": [{\"rootHub\": {\"ports\": [\n  {\"config\": 256}]}}]}",
         "t.json:2:14: /hostControllers/0/rootHub/ports/0/config: the value 256 is out of range (0 to 255)"},
        {"{\"hostControllers\": [{\"rootHub\": {\"ports\": [{\"status\": -1}]}}]}",
         "/hostControllers/0/rootHub/ports/0/status: expected a whole number"},
        {"{\"hostControllers\": [{\"rootHub\": {\"ports\": [null, null], \"portCount\": 1}}]}",
         "/hostControllers/0/rootHub/portCount: the value 1 is out of range (2 to 255)"},
        {"{\"hostControllers\": [{\"rootHub\": {\"portCount\": 256}}]}", "the value 256 is out of range (0 to 255)"},
        {"{\"hostControllers\": [{\"rootHub\": {\"ports\": [{\"hub\": {}, \"device\": {}}]}}]}",
         "/hostControllers/0/rootHub/ports/0/device: a port holds a hub or a device, not both"},
        {"{\"hostControllers\": [{\"description\": 7}]}", "/hostControllers/0/description: expected a text"},
        {"{\"hostControllers\": [{\"description\": {\"units\": [65536]}}]}",
         "/hostControllers/0/description/units/0: the value 65536 is out of range"},
        {"{\"hostControllers\": [], \"devices\": [{\"classGuid\": \"{nope}\"}]}",
         "/devices/0/classGuid: expected a GUID"},
        {"{\"hostControllers\": [], \"devices\": [{\"listed\": 1}]}", "/devices/0/listed: expected true or false"},
        {"{\"hostControllers\": [], \"fail\": {\"deviceList\": 4294967296}}", "/fail/deviceList: the value"},
        {"{\"hostControllers\": [], \"fail\": {\"hubList\": 1}}", "/fail/hubList: unknown key"},
        {"{\"hostControllers\": [], \"hostControllers\": []}", "duplicate key \"hostControllers\""},
        {"{\"hostControllers\": [{\"rootHub\": {\"ports\": [{\"fail\": {\"open\": 1}}]}}]}",
         "/hostControllers/0/rootHub/ports/0/fail/open: unknown key (allowed: connectionInfo, driverKey, connectionName)"},
        {"{\"version\": 2, \"hostControllers\": []}", "/version: the value 2 is out of range (1 to 1)"},
    };
    for (const Case& c : cases) {
        EXPECT_NE(Refusal(c.text).find(c.message), std::string::npos) << c.text << "\n  gave: " << Refusal(c.text);
    }
}

TEST(TopologyFile, DeepNestingIsRefusedNotOverflowed) {
    std::string deep(100000, '[');
    EXPECT_NE(Refusal(deep).find("t.json:1:1001: values nested deeper than 1000"), std::string::npos) << Refusal(deep);
    std::string hubs = "null";
    for (int i = 0; i < 300; ++i) hubs = "{\"hub\": {\"ports\": [" + hubs + "]}}";
    EXPECT_NE(Refusal("{\"hostControllers\": [{\"rootHub\": {\"ports\": [" + hubs + "]}}]}").find("nested deeper"),
              std::string::npos);
}

TEST(TopologyFile, DefaultsAndMeanings) {
    Topology t = ParseTopology(R"({"comment": "two ports", "hostControllers": [{"rootHub": {"ports": [
        {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0100", "USB\\VID_5A17&PID_C003"]}},
        {"hub": {"portCount": 3, "ports": [{}]}}]}}],
        "devices": [{"listed": false, "noInterface": true, "driverKey": {"units": [75, 0, 75]}}]})",
                               "t");
    ASSERT_EQ(t.hostControllers.size(), 1u);
    const auto& hc = t.hostControllers[0];
    EXPECT_FALSE(hc.hasDescription);
    const auto& ports = hc.rootHub->ports;
    EXPECT_EQ(ports[0].status, 1u);
    EXPECT_EQ(ports[0].config, 1u);
    EXPECT_FALSE(ports[0].isHub);
    ASSERT_EQ(ports[0].device, 0);
    EXPECT_EQ(ports[1].hub->portCount, 3u);
    EXPECT_EQ(ports[1].hub->ports[0].status, 0u);
    EXPECT_TRUE(ports[1].isHub);
    ASSERT_EQ(t.devices.size(), 2u);
    const auto& burn = t.devices[0];
    EXPECT_EQ(vorn::Utf16ToUtf8(burn.hardwareIdProperty),
              std::string("USB\\VID_5A17&PID_C003&REV_0100\0USB\\VID_5A17&PID_C003\0\0", 54));
    EXPECT_EQ(vorn::Utf16ToUtf8(burn.interfacePath).rfind("\\\\?\\usb#vid_5a17&pid_c003#", 0), 0u);
    EXPECT_NE(burn.driverKey, t.devices[1].driverKey);
    EXPECT_EQ(t.devices[1].driverKey.size(), 3u);
    EXPECT_FALSE(t.devices[1].listed);
    EXPECT_FALSE(t.devices[1].hasInterface);
    EXPECT_NE(ports[1].hub->driverKey, burn.driverKey);  // every default key is unique
}

TEST(TopologyFile, UnreadableFile) {
    try {
        vorn::sim::LoadTopologyFile("/nonexistent/topology.json");
        FAIL();
    } catch (const TopologyError& error) {
        // With the system's reason after it, in the system's words.
        const std::string message = error.what();
        const std::string head = "/nonexistent/topology.json: cannot be read: ";
        EXPECT_EQ(message.compare(0, head.size(), head), 0) << message;
        EXPECT_GT(message.size(), head.size()) << message;
    }
}

TEST(TopologyFile, GuidTextRoundTrips) {
    USB_GUID guid;
    ASSERT_TRUE(vorn::sim::ParseGuid("{88bae032-5a81-49f0-bc3d-a4ff138216d6}", &guid));
    EXPECT_EQ(vorn::sim::GuidToString(guid), "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}");
    for (const char* bad : {"", "88BAE032-5A81-49F0-BC3D-A4FF138216D6", "{88BAE032-5A81-49F0-BC3D-A4FF138216DG}",
                            "{88BAE032-5A81-49F0-BC3DA-4FF138216D6}"}) {
        EXPECT_FALSE(vorn::sim::ParseGuid(bad, &guid)) << bad;
    }
}

}  // namespace
