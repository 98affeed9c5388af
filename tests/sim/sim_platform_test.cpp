// The simulated platform's own bookkeeping: a long run (usbscan --wait
// scans again and again) keeps no more of it than one scan does.
#include <gtest/gtest.h>

#include <cstdint>

#include "manager/usb_device_manager.h"
#include "sim_scan.h"

namespace {

using vorn::sim::SimPlatform;

// A burning station, and a hub whose name the scan is told but never opens
// (a separator in it would lead the open elsewhere).
const char kStation[] = R"({"hostControllers": [{"description": "D", "rootHub": {"name": "RH", "ports": [
    {"hub": {"name": "H", "ports": [{"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003"]}}, {"device": {}}]}},
    {"hub": {"name": "a\\b", "ports": [null]}},
    {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003"]}}]}}]})";

class Rescans : public ::testing::Test {
protected:
    Rescans() : platform(vorn::sim::ParseTopology(kStation, "station")), manager(&platform) {}

    // Requests made by one more scan.
    uint64_t Scan() {
        const uint64_t before = platform.CallCount();
        HubMap map;
        EXPECT_EQ(manager.ScanDevices(&map), 3);
        map.clear();
        manager.ReleaseDevices();
        EXPECT_TRUE(platform.GetAccount().Clean()) << platform.GetAccount().Describe();
        return platform.CallCount() - before;
    }

    SimPlatform platform;
    CUSBDeviceManager manager;
};

TEST_F(Rescans, KeepNothingPerScanUnlessARecordIsAskedFor) {
    Scan();
    const std::size_t once = platform.Footprint();
    for (int i = 0; i < 100; ++i) Scan();
    EXPECT_EQ(platform.Footprint(), once);
    EXPECT_TRUE(platform.Calls().empty());
}

TEST_F(Rescans, KeepTheRecordOfTheLatestScanOnly) {
    platform.KeepCallRecord(true);
    const uint64_t perScan = Scan();
    ASSERT_EQ(platform.Calls().size(), perScan);
    const std::size_t once = platform.Footprint();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(Scan(), perScan);
    EXPECT_EQ(platform.Footprint(), once);
    ASSERT_EQ(platform.Calls().size(), perScan);
    // Numbered as FailCall counts: on from the scans before.
    EXPECT_EQ(platform.Calls().front().number, 100 * perScan + 1);
    EXPECT_EQ(platform.Calls().front().request, vorn::sim::Request::HostControllerList);
    EXPECT_EQ(platform.UnrecordedCalls(), 0u);
}

TEST_F(Rescans, KeepNoMoreRecordsThanTheLimit) {
    platform.KeepCallRecord(true, 5);
    const uint64_t perScan = Scan();
    EXPECT_EQ(platform.Calls().size(), 5u);
    EXPECT_EQ(platform.UnrecordedCalls(), perScan - 5);
    platform.KeepCallRecord(false);
    Scan();
    EXPECT_TRUE(platform.Calls().empty());
    EXPECT_EQ(platform.UnrecordedCalls(), 0u);
}

}  // namespace
