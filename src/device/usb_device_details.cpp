#include "device/usb_device_details.h"

#include <atomic>
#include <cstring>

namespace {
// The table of operations every node of this class starts with, as the
// constructor finds it in place; a host's own IUSBDevice objects have
// another one. A host's class may be built without type information, where
// a cast that asks the object for its type would crash: comparing the
// table needs none, and no allocation and no lock either.
std::atomic<const void*> g_table{nullptr};
std::atomic<std::size_t> g_live{0};

const void* TableOf(const IUSBDevice* node) {
    const void* table;
    std::memcpy(&table, static_cast<const void*>(node), sizeof table);
    return table;
}
}  // namespace

CUSBDetailedDevice::CUSBDetailedDevice(USB_DEVICE_TYPE type) : CUSBDevice(type) {
    g_table.store(TableOf(this), std::memory_order_relaxed);
    g_live.fetch_add(1, std::memory_order_relaxed);
}

CUSBDetailedDevice::~CUSBDetailedDevice() { g_live.fetch_sub(1, std::memory_order_relaxed); }

CUSBDetailedDevice* CUSBDetailedDevice::Live(const IUSBDevice* node) {
    const void* ours = g_table.load(std::memory_order_relaxed);
    if (node == nullptr || ours == nullptr || TableOf(node) != ours) return nullptr;
    return static_cast<CUSBDetailedDevice*>(const_cast<CUSBDevice*>(static_cast<const CUSBDevice*>(node)));
}

std::size_t CUSBDetailedDevice::LiveCount() { return g_live.load(std::memory_order_relaxed); }
