// usbscan at a station's size: the one-screen tree, the filters, the
// summary's counts, and the facts usbscan adds from the system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "log_collector.h"
#include "manager/usb_device_manager.h"
#include "model/filter.h"
#include "model/json.h"
#include "model/snapshot.h"
#include "model/system_facts.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "terminal/tree.h"

namespace {

const std::string kSourceDir = USBSCAN_SOURCE_DIR;
const std::string kTopologies = kSourceDir + "/tests/usbscan/topologies/";

usbscan::StationScan Scan(const std::string& path) {
    vorn::sim::SimPlatform platform(vorn::sim::LoadTopologyFile(path));
    CUSBDeviceManager manager(&platform);
    vorn::LogCollector logger;
    manager.Initialize(&logger);
    return usbscan::ScanOnce(&manager, &logger);
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::size_t Columns(const std::string& utf8) {
    std::size_t n = 0;
    for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

void Keys(const usbscan::StationNode& node, std::set<std::string>& keys) {
    if (node.type != USB_TYPE_NO_DEVICE) keys.insert(node.portKey);
    for (const usbscan::StationNode& child : node.children) Keys(child, keys);
}

std::set<std::string> KeysOf(const usbscan::StationScan& scan) {
    std::set<std::string> keys;
    for (const usbscan::RootHub& root : scan.roots) Keys(root.node, keys);
    return keys;
}

// The station a factory engineer sees: 40 devices on four buses, ten of
// them boards in burning mode.
TEST(UsbscanStation, FortyDevicesOnOneScreenWithEveryBoardAndItsHubsKey) {
    const usbscan::StationScan scan = Scan(kTopologies + "station-40.json");
    const usbscan::Summary counts = scan.Count();
    ASSERT_EQ(counts.burning, 10);
    const int devices = counts.hubs + counts.burning + counts.notBurning + counts.notConfigured + counts.devices;
    ASSERT_EQ(devices, 40);
    for (int verbosity : {0, 1}) {
        usbscan::TreeStyle style;
        style.verbosity = verbosity;
        const std::vector<std::string> lines = Lines(usbscan::RenderTree(scan, style));
        for (const std::string& line : lines) EXPECT_LE(Columns(line), 80u) << line;
        if (verbosity > 0) continue;
        // One line per device (a controller's title is its root hub's),
        // none for empty ports, and the summary. A title whose notes ("root
        // hub 1  ports 2-8 empty") do not fit beside this machine's long
        // controller descriptions has them on a line of its own, and only
        // there.
        std::size_t notesLines = 0;
        for (const std::string& line : lines) {
            const std::size_t at = line.find("root hub ");
            const std::string before = at == std::string::npos ? std::string("none") : line.substr(0, at);
            notesLines += std::none_of(before.begin(), before.end(),
                                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
        }
        EXPECT_LE(notesLines, scan.roots.size());
        EXPECT_LE(lines.size(), static_cast<std::size_t>(devices) + 1 + notesLines);
        // Every board, on a line of its own under its hub's line, which
        // carries the hub's port key.
        for (const usbscan::StationNode* node : scan.burnDevices) {
            const usbscan::StationNode& board = *node;
            std::size_t at = 0;
            while (at < lines.size() && lines[at].find(board.serial) == std::string::npos) ++at;
            ASSERT_LT(at, lines.size()) << board.serial;
            const std::string hubKey = board.portKey.substr(0, board.portKey.rfind('.'));
            bool hubAbove = false;
            for (std::size_t i = 0; i < at; ++i) hubAbove = hubAbove || lines[i].find("  " + hubKey + "  ") != std::string::npos;
            EXPECT_TRUE(hubAbove) << board.serial << " below hub " << hubKey;
        }
        EXPECT_EQ(lines.back(), "16 hubs: 10 burning, 14 other devices, 80 empty ports.");
    }
}

TEST(UsbscanStation, TheSummaryCountsEveryState) {
    const usbscan::Summary c = Scan(kTopologies + "every-outcome.json").Count();
    EXPECT_EQ(c.hubs, 4);
    EXPECT_EQ(c.burning, 3);
    EXPECT_EQ(c.notConfigured, 1);
    EXPECT_EQ(c.devices, 4);
    EXPECT_EQ(c.empty, 2);
    EXPECT_EQ(c.errors, 4);
    const usbscan::Summary board = Scan(kTopologies + "described.json").Count();
    EXPECT_GE(board.notBurning, 1) << "a board of the maker in its normal mode";
}

// Each filter on a table of machines: what stays, by port key.
TEST(UsbscanFilter, KeepsWhatWasAskedForAndTheHubsOnTheWay) {
    struct Case {
        const char* topology;
        usbscan::Filter filter;
        std::set<std::string> keys;  // every port (and root hub) left that is not empty
        std::size_t boards;
    };
    usbscan::Filter burning;
    burning.burning = true;
    usbscan::Filter hub;
    hub.hubKey = "2-1.1.1";
    usbscan::Filter vid;
    vid.vendorId = 0x0403;
    usbscan::Filter vidPid;
    vidPid.vendorId = 0x5A17;
    vidPid.productId = 0xC003;
    usbscan::Filter burningOnHub = burning;
    burningOnHub.hubKey = "1-1.1.1";
    usbscan::Filter nowhere;
    nowhere.hubKey = "9-9";
    const std::string station = kTopologies + "station-40.json";
    const Case cases[] = {
        {"station-40.json", burning,
         {"1", "1-1", "1-1.1", "1-1.1.1", "1-1.1.1.3", "1-1.1.1.5", "2", "2-1", "2-1.1", "2-1.1.1", "2-1.1.1.2",
          "2-1.1.1.4", "2-1.1.1.6", "3", "3-1", "3-1.1", "3-1.1.1", "3-1.1.1.3", "3-1.1.1.5", "4", "4-1", "4-1.1",
          "4-1.1.1", "4-1.1.1.2", "4-1.1.1.4", "4-1.1.1.6"},
         10},
        {"station-40.json", hub,
         {"2", "2-1", "2-1.1", "2-1.1.1", "2-1.1.1.1", "2-1.1.1.2", "2-1.1.1.3", "2-1.1.1.4", "2-1.1.1.5",
          "2-1.1.1.6"},
         3},
        {"station-40.json", vid, {"1", "1-1", "1-1.1", "1-1.1.1", "1-1.1.1.4", "3", "3-1", "3-1.1", "3-1.1.1", "3-1.1.1.4"}, 0},
        {"station-40.json", burningOnHub, {"1", "1-1", "1-1.1", "1-1.1.1", "1-1.1.1.3", "1-1.1.1.5"}, 2},
        {"station-40.json", nowhere, {}, 0},
        // The board without a configuration has the IDs but is no burning one.
        {"every-outcome.json", vidPid,
         {"ROOT_HUB30#4&e0e0e0e0&0", "ROOT_HUB30#4&e0e0e0e0&0-2", "ROOT_HUB30#4&e0e0e0e0&0-3",
          "ROOT_HUB30#4&e0e0e0e0&0-4", "ROOT_HUB30#4&e0e0e0e0&0-14", "ROOT_HUB30#4&e0e0e0e0&0-14.2"},
         3},
    };
    for (const Case& c : cases) {
        const usbscan::StationScan scan = Scan(kTopologies + c.topology);
        const usbscan::StationScan shown = usbscan::ApplyFilter(scan, c.filter);
        const std::string what = std::string(c.topology) + " " + c.filter.Describe();
        EXPECT_EQ(KeysOf(shown), c.keys) << what;
        EXPECT_EQ(shown.burnDevices.size(), c.boards) << what;
        EXPECT_EQ(shown.filter, c.filter.Describe());
        // The hub map keeps the hubs that are shown, and only those.
        for (const usbscan::HubEntry& entry : shown.hubs) EXPECT_EQ(c.keys.count(entry.node.portKey), 1u) << what;
        // The tree and the document say what was left out.
        usbscan::TreeStyle style;
        const std::string tree = usbscan::RenderTree(shown, style);
        EXPECT_NE(tree.find(c.filter.Describe()), std::string::npos) << tree;
        EXPECT_NE(usbscan::RenderJson(shown).find("\"filter\": \"" + c.filter.Describe() + "\""), std::string::npos);
    }
    EXPECT_TRUE(usbscan::HasHub(Scan(station), "2-1.1.1"));
    EXPECT_TRUE(usbscan::HasHub(Scan(station), "3"));
    EXPECT_FALSE(usbscan::HasHub(Scan(station), "2-1.1.1.3")) << "a board's port is no hub";
}

// A filter prunes the lists alone: what the scan tells of itself stays the
// whole scan's, so no view takes "nothing matches" for "could not look".
TEST(UsbscanFilter, KeepsWhatTheScanTellsOfItself) {
    usbscan::Filter burning;
    burning.burning = true;
    usbscan::Filter vid;
    vid.vendorId = 0x1234;
    for (const std::string& path :
         {kTopologies + "controller-path-too-long.json", kTopologies + "unopenable-before-two.json",
          kTopologies + "hubs-unreadable.json", kSourceDir + "/examples/failures.json"}) {
        for (const usbscan::Filter& filter : {burning, vid}) {
            usbscan::StationScan scan = Scan(path);
            scan.unreached = {"3-4 0781:5581 SanDisk Ultra"};
            const usbscan::StationScan shown = usbscan::ApplyFilter(scan, filter);
            const std::string what = path + " " + filter.Describe();
            EXPECT_EQ(shown.CouldNotLook(), scan.CouldNotLook()) << what;
            EXPECT_EQ(shown.hubCount, scan.hubCount) << what;
            EXPECT_EQ(shown.hubsShown, scan.hubsShown) << what;
            EXPECT_EQ(shown.errorLines, scan.errorLines) << what;
            EXPECT_EQ(shown.firstLoggedError, scan.firstLoggedError) << what;
            EXPECT_EQ(shown.hubsUnreadable, scan.hubsUnreadable) << what;
            EXPECT_EQ(shown.firstHubError, scan.firstHubError) << what;
            EXPECT_EQ(shown.log.size(), scan.log.size()) << what;
            EXPECT_EQ(shown.unreached, scan.unreached) << what;
            EXPECT_EQ(shown.controllerFailures.size(), scan.controllerFailures.size()) << what;
        }
    }
}

TEST(UsbscanFilter, VidPidText) {
    int32_t v = 0, p = 0;
    EXPECT_TRUE(usbscan::ParseVidPid("5a17:C003", &v, &p));
    EXPECT_EQ(v, 0x5A17);
    EXPECT_EQ(p, 0xC003);
    EXPECT_TRUE(usbscan::ParseVidPid("046D", &v, &p));
    EXPECT_EQ(p, -1);
    for (const char* bad : {"", "5A1", "5A17:", "5A17:C0031", "G000", ":C003", "5A17 C003", "+5A1"})
        EXPECT_FALSE(usbscan::ParseVidPid(bad, &v, &p)) << bad;
}

// A controller that cannot be opened keeps its title, in its place among
// the others, with the reason.
TEST(UsbscanStation, ControllersThatReachedNoRootHubKeepTheirPlace) {
    const usbscan::StationScan scan = Scan(kSourceDir + "/examples/failures.json");
    ASSERT_EQ(scan.controllerFailures.size(), 1u);
    EXPECT_EQ(scan.controllerFailures[0].reason, "could not be opened: error 5 (access denied)");
    const std::vector<std::string> lines = Lines(usbscan::RenderTree(scan, usbscan::TreeStyle{}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], scan.controllerFailures[0].description + "  could not be opened: error 5 (access denied)");
    // A filter keeps it, where boards may be hidden, in its place.
    usbscan::Filter burning;
    burning.burning = true;
    EXPECT_EQ(Lines(usbscan::RenderTree(usbscan::ApplyFilter(scan, burning), usbscan::TreeStyle{}))[0], lines[0]);
    const usbscan::StationScan none = Scan(kTopologies + "controllers-unreadable.json");
    ASSERT_EQ(none.controllerFailures.size(), 2u);
    EXPECT_EQ(none.controllerFailures[0].description, "Controller Without Root Hub");
    EXPECT_EQ(none.controllerFailures[0].reason, "its root hub did not give its name");
    EXPECT_EQ(none.controllerFailures[1].description, "Controller Needing Rights");
}

// Devices the system lists that no hub reached: named in one line.
TEST(UsbscanStation, DevicesNoHubReachedAreNamed) {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / ("usbscan-unreached-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(root);
    auto device = [&root](const std::string& name, const char* vendor, const char* product, const char* text) {
        std::filesystem::create_directories(root / name);
        // As the kernel writes attributes: a line end, no carriage return.
        auto write = [&](const char* file, const char* value) {
            std::ofstream(root / name / file, std::ios::binary) << value << "\n";
        };
        write("idVendor", vendor);
        write("idProduct", product);
        if (text) write("product", text);
    };
    device("usb1", "1d6b", "0002", "xHCI Host Controller");
    device("1-1", "1a40", "0201", nullptr);
    device("1-1:1.0", "", "", nullptr);      // an interface, not a device
    device("1-4", "0781", "5581", "SanDisk\x1b[2J Ultra");
    device("usb2", "1d6b", "0003", nullptr);
    usbscan::StationScan scan = Scan(kTopologies + "station-40.json");
    // usb1, 1-1 and usb2 (key "2") are ports of the tree; 1-4 is not.
    scan.unreached = usbscan::UnreachedDevices(scan, root.string());
    std::filesystem::remove_all(root);
    ASSERT_EQ(scan.unreached.size(), 1u);
    EXPECT_EQ(scan.unreached[0], "1-4 0781:5581 SanDisk\\x1B[2J Ultra");
    // One line of the tree, just above the summary, and the document's list.
    const std::vector<std::string> lines = Lines(usbscan::RenderTree(scan, usbscan::TreeStyle{}));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Reached by no hub: 1-4 0781:5581 SanDisk\\x1B[2J Ultra");
    EXPECT_NE(usbscan::RenderJson(scan).find("1-4 0781:5581 SanDisk\\\\x1B[2J Ultra"), std::string::npos);
}

// Names from udev's hardware database, where this machine has one.
TEST(UsbscanStation, HardwareDatabaseNames) {
    std::string why;
    if (!usbscan::HardwareDatabaseAvailable(&why)) GTEST_SKIP() << why;
    std::string vendor, model;
    ASSERT_TRUE(usbscan::HardwareDatabaseNames(0x1D6B, 0x0002, &vendor, &model));
    EXPECT_EQ(vendor, "Linux Foundation");
    EXPECT_EQ(model, "2.0 root hub");
    EXPECT_FALSE(usbscan::HardwareDatabaseNames(0xFFFE, 0xFFFE, &vendor, &model));

    // A device that names itself not: the tree names it from the database.
    usbscan::StationScan scan = Scan(kTopologies + "station-40.json");
    usbscan::StationNode& mouse = scan.roots.at(0).node.children.at(0).children.at(0).children.at(0).children.at(0);
    ASSERT_EQ(mouse.portKey, "1-1.1.1.1");
    mouse.vendorId = 0x1D6B;
    mouse.productId = 0x0002;
    mouse.product.clear();
    mouse.manufacturer.clear();
    usbscan::AddSystemFacts(&scan);
    EXPECT_NE(usbscan::RenderTree(scan, usbscan::TreeStyle{}).find("1  device  1D6B:0002  Linux Foundation 2.0 root hub"),
              std::string::npos);
}

}  // namespace
