/*
 * Builds and tears down the tree that a scan fills in. Each node owns its children and its
 * location path, so deleting the root deletes the whole tree, while the parent link is only a
 * plain pointer. The getters mostly return references to the node's own fields, so a caller can
 * change them and must not keep them past the node's life.
 */
#include "device/usb_device.h"

#include <cstring>
#include <memory>

namespace {
USB_GUID ZeroGuid() {
    USB_GUID guid;
    std::memset(&guid, 0, sizeof guid);
    return guid;
}
}  // namespace

CUSBDevice::CUSBDevice() : CUSBDevice(USB_TYPE_UNCLASSIFIED) {}

CUSBDevice::CUSBDevice(USB_DEVICE_TYPE type)
    : m_nType(type),
      m_pParent(nullptr),
      m_guidClass(ZeroGuid()),
      m_nHubNumber(0),
      m_pLocation(new vorn::LocationPath),
      m_nFlags(0),
      m_nPortIndex(0) {}

CUSBDevice::~CUSBDevice() {
    DeleteChildren();
    delete m_pLocation;
}

void CUSBDevice::AddChild(CUSBDevice* child) {
    // A null child is stored too: it counts in GetChildCount, and GetChild returns null for it.
    std::unique_ptr<CUSBDevice> owned(child);
    // The slot first: only the vector's growth can throw, and until the
    // slot is there the child is still owned here.
    m_vecChildren.push_back(nullptr);
    m_vecChildren.back() = owned.release();
}

void CUSBDevice::DeleteChildren() {
    for (CUSBDevice* child : m_vecChildren) delete child;
    m_vecChildren.clear();
}

USB_GUID* CUSBDevice::GetClassGuid() { return &m_guidClass; }
std::string& CUSBDevice::GetDevicePath() { return m_strDevicePath; }
std::string& CUSBDevice::GetName() { return m_strName; }
USB_DEVICE_TYPE& CUSBDevice::GetType() { return m_nType; }
uint32_t CUSBDevice::GetChildCount() { return static_cast<uint32_t>(m_vecChildren.size()); }

IUSBDevice* CUSBDevice::GetChild(uint32_t nIndex) {
    return nIndex < m_vecChildren.size() ? m_vecChildren[nIndex] : nullptr;
}

// Refers to the path's cached text, which changes when the path does.
std::string& CUSBDevice::GetLocation() { return m_pLocation->Render(); }
int32_t CUSBDevice::GetHubNumber() { return m_nHubNumber; }

// With flags 1, SetFlags(4) stores and returns 5; ClearFlags(1) then gives 4.
uint32_t CUSBDevice::SetFlags(uint32_t nBits) { return m_nFlags |= nBits; }
uint32_t CUSBDevice::ClearFlags(uint32_t nBits) { return m_nFlags &= ~nBits; }
int32_t CUSBDevice::TestFlags(uint32_t nBits) { return (m_nFlags & nBits) != 0 ? 1 : 0; }

void CUSBDevice::SetPortIndex(int32_t nIndex) { m_nPortIndex = nIndex; }
int32_t CUSBDevice::GetPortIndex() { return m_nPortIndex; }

void CUSBDevice::SetDeviceInfo(const std::string& hardwareId, const std::string& devicePath,
                               const USB_GUID& guid) {
    m_strName = hardwareId;
    m_strDevicePath = devicePath;
    m_guidClass = guid;
}
