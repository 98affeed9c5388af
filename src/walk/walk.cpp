// The walk after discovery: numbers the hubs depth first, gives every node
// below the root its location, records every leaf's index, marks the parents
// of burning-mode devices and inserts every hub into the host's map.
#include "manager/usb_device_manager.h"

namespace {
bool IsContainer(USB_DEVICE_TYPE type) {
    return type == USB_TYPE_ROOT || type == USB_TYPE_HOST_CONTROLLER || type == USB_TYPE_HUB ||
           type == USB_TYPE_ROOT_HUB;
}

// Every node below the root has a parent; a hand-built tree that breaks
// that rule gets an empty start instead of a crash.
void CopyParentLocation(CUSBDevice* node) {
    if (CUSBDevice* parent = node->GetParent()) node->CopyLocation(parent->GetLocationPath());
}
}  // namespace

int32_t CUSBDeviceManager::WalkDeviceTree(CUSBDevice* root, HubMap* pHubMap) {
    m_nHubCount = 0;
    Visit(root, -1, pHubMap);
    return m_nHubCount;
}

void CUSBDeviceManager::Visit(CUSBDevice* node, int32_t index, HubMap* pHubMap) {
    const USB_DEVICE_TYPE type = node->GetType();
    if (IsContainer(type)) {
        if (type == USB_TYPE_HUB || type == USB_TYPE_ROOT_HUB) {
            node->SetHubNumber(++m_nHubCount);
            CopyParentLocation(node);
            node->GetLocationPath()->AppendNumber(index);
            if (!pHubMap->insert(HubMap::value_type(node->GetDevicePath(), node)).second) {
                Log(LOG_INFO, USB_WTEXT("Insert hub to hubmap failed\n"));
            }
        } else if (type == USB_TYPE_HOST_CONTROLLER) {
            node->GetLocationPath()->ResetToText(node->GetName());
        }
        const std::vector<CUSBDevice*>& children = node->GetChildren();
        for (std::size_t i = 0; i < children.size(); ++i) {
            Visit(children[i], static_cast<int32_t>(i), pHubMap);
        }
        return;
    }
    CopyParentLocation(node);
    node->SetHubNumber(m_nHubCount);
    node->GetLocationPath()->AppendNumber(index);
    node->SetPortIndex(index);
    if (type == USB_TYPE_BURN_DEVICE && node->GetParent() != nullptr) {
        node->GetParent()->SetFlags(USB_FLAG_BURN_DEVICE_ATTACHED);
    }
}
