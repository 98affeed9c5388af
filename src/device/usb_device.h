// The one node class of a scan tree. Root, host controllers, root hubs, hubs
// and ports are all CUSBDevice objects, told apart by their type.
#ifndef VORN_DEVICE_USB_DEVICE_H
#define VORN_DEVICE_USB_DEVICE_H

#include <string>
#include <vector>

#include "VornUsbScanX3.h"
#include "device/location_path.h"

class CUSBDevice : public IUSBDevice {
public:
    CUSBDevice();
    explicit CUSBDevice(USB_DEVICE_TYPE type);
    // Destroys the whole subtree, then the location path.
    ~CUSBDevice() override;
    CUSBDevice(const CUSBDevice&) = delete;
    CUSBDevice& operator=(const CUSBDevice&) = delete;

    USB_GUID* GetClassGuid() override;
    std::string& GetDevicePath() override;
    std::string& GetName() override;
    USB_DEVICE_TYPE& GetType() override;
    uint32_t GetChildCount() override;
    IUSBDevice* GetChild(uint32_t nIndex) override;
    std::string& GetLocation() override;
    int32_t GetHubNumber() override;
    uint32_t SetFlags(uint32_t nBits) override;
    uint32_t ClearFlags(uint32_t nBits) override;
    int32_t TestFlags(uint32_t nBits) override;
    void SetPortIndex(int32_t nIndex) override;
    int32_t GetPortIndex() override;

    void SetType(USB_DEVICE_TYPE type) { m_nType = type; }
    void SetName(const std::string& name) { m_strName = name; }
    void SetDevicePath(const std::string& path) { m_strDevicePath = path; }
    void SetClassGuid(const USB_GUID& guid) { m_guidClass = guid; }
    void SetDeviceInfo(const std::string& hardwareId, const std::string& devicePath,
                       const USB_GUID& guid);
    void SetParent(CUSBDevice* parent) { m_pParent = parent; }
    CUSBDevice* GetParent() const { return m_pParent; }
    // Takes ownership at once, so a child is destroyed with its subtree
    // also when making room for it throws; the child's parent link is set
    // separately.
    void AddChild(CUSBDevice* child);
    const std::vector<CUSBDevice*>& GetChildren() const { return m_vecChildren; }
    void DeleteChildren();
    void SetHubNumber(int32_t number) { m_nHubNumber = number; }
    vorn::LocationPath* GetLocationPath() { return m_pLocation; }
    void CopyLocation(vorn::LocationPath* path) { m_pLocation->CopyFrom(*path); }
    uint32_t GetFlags() const { return m_nFlags; }

private:
    USB_DEVICE_TYPE m_nType;
    std::string m_strName;
    std::string m_strDevicePath;
    std::vector<CUSBDevice*> m_vecChildren;
    CUSBDevice* m_pParent;
    USB_GUID m_guidClass;
    int32_t m_nHubNumber;
    vorn::LocationPath* m_pLocation;
    uint32_t m_nFlags;
    int32_t m_nPortIndex;
};

#endif  // VORN_DEVICE_USB_DEVICE_H
