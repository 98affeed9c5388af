#include "device/usb_device_details.h"

#include <mutex>
#include <unordered_map>

namespace {
// The nodes alive, by the address a host sees (their IUSBDevice). A host's
// own IUSBDevice objects may come from code built without type information,
// where a cast that asks the object for its type would crash; a lookup
// never touches the object.
std::mutex g_liveLock;

std::unordered_map<const IUSBDevice*, CUSBDetailedDevice*>& LiveNodes() {
    // Never destroyed: a node that a host releases after the library's
    // statics are gone must still find it.
    static auto* nodes = new std::unordered_map<const IUSBDevice*, CUSBDetailedDevice*>;
    return *nodes;
}
}  // namespace

CUSBDetailedDevice::CUSBDetailedDevice(USB_DEVICE_TYPE type) : CUSBDevice(type) {
    std::lock_guard<std::mutex> lock(g_liveLock);
    LiveNodes()[static_cast<const IUSBDevice*>(this)] = this;
}

CUSBDetailedDevice::~CUSBDetailedDevice() {
    std::lock_guard<std::mutex> lock(g_liveLock);
    LiveNodes().erase(static_cast<const IUSBDevice*>(this));
}

CUSBDetailedDevice* CUSBDetailedDevice::Live(const IUSBDevice* node) {
    if (node == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(g_liveLock);
    auto it = LiveNodes().find(node);
    return it == LiveNodes().end() ? nullptr : it->second;
}

std::size_t CUSBDetailedDevice::LiveCount() {
    std::lock_guard<std::mutex> lock(g_liveLock);
    return LiveNodes().size();
}
