// Runs inside umockdev-run, where /sys is an emulated machine: the scan of
// it through sysfs must be the scan a Windows machine of the same topology
// gives (its topology file, VORN_EXPECTED_TOPOLOGY, through the simulated
// platform), and what the recorder wrote down must replay it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform_scan.h"
#include "scan/backends/sysfs_platform.h"
#include "sim/machine_recorder.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"

namespace {

using vorn::LinuxSysfsPlatform;
using vorn::testing::ScanReport;
using vorn::testing::ScanThrough;

void ExpectSameScan(const ScanReport& expected, const ScanReport& actual) {
    EXPECT_EQ(expected.result, actual.result);
    EXPECT_EQ(expected.log, actual.log);
    EXPECT_EQ(expected.tree, actual.tree);
    EXPECT_EQ(expected.map, actual.map);
}

class UnderUmockdev : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("UMOCKDEV_DIR")) GTEST_SKIP() << "not running under umockdev-run";
    }
};

TEST_F(UnderUmockdev, ScanIsTheWindowsScanOfTheSameTopology) {
    const char* expected = std::getenv("VORN_EXPECTED_TOPOLOGY");
    if (!expected) GTEST_SKIP() << "no topology file describes this machine";
    LinuxSysfsPlatform live;
    const ScanReport linux = ScanThrough(live);
    EXPECT_EQ(live.OpenLists(), 0u);
    EXPECT_EQ(live.OpenHandles(), 0u);

    vorn::sim::SimPlatform windows(vorn::sim::LoadTopologyFile(expected));
    ExpectSameScan(ScanThrough(windows), linux);
    EXPECT_GT(linux.result, 0);

    // The library's own choice of platform on Linux is this one.
    std::unique_ptr<vorn::UsbPlatform> native = vorn::CreateNativePlatform();
    ExpectSameScan(linux, ScanThrough(*native));
}

TEST_F(UnderUmockdev, RecordedTopologyReplaysTheScan) {
    LinuxSysfsPlatform live;
    vorn::sim::MachineRecorder recorder(live);
    const ScanReport recorded = ScanThrough(recorder);
    EXPECT_EQ(live.OpenLists(), 0u);
    EXPECT_EQ(live.OpenHandles(), 0u);

    const std::string written = vorn::sim::WriteTopology(recorder.GetTopology());
    vorn::sim::SimPlatform replay(vorn::sim::ParseTopology(written, "recorded"));
    ExpectSameScan(recorded, ScanThrough(replay));
    EXPECT_TRUE(replay.GetAccount().Clean()) << replay.GetAccount().Describe();
}

}  // namespace
