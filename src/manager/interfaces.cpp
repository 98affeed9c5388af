// The exported special members of the two interfaces, and the one manager.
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
    // Inside the library, where the node's type information lives.
    return dynamic_cast<CUSBDetailedDevice*>(pDevice);
}

IUSBDeviceManager* IUSBDeviceManager::m_pManager = nullptr;

IUSBDeviceManager::IUSBDeviceManager() {}
IUSBDeviceManager::IUSBDeviceManager(const IUSBDeviceManager&) {}
IUSBDeviceManager::~IUSBDeviceManager() {}
IUSBDeviceManager& IUSBDeviceManager::operator=(const IUSBDeviceManager&) { return *this; }

IUSBDeviceManager* IUSBDeviceManager::Instance() {
    // An allocation failure leaves through new, with m_pManager still null.
    if (m_pManager == nullptr) m_pManager = new CUSBDeviceManager();
    return m_pManager;
}

void IUSBDeviceManager::Exit() {
    if (m_pManager != nullptr) {
        delete m_pManager;
        m_pManager = nullptr;
    }
}
