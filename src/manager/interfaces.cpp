// The exported special members of the two interfaces, and the one manager.
#include <mutex>

#include "VornUsbScanX3.h"
#include "device/usb_device_details.h"
#include "manager/usb_device_manager.h"

IUSBDevice::IUSBDevice() {}
IUSBDevice::IUSBDevice(const IUSBDevice&) {}
IUSBDevice::~IUSBDevice() {}
IUSBDevice& IUSBDevice::operator=(const IUSBDevice&) { return *this; }

IUSBDeviceDetails::IUSBDeviceDetails() {}
IUSBDeviceDetails::IUSBDeviceDetails(const IUSBDeviceDetails&) {}
IUSBDeviceDetails::~IUSBDeviceDetails() {}
IUSBDeviceDetails& IUSBDeviceDetails::operator=(const IUSBDeviceDetails&) { return *this; }

IUSBDeviceDetails* IUSBDeviceDetails::Of(IUSBDevice* pDevice) {
    // Compared, not cast: the argument may be the host's own object.
    return CUSBDetailedDevice::Live(pDevice);
}

IUSBDeviceManager* IUSBDeviceManager::m_pManager = nullptr;

IUSBDeviceManager::IUSBDeviceManager() {}
IUSBDeviceManager::IUSBDeviceManager(const IUSBDeviceManager&) {}
IUSBDeviceManager::~IUSBDeviceManager() {}
IUSBDeviceManager& IUSBDeviceManager::operator=(const IUSBDeviceManager&) { return *this; }

namespace {
// Guards m_pManager. Constant-initialised, so it is there before any host
// code runs, and it has nothing to destroy when the module goes.
std::mutex g_managerPointerLock;
}  // namespace

IUSBDeviceManager* IUSBDeviceManager::Instance() {
    std::lock_guard<std::mutex> lock(g_managerPointerLock);
    // An allocation failure leaves through new, with m_pManager still null.
    if (m_pManager == nullptr) m_pManager = new CUSBDeviceManager();
    return m_pManager;
}

void IUSBDeviceManager::Exit() {
    // From a logger during a scan or release: the manager is in use
    // further up this thread's stack.
    if (CUSBDeviceManager::CallInProgressOnThisThread()) return;
    IUSBDeviceManager* manager = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_managerPointerLock);
        manager = m_pManager;
        m_pManager = nullptr;
    }
    // Destroyed outside the pointer's lock: the destructor waits for a scan
    // in progress, and that scan's logger may ask for Instance meanwhile.
    delete manager;
}
