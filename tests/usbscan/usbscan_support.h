// What the usbscan tests share: files read whole, scans of topology files,
// and a tree built by hand.
#ifndef VORN_TESTS_USBSCAN_SUPPORT_H
#define VORN_TESTS_USBSCAN_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/usb_device.h"
#include "model/snapshot.h"

namespace usbscan_test {

std::string ReadFile(const std::string& path);
// The lines, each with its line end.
std::string Joined(const std::vector<std::string>& lines);

// The source tree's top folder.
extern const std::string kSourceDir;

// One scan of a topology file through the library, as usbscan makes it.
usbscan::StationScan ScanTopology(const std::string& path);
// Every topology a person may scan: the examples, the test topologies that
// load, and the description of the emulated Linux machine.
std::vector<std::string> EveryTopology();

// A root hub and two ports built by hand, with texts that no platform of
// this build can produce.
class HandBuiltTree : public ::testing::Test {
protected:
    void SetUp() override;

    CUSBDevice rootHub;
    HubMap map;
    usbscan::StationScan scan;
};

}  // namespace usbscan_test

#endif  // VORN_TESTS_USBSCAN_SUPPORT_H
