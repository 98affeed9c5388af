// A tree built by hand as discovery would leave it, a manager to walk it
// (numbers, locations, the host's map) and the map the walk fills.
#ifndef VORN_TESTS_HAND_TREE_H
#define VORN_TESTS_HAND_TREE_H

#include <gtest/gtest.h>

#include <string>

#include "log_collector.h"
#include "manager/usb_device_manager.h"
#include "scan/backends/null_platform.h"

namespace vorn {
namespace testing {

class HandTree : public ::testing::Test {
protected:
    HandTree() : manager(&platform) { manager.Initialize(&logger); }
    ~HandTree() override { delete root; }

    // A node below parent: text is a host controller's name, a hub's
    // device path, and a root hub's device path and name.
    CUSBDevice* Add(CUSBDevice* parent, USB_DEVICE_TYPE type, const std::string& text = "") {
        CUSBDevice* node = new CUSBDevice(type);
        node->SetParent(parent);
        if (type == USB_TYPE_HOST_CONTROLLER || type == USB_TYPE_ROOT_HUB) node->SetName(text);
        if (type == USB_TYPE_HUB || type == USB_TYPE_ROOT_HUB) node->SetDevicePath(text);
        parent->AddChild(node);
        return node;
    }
    CUSBDevice* Controller(const std::string& description) { return Add(root, USB_TYPE_HOST_CONTROLLER, description); }
    int32_t Walk() { return manager.WalkDeviceTree(root, &map); }

    NullPlatform platform;
    CUSBDeviceManager manager;
    LogCollector logger;
    HubMap map;
    CUSBDevice* root = new CUSBDevice(USB_TYPE_ROOT);
};

}  // namespace testing
}  // namespace vorn

#endif  // VORN_TESTS_HAND_TREE_H
