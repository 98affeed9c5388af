// The topology file: what it means, and how a bad one is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "sim/sim_topology.h"
#include "text/text_convert.h"

namespace {

using vorn::sim::ParseTopology;
using vorn::sim::Topology;
using vorn::sim::TopologyError;

// Gives the loader's refusal as a string, so that a table of cases can compare messages. Only
// TopologyError is caught: any other exception escapes to GoogleTest and fails the test that
// called.
std::string Refusal(const std::string& text) {
    try {
        ParseTopology(text, "t.json");
    } catch (const TopologyError& error) {
        return error.what();
    }
    // Stands for a text that was taken. None of the expected messages occurs in it, so a bad file
    // that parses fails the search, and BoundsCountsAndTexts compares with it exactly where a text
    // must be taken.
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
        // A search, not an equality: some entries give only the path and reason, or stop where the
        // JSON parser's own words would follow.
        EXPECT_NE(Refusal(c.text).find(c.message), std::string::npos) << c.text << "\n  gave: " << Refusal(c.text);
    }
}

TEST(TopologyFile, DeepNestingIsRefusedNotOverflowed) {
    // The 1001st bracket is the first one too deep, hence column 1001; the other 98,999 are never
    // needed for the refusal.
    std::string deep(100000, '[');
    EXPECT_NE(Refusal(deep).find("t.json:1:1001: values nested deeper than 1000"), std::string::npos) << Refusal(deep);
    std::string hubs = "null";
    // Each turn adds three levels: the port object, the hub object and its list of ports. With the
    // five levels around them that makes 3 * 300 + 5 = 905, short of the 1000 tested above, so
    // this refusal has to come from a tighter limit than that one.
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
    // Asserted, not expected, because the lines below index into the list.
    ASSERT_EQ(t.hostControllers.size(), 1u);
    const auto& hc = t.hostControllers[0];
    EXPECT_FALSE(hc.hasDescription);
    const auto& ports = hc.rootHub->ports;
    // A port that holds a device defaults to status 1, while the empty port object inside the hub,
    // checked below, gets 0.
    EXPECT_EQ(ports[0].status, 1u);
    EXPECT_EQ(ports[0].config, 1u);
    EXPECT_FALSE(ports[0].isHub);
    // A port refers to its device by index into the topology's device list. Devices found at ports
    // come first there, so the entry under "devices" in the text lands at index 1.
    ASSERT_EQ(ports[0].device, 0);
    // The count may exceed the ports listed: three here, with one described.
    EXPECT_EQ(ports[1].hub->portCount, 3u);
    EXPECT_EQ(ports[1].hub->ports[0].status, 0u);
    EXPECT_TRUE(ports[1].isHub);
    ASSERT_EQ(t.devices.size(), 2u);
    const auto& burn = t.devices[0];
    // The IDs are joined as a multi-string: a NUL after each and one more at the end, 30 + 1 + 21
    // + 1 + 1 = 54. The length is passed because the literal would otherwise end at its first NUL.
    EXPECT_EQ(vorn::Utf16ToUtf8(burn.hardwareIdProperty),
              std::string("USB\\VID_5A17&PID_C003&REV_0100\0USB\\VID_5A17&PID_C003\0\0", 54));
    // The default path is built from the vendor and product parts in lower case, without the
    // revision. A result of 0 from rfind with position 0 means "starts with".
    EXPECT_EQ(vorn::Utf16ToUtf8(burn.interfacePath).rfind("\\\\?\\usb#vid_5a17&pid_c003#", 0), 0u);
    EXPECT_NE(burn.driverKey, t.devices[1].driverKey);
    // A text given as units keeps an embedded zero: 75, 0, 75 stays three units long.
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
        // Something must follow the prefix, but its wording differs between systems and is not
        // compared.
        EXPECT_GT(message.size(), head.size()) << message;
    }
}

// Counts and lengths beyond any machine are refused with the place where
// the file went past the bound; the bounds themselves are taken.
TEST(TopologyFile, BoundsCountsAndTexts) {
    // Joins without spaces or a trailing comma, which keeps the columns in the expected messages
    // easy to compute.
    auto repeat = [](const std::string& item, std::size_t n) {
        std::string list;
        for (std::size_t i = 0; i < n; ++i) list += (i ? "," : "") + item;
        return list;
    };
    auto controllers = [](const std::string& list) { return "{\"hostControllers\": [" + list + "]}"; };
    // One root hub and 255 hubs below it make 256 per controller, so 32 controllers reach 8192
    // exactly and the root hub of the 33rd is the first too many.
    const std::string hubPorts = "{\"rootHub\": {\"ports\": [" + repeat("{\"hub\": {}}", 255) + "]}}";
    // Each controller has 255 + 255 * 255 = 65280 ports, and four have 261120. The fifth root hub
    // brings that to 261375 and three of its hubs to 262140; the fourth, at index 3, passes
    // 262144.
    const std::string countedPorts = "{\"rootHub\": {\"ports\": [" + repeat("{\"hub\": {\"portCount\": 255}}", 255) + "]}}";
    // Exactly at the limit, one unit per letter. The hardwareIds case uses its last 16383 letters
    // twice: 32766 in all, which would fit, so the refusal shows that the terminators count too.
    const std::string longText(vorn::sim::kMaxTextUnits, 'x');
    struct Case {
        std::string text;
        std::string message;  // empty: taken
    };
    const Case cases[] = {
        {controllers(repeat("{}", 256)), ""},
        {controllers(repeat("{}", 257)), "t.json:1:21: /hostControllers: more than 256 host controllers"},
        {controllers(repeat(hubPorts, 32)), ""},  // 8192 hubs
        {controllers(repeat(hubPorts, 33)), "/hostControllers/32/rootHub: more than 8192 hubs in one file"},
        {controllers(repeat(countedPorts, 4)), ""},  // 4 * 256 * 255 ports
        {controllers(repeat(countedPorts, 5)),
         "/hostControllers/4/rootHub/ports/3/hub/portCount: more than 262144 ports in one file"},
        // Refused at the 1000001st value: after the root and the two
        // lists, the 999998th number, at column 37 + 2 * 999997.
        {"{\"hostControllers\": [], \"comment\": [" + repeat("0", 999998) + "]}",
         "t.json:1:2000031: more than 1000000 values in one file"},
        {"{\"hostControllers\": [], \"devices\": [" + repeat("{}", 65537) + "]}",
         "/devices/65536: more than 65536 devices in one file"},
        {controllers("{\"description\": \"" + longText + "\"}"), ""},
        {controllers("{\"description\": \"" + longText + "x\"}"),
         "/hostControllers/0/description: a text of more than 32767 16-bit units"},
        {controllers("{\"interfacePath\": {\"units\": [" + repeat("65", 32768) + "]}}"),
         "/hostControllers/0/interfacePath: a text of more than 32767 16-bit units"},
        {"{\"hostControllers\": [], \"devices\": [{\"hardwareIds\": [\"" + longText.substr(16384) + "\", \"" +
             longText.substr(16384) + "\"]}]}",
         "/devices/0/hardwareIds: a text of more than 32767 16-bit units in all"},
    };
    for (const Case& c : cases) {
        const std::string refusal = Refusal(c.text);
        if (c.message.empty()) {
            // Only the start of the text is printed, since these run to megabytes.
            EXPECT_EQ(refusal, "(accepted)") << c.text.substr(0, 80);
        } else {
            EXPECT_NE(refusal.find(c.message), std::string::npos) << c.message << "\n  gave: " << refusal;
        }
    }
}

// Only a regular file ends; a device or a FIFO would be read for ever, or
// block the open. A file past the size limit is refused before it is read.
TEST(TopologyFile, RefusesWhatIsNotARegularFileOrTooLarge) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("vorn-topology-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    // Clears what an interrupted run may have left: mkfifo below fails if its path already exists.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const std::string large = (folder / "large.json").string();
    const std::string limit = (folder / "limit.json").string();
    { std::ofstream(large) << ' '; }
    { std::ofstream(limit) << ' '; }
    // Growing a file fills it with zero bytes, so nothing large has to be written here. The limit
    // file is thus one space and then zeros, and its parse fails at the second character.
    std::filesystem::resize_file(large, vorn::sim::kMaxTopologyFileBytes + 1);
    std::filesystem::resize_file(limit, vorn::sim::kMaxTopologyFileBytes);
    struct Case {
        std::string path;
        std::string message;
    };
    std::vector<Case> cases = {
        {folder.string(), folder.string() + ": is a directory, not a topology file"},
        {large, large + ": is larger than 16 MiB, the most a topology file may hold"},
        // Read to its end: refused by what it holds.
        {limit, limit + ":1:2: malformed JSON: "},
    };
#if !defined(_WIN32)
    const std::string fifo = (folder / "fifo.json").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({fifo, fifo + ": is a FIFO, not a topology file"});
    // The device is not present on every system, so the case is added only where it is.
    if (std::filesystem::exists("/dev/zero")) {
        cases.push_back({"/dev/zero", "/dev/zero: is a character device, not a topology file"});
    }
#endif
    for (const Case& c : cases) {
        try {
            vorn::sim::LoadTopologyFile(c.path);
            // Does not leave the test, so the remaining cases still run and the folder is removed
            // at the end.
            ADD_FAILURE() << c.path << " was taken";
        } catch (const TopologyError& error) {
            // Compares the start only, as the parser's own words follow in the limit case.
            EXPECT_EQ(std::string(error.what()).substr(0, c.message.size()), c.message);
        }
    }
    std::filesystem::remove_all(folder);
}

TEST(TopologyFile, GuidTextRoundTrips) {
    USB_GUID guid;
    ASSERT_TRUE(vorn::sim::ParseGuid("{88bae032-5a81-49f0-bc3d-a4ff138216d6}", &guid));
    // Letters are read in either case and written in upper case.
    EXPECT_EQ(vorn::sim::GuidToString(guid), "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}");
    // Empty, without braces, with a digit that is not hexadecimal, and with the last hyphen one
    // place too far right. The last has the proper length and characters, so only a check of the
    // hyphen positions refuses it.
    for (const char* bad : {"", "88BAE032-5A81-49F0-BC3D-A4FF138216D6", "{88BAE032-5A81-49F0-BC3D-A4FF138216DG}",
                            "{88BAE032-5A81-49F0-BC3DA-4FF138216D6}"}) {
        EXPECT_FALSE(vorn::sim::ParseGuid(bad, &guid)) << bad;
    }
}

}  // namespace
