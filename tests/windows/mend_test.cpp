// Names and texts that only their wide form tells apart, on every code page
// the narrow texts may be in: hubs are opened, driver keys matched and
// device paths logged by what the platform gave, never rebuilt from the
// narrow form. Under Windows' code page 1252 the narrow forms of several of
// these fold into one another (best fit) or lose characters.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "sim_scan.h"

namespace {

using vorn::testing::SimScan;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WideNames, HubsOpenAndDevicesMatchByTheNamesThePlatformGave) {
    SimScan scan(ReadFile(VORN_WINDOWS_TOPOLOGIES_DIR "/mends.json"));
    EXPECT_EQ(scan.Scan(), 4);
    for (const std::string& line : scan.Log()) EXPECT_EQ(line.find("Open Roothub failed"), std::string::npos) << line;
    // Root hub outside the code page, fullwidth HUB and HUB, a name whose
    // Shift-JIS form holds 0x5C: each one opened, each board its own.
    ASSERT_EQ(scan.Node({0, 0})->GetChildCount(), 8u);
    const char* const boards[] = {"\\\\?\\usb#board-a#1", "\\\\?\\usb#board-b#2", "\\\\?\\usb#board-c#3"};
    for (uint32_t i = 0; i < 3; ++i) {
        CUSBDevice* port = scan.Node({0, 0, i, 0});
        ASSERT_NE(port, nullptr) << i;
        EXPECT_EQ(port->GetType(), USB_TYPE_BURN_DEVICE) << i;
        EXPECT_EQ(port->GetDevicePath(), boards[i]);
    }
    // A driver key that differs from an earlier device's only in width.
    EXPECT_EQ(scan.Node({0, 0, 6})->GetType(), USB_TYPE_OTHER_DEVICE);
    EXPECT_EQ(scan.Node({0, 0, 7})->GetType(), USB_TYPE_BURN_DEVICE);
    EXPECT_EQ(scan.Node({0, 0, 7})->GetDevicePath(), "\\\\?\\usb#board-g#8");
    EXPECT_TRUE(scan.Release().Clean());
}

}  // namespace
