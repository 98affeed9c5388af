// The one scan manager: holds the host's logger, the tree of the last scan,
// the walk's hub counter and the scratch buffer every request of a scan uses
// in turn. Discovery and the walk are its member operations.
#ifndef VORN_MANAGER_USB_DEVICE_MANAGER_H
#define VORN_MANAGER_USB_DEVICE_MANAGER_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "VornUsbScanX3.h"
#include "device/usb_device.h"
#include "scan/platform_fwd.h"

namespace vorn {
// Status values of the scan steps.
constexpr int32_t USB_ERR_QUERY_FAILED = 0x8402;
constexpr int32_t USB_ERR_OPEN_HUB = 0x8403;

constexpr std::size_t kScratchBufferSize = 513;
constexpr std::size_t kHubPathBufferSize = 256;     // narrow bytes and wide characters
constexpr std::size_t kPortBufferSize = 513;
// External hubs below a root hub that a scan descends into. USB itself
// allows five; a deeper chain can only come from a broken or hostile
// platform, and must not exhaust the host's stack.
constexpr int kMaxHubDepth = 32;
// External hubs below one root hub that a scan descends into: as many as USB
// can address on one bus. A driver whose ports lead back into hubs already
// seen would otherwise have the scan build an exponentially large tree.
constexpr int kMaxHubsPerController = 127;
}  // namespace vorn

class CUSBDeviceManager : public IUSBDeviceManager {
public:
    // Scans the machine's own platform.
    CUSBDeviceManager();
    // Scans through the given platform, which must outlive the manager.
    explicit CUSBDeviceManager(vorn::UsbPlatform* platform);
    // Destroys no tree: one still held stays valid for the host's map.
    // Waits for a call in progress on another thread.
    ~CUSBDeviceManager() override;
    CUSBDeviceManager(const CUSBDeviceManager&) = delete;
    CUSBDeviceManager& operator=(const CUSBDeviceManager&) = delete;

    // The public operations run one at a time: a second caller waits for
    // the first, so a scan never shares the scratch buffer, the root or the
    // logger with another one. A scan or release asked for by the logger
    // during a scan or release, on the same thread, is refused: nothing is
    // built or destroyed under the running one.
    bool Initialize(IUSBLogger* pLogger) override;
    int32_t ScanDevices(HubMap* pHubMap) override;
    void ReleaseDevices() override;

    // Discovery.
    int32_t EnumHostControllers();
    int32_t GetRootHub(CUSBDevice* hostController, vorn::Handle hostHandle);
    // name: the hub's symbolic name as the platform gave it, which the hub
    // is opened by (its narrow form in the node is for the host).
    int32_t EnumHubPorts(CUSBDevice* hub, const std::basic_string<USB_WCHAR>& name);
    int32_t EnumPort(CUSBDevice* port, vorn::Handle hubHandle, int32_t index);
    // driverKey: the key as the hub gave it, matched unit for unit.
    // wideDevicePath, when given, gets the device path as the platform gave
    // it, for the log; description, when given, gets what the platform
    // tells of the matched device beyond the lookup's own requests; found
    // tells whether a device matched at all.
    int32_t FindDeviceByDriverKey(const std::basic_string<USB_WCHAR>& driverKey, std::string& hardwareId,
                                  std::string& devicePath, USB_GUID& classGuid,
                                  std::basic_string<USB_WCHAR>* wideDevicePath = nullptr,
                                  vorn::DeviceDescription* description = nullptr, bool* found = nullptr);

    // The walk.
    int32_t WalkDeviceTree(CUSBDevice* root, HubMap* pHubMap);
    void Visit(CUSBDevice* node, int32_t index, HubMap* pHubMap);

    // Uses none of the manager's state; see vorn::AnsiToWide.
    USB_WCHAR* AnsiToWide(const char* ansi, USB_WCHAR* buffer, std::size_t capacity);

    CUSBDevice* RootDevice() const { return m_pRootDevice; }
    IUSBLogger* Logger() const { return m_pLogger; }
    // True while this thread runs a scan or a release of any manager: Exit
    // then refuses to destroy the manager under it.
    static bool CallInProgressOnThisThread();

private:
    // Every request starts from a zeroed buffer, so a short or broken reply
    // can only ever be read together with zeros, never with what an earlier
    // reply left.
    void ClearScratch() { std::memset(m_Buffer, 0, sizeof m_Buffer); }

    // Every line goes through here: before Initialize there is no logger,
    // and a scan then runs silently.
    template <typename... Args>
    void Log(int level, const USB_WCHAR* format, Args... args) {
        if (m_pLogger) m_pLogger->Log(level, format, args...);
    }

    int32_t m_nHubCount;
    IUSBLogger* m_pLogger;
    CUSBDevice* m_pRootDevice;
    alignas(8) unsigned char m_Buffer[vorn::kScratchBufferSize];
    // External hubs descended into below the current root hub.
    int m_nHubDescents = 0;

    // Recursive, so a host's logger that calls back into the manager on
    // the scanning thread gets an answer instead of a deadlock.
    std::recursive_mutex m_lock;
    // A scan or release is running (on the thread that holds the lock).
    bool m_bBusy = false;

    std::unique_ptr<vorn::UsbPlatform> m_ownedPlatform;
    vorn::UsbPlatform* m_pPlatform;
};

#endif  // VORN_MANAGER_USB_DEVICE_MANAGER_H
