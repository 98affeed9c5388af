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

namespace {
// Scans and releases running on this thread, of any manager.
thread_local int t_callsInProgress = 0;

// Marks the manager busy for one scan or release on this thread.
class BusyMark {
public:
    explicit BusyMark(bool& busy) : m_busy(busy) {
        m_busy = true;
        ++t_callsInProgress;
    }
    ~BusyMark() {
        m_busy = false;
        --t_callsInProgress;
    }
    BusyMark(const BusyMark&) = delete;
    BusyMark& operator=(const BusyMark&) = delete;

private:
    bool& m_busy;
};
}  // namespace

bool CUSBDeviceManager::CallInProgressOnThisThread() { return t_callsInProgress > 0; }

CUSBDeviceManager::~CUSBDeviceManager() {
    // Whoever still scans or releases finishes first; the lock is given
    // back before the members, itself among them, go. A tree still held is
    // not destroyed: the host's map may point into it after Exit.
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
    // Only the logger can come back here while a scan runs on this thread.
    if (m_bBusy) return USB_SCAN_REFUSED;
    BusyMark busy(m_bBusy);
    Log(LOG_INFO, USB_WTEXT("Scan usb device\n"));
    // A tree still held is forgotten, not destroyed: the host's map may
    // still point into it, and nothing of the library destroys it later.
    m_pRootDevice = new CUSBDevice();
    m_pRootDevice->SetType(USB_TYPE_ROOT);
    m_pRootDevice->SetParent(nullptr);
    Log(LOG_INFO, USB_WTEXT("Vorn scan Halvoren Device\n"));
    EnumHostControllers();
    return WalkDeviceTree(m_pRootDevice, pHubMap);
}

void CUSBDeviceManager::ReleaseDevices() {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    if (m_bBusy) return;
    BusyMark busy(m_bBusy);
    // Only the tree held now; one that a later scan forgot stays valid.
    delete m_pRootDevice;
    m_pRootDevice = nullptr;
}

USB_WCHAR* CUSBDeviceManager::AnsiToWide(const char* ansi, USB_WCHAR* buffer, std::size_t capacity) {
    return vorn::AnsiToWide(ansi, buffer, capacity);
}
