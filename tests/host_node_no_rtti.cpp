// A host's own node class, built as hosts often build theirs: without type
// information (-fno-rtti), so that nothing in the library may ask it for
// its type.
#include <string>

#include "VornUsbScanX3.h"

namespace {
class HostNode : public IUSBDevice {
public:
    USB_GUID* GetClassGuid() override { return &m_guid; }
    std::string& GetDevicePath() override { return m_text; }
    std::string& GetName() override { return m_text; }
    USB_DEVICE_TYPE& GetType() override { return m_type; }
    uint32_t GetChildCount() override { return 0; }
    IUSBDevice* GetChild(uint32_t) override { return nullptr; }
    std::string& GetLocation() override { return m_text; }
    int32_t GetHubNumber() override { return 0; }
    uint32_t SetFlags(uint32_t) override { return 0; }
    uint32_t ClearFlags(uint32_t) override { return 0; }
    int32_t TestFlags(uint32_t) override { return 0; }
    void SetPortIndex(int32_t) override {}
    int32_t GetPortIndex() override { return 0; }

private:
    USB_GUID m_guid{};
    std::string m_text;
    USB_DEVICE_TYPE m_type = USB_TYPE_HUB;
};
}  // namespace

IUSBDevice* MakeHostNodeWithoutRtti() { return new HostNode; }
// Destroyed here, where no check asks it for type information either.
void DestroyHostNodeWithoutRtti(IUSBDevice* node) { delete node; }
