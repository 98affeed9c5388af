#include "manager/usb_device_manager.h"

#include "scan/platform.h"

#include <cstring>

#include "manager/module_path.h"
#include "text/text_convert.h"

CUSBDeviceManager::CUSBDeviceManager()
    : m_nHubCount(0), m_pLogger(nullptr), m_pRootDevice(nullptr),
      m_ownedPlatform(vorn::CreateNativePlatform()), m_pPlatform(m_ownedPlatform.get()) {
    std::memset(m_Buffer, 0, sizeof m_Buffer);
}

CUSBDeviceManager::CUSBDeviceManager(vorn::UsbPlatform* platform)
    : m_nHubCount(0), m_pLogger(nullptr), m_pRootDevice(nullptr), m_pPlatform(platform) {
    std::memset(m_Buffer, 0, sizeof m_Buffer);
}

CUSBDeviceManager::~CUSBDeviceManager() {
    // Whoever still scans or releases finishes first; the lock is given
    // back before the members, itself among them, go.
    std::lock_guard<std::recursive_mutex> lock(m_lock);
}

bool CUSBDeviceManager::Initialize(IUSBLogger* pLogger) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    // Stored before anything can fail, so a later scan can log even when
    // this returns false.
    m_pLogger = pLogger;
    USB_WCHAR path[vorn::kModulePathCapacity];
    std::size_t length = vorn::ReadOwnModulePath(path, vorn::kModulePathCapacity);
    return length != 0 && length < vorn::kModulePathCapacity;
}

int32_t CUSBDeviceManager::ScanDevices(HubMap* pHubMap) {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    Log(LOG_INFO, USB_WTEXT("Scan usb device\n"));
    // A tree still held is forgotten, not destroyed: the host's map may still
    // point into it.
    m_pRootDevice = new CUSBDevice();
    m_pRootDevice->SetType(USB_TYPE_ROOT);
    m_pRootDevice->SetParent(nullptr);
    Log(LOG_INFO, USB_WTEXT("Vorn scan Halvoren Device\n"));
    EnumHostControllers();
    return WalkDeviceTree(m_pRootDevice, pHubMap);
}

void CUSBDeviceManager::ReleaseDevices() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_pRootDevice == nullptr) return;
    m_pRootDevice->DeleteChildren();
    delete m_pRootDevice;
    m_pRootDevice = nullptr;
}

USB_WCHAR* CUSBDeviceManager::AnsiToWide(const char* ansi, USB_WCHAR* buffer, std::size_t capacity) {
    return vorn::AnsiToWide(ansi, buffer, capacity);
}
