// The manager's lifecycle, the calling orders a host may break, and the
// one-manager accessor.
#include <gtest/gtest.h>

#include "device/usb_device_details.h"
#include "manager/usb_device_manager.h"
#include "log_collector.h"
#include "sim_scan.h"
#include "tree_check.h"

// The host's own IUSBDevice, from code built without type information
// (host_node_no_rtti.cpp).
IUSBDevice* MakeHostNodeWithoutRtti();
void DestroyHostNodeWithoutRtti(IUSBDevice* node);

namespace {

using vorn::LogCollector;
using vorn::testing::LogLines;
using vorn::testing::SimScan;

const char kTwoHubs[] = R"({"hostControllers": [{"description": "D", "rootHub": {"name": "RH", "ports": [
    {"hub": {"name": "H", "ports": [null]}}, null]}}]})";

TEST(Manager, InstanceIsOneManagerUntilExit) {
    IUSBDeviceManager* first = IUSBDeviceManager::Instance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(IUSBDeviceManager::Instance(), first);
    EXPECT_TRUE(first->Initialize(nullptr));

    LogCollector old;
    first->Initialize(&old);
    first->Exit();

    // A new manager has no logger until Initialize: its scan reports nothing.
    IUSBDeviceManager* second = IUSBDeviceManager::Instance();
    HubMap map;
    second->ScanDevices(&map);
    EXPECT_TRUE(old.Entries().empty());
    map.clear();
    second->ReleaseDevices();
    second->Exit();
}

TEST(Manager, ExitActsOnTheOneManagerAlone) {
    vorn::sim::SimPlatform platform(vorn::sim::ParseTopology(kTwoHubs, "test"));
    CUSBDeviceManager local(&platform);
    local.Exit();  // no manager: nothing happens, the local one lives on
    IUSBDeviceManager::Instance();
    local.Exit();  // destroys the one manager, not the object it is called on
    LogCollector logger;
    local.Initialize(&logger);
    HubMap map;
    EXPECT_EQ(local.ScanDevices(&map), 2);
    map.clear();
    local.ReleaseDevices();
    IUSBDeviceManager::Instance()->Exit();
}

TEST(Manager, ScanWithoutInitializeRunsSilently) {
    vorn::sim::SimPlatform platform(vorn::sim::ParseTopology(kTwoHubs, "test"));
    CUSBDeviceManager manager(&platform);
    HubMap map;
    EXPECT_EQ(manager.ScanDevices(&map), 2);
    EXPECT_EQ(map.size(), 2u);
    map.clear();
    manager.ReleaseDevices();
    EXPECT_TRUE(platform.GetAccount().Clean()) << platform.GetAccount().Describe();
}

TEST(Manager, InitializeAgainReplacesTheLogger) {
    SimScan scan(kTwoHubs);
    LogCollector second;
    EXPECT_TRUE(scan.manager.Initialize(&second));
    scan.Scan();
    EXPECT_TRUE(scan.logger.Entries().empty());
    EXPECT_EQ(LogLines(second.Entries()).front(), "I Scan usb device\n");
}

TEST(Manager, ReleaseDestroysTheTreeOnceAndOnlyOnce) {
    SimScan scan(kTwoHubs);
    scan.Scan();
    ASSERT_NE(scan.Root(), nullptr);
    scan.map.clear();
    scan.manager.ReleaseDevices();
    EXPECT_EQ(scan.Root(), nullptr);
    scan.manager.ReleaseDevices();  // nothing held: nothing happens
    EXPECT_EQ(scan.Root(), nullptr);
    EXPECT_TRUE(scan.platform.GetAccount().Clean());
}

TEST(Manager, RescanWithoutReleaseKeepsTheEarlierTreeAndEntries) {
    SimScan scan(kTwoHubs);
    const std::size_t before = CUSBDetailedDevice::LiveCount();
    EXPECT_EQ(scan.Scan(), 2);
    CUSBDevice* earlier = scan.Root();
    HubMap firstEntries = scan.map;
    scan.logger.Clear();

    EXPECT_EQ(scan.Scan(), 2);  // still counts every hub of the new tree
    EXPECT_NE(scan.Root(), earlier);
    EXPECT_EQ(scan.map, firstEntries);
    int refused = 0;
    for (const auto& line : LogLines(scan.logger.Entries())) refused += line == "I Insert hub to hubmap failed\n";
    EXPECT_EQ(refused, 2);
    const std::size_t oneTree = (CUSBDetailedDevice::LiveCount() - before) / 2;
    // The release destroys the tree held, the second one; the earlier
    // nodes, which the map still holds, stay sound for the host to read.
    scan.manager.ReleaseDevices();
    EXPECT_EQ(scan.Root(), nullptr);
    EXPECT_EQ(CUSBDetailedDevice::LiveCount(), before + oneTree);
    EXPECT_EQ(scan.map.at("\\\\.\\H")->GetLocation(), "D/P0/P0");
    EXPECT_EQ(scan.map.at("\\\\.\\H")->GetChildCount(), 1u);
    EXPECT_EQ(scan.map.at("\\\\.\\RH")->GetChild(0), scan.map.at("\\\\.\\H"));
    // No later call of the library destroys the forgotten tree: the host
    // that broke the order owns the leak (here the test, which ends it).
    scan.manager.ReleaseDevices();
    scan.Scan();
    scan.map.clear();
    scan.manager.ReleaseDevices();
    EXPECT_EQ(CUSBDetailedDevice::LiveCount(), before + oneTree);
    EXPECT_EQ(earlier->GetChildCount(), 1u);
    delete earlier;
    EXPECT_EQ(CUSBDetailedDevice::LiveCount(), before);
}

TEST(Manager, DestroyingTheManagerLeavesTheTreeItHolds) {
    vorn::sim::SimPlatform platform(vorn::sim::ParseTopology(kTwoHubs, "test"));
    const std::size_t before = CUSBDetailedDevice::LiveCount();
    CUSBDeviceManager* manager = new CUSBDeviceManager(&platform);
    HubMap map;
    EXPECT_EQ(manager->ScanDevices(&map), 2);
    CUSBDevice* root = manager->RootDevice();
    const std::size_t live = CUSBDetailedDevice::LiveCount();
    EXPECT_GT(live, before);
    delete manager;
    // The host may still read what its map holds.
    EXPECT_EQ(CUSBDetailedDevice::LiveCount(), live);
    EXPECT_EQ(vorn::testing::CheckScan(root, map, 2), "");
    EXPECT_EQ(map.at("\\\\.\\H")->GetLocation(), "D/P0/P0");
    map.clear();
    delete root;
    EXPECT_EQ(CUSBDetailedDevice::LiveCount(), before);
    EXPECT_TRUE(platform.GetAccount().Clean()) << platform.GetAccount().Describe();
}

// A logger that calls back into the manager on every line of a scan: the
// inner scans and releases are refused, and the outer scan comes out whole
// and alone.
TEST(Manager, ALoggerThatCallsBackIsRefusedAndTheScanGoesOn) {
    struct Case {
        const char* label;
        bool scan;
    };
    for (const Case& c : {Case{"release", false}, Case{"scan", true}}) {
        SCOPED_TRACE(c.label);
        vorn::sim::SimPlatform platform(vorn::sim::ParseTopology(kTwoHubs, "test"));
        const std::size_t before = CUSBDetailedDevice::LiveCount();
        CUSBDeviceManager manager(&platform);
        LogCollector logger;
        std::vector<int32_t> inner;
        HubMap innerMap;
        logger.onLine = [&](const vorn::LogEntry&) {
            if (c.scan) {
                inner.push_back(manager.ScanDevices(&innerMap));
            } else {
                manager.ReleaseDevices();
            }
        };
        manager.Initialize(&logger);
        HubMap map;
        const int32_t result = manager.ScanDevices(&map);
        EXPECT_EQ(result, 2);
        EXPECT_EQ(vorn::testing::CheckScan(manager.RootDevice(), map, result), "");
        EXPECT_NE(manager.RootDevice(), nullptr);
        EXPECT_TRUE(innerMap.empty());
        for (int32_t r : inner) EXPECT_EQ(r, USB_SCAN_REFUSED);
        EXPECT_EQ(inner.size(), c.scan ? logger.Entries().size() : 0u);
        logger.onLine = nullptr;
        map.clear();
        manager.ReleaseDevices();
        EXPECT_EQ(CUSBDetailedDevice::LiveCount(), before);
        EXPECT_TRUE(platform.GetAccount().Clean()) << platform.GetAccount().Describe();
    }
}

TEST(Manager, ExitFromTheLoggerLeavesTheManagerToTheScan) {
    IUSBDeviceManager* manager = IUSBDeviceManager::Instance();
    LogCollector logger;
    logger.onLine = [](const vorn::LogEntry&) { IUSBDeviceManager::Instance()->Exit(); };
    manager->Initialize(&logger);
    HubMap map;
    EXPECT_GE(manager->ScanDevices(&map), 0);
    EXPECT_FALSE(logger.Entries().empty());
    EXPECT_EQ(IUSBDeviceManager::Instance(), manager);
    logger.onLine = nullptr;
    map.clear();
    manager->ReleaseDevices();
    manager->Exit();
}

TEST(Manager, DetailsOfAHostsOwnNodeAreNone) {
    IUSBDevice* own = MakeHostNodeWithoutRtti();
    EXPECT_EQ(IUSBDeviceDetails::Of(own), nullptr);
    EXPECT_EQ(IUSBDeviceDetails::Of(nullptr), nullptr);
    DestroyHostNodeWithoutRtti(own);

    SimScan scan(kTwoHubs);
    scan.Scan();
    IUSBDevice* rootHub = scan.map.at("\\\\.\\RH");
    ASSERT_NE(IUSBDeviceDetails::Of(rootHub), nullptr);
    EXPECT_EQ(IUSBDeviceDetails::Of(scan.Root()), nullptr);  // the root has no details
}

TEST(Manager, ResultCountsHubsWhateverTheirInsertion) {
    SimScan scan(R"({"hostControllers": [{"description": "D", "rootHub": {"name": "RH", "ports": [
        {"hub": {"name": "X", "ports": [null]}}, {"hub": {"name": "X"}}, {"hub": {"name": "Y", "fail": {"open": 5}}}]}}]})");
    scan.map["\\\\.\\RH"] = nullptr;  // held before the scan: its insertion is refused
    EXPECT_EQ(scan.Scan(), 4);
    EXPECT_EQ(vorn::testing::CountType(scan.Root(), USB_TYPE_HUB) +
                  vorn::testing::CountType(scan.Root(), USB_TYPE_ROOT_HUB),
              4);
    EXPECT_EQ(scan.map.size(), 3u);  // RH (the host's), X once, Y
    scan.map.clear();
}

}  // namespace
