// The node of a scan tree that also answers IUSBDeviceDetails. Root hubs and
// ports are made of it; CUSBDevice itself keeps its layout and its table of
// operations, so nothing a host of IUSBDevice sees changes.
#ifndef VORN_DEVICE_USB_DEVICE_DETAILS_H
#define VORN_DEVICE_USB_DEVICE_DETAILS_H

#include <string>

#include "VornUsbScanX3.h"
#include "device/usb_device.h"

class CUSBDetailedDevice final : public CUSBDevice, public IUSBDeviceDetails {
public:
    // Each one notes the table of operations of its class, which
    // IUSBDeviceDetails::Of compares, and is counted while it lives. Final:
    // a class derived from it would have a table of its own, and its nodes
    // no details.
    explicit CUSBDetailedDevice(USB_DEVICE_TYPE type);
    ~CUSBDetailedDevice() override;

    // The node, when node is one of this class, else null: reads only the
    // first word of *node (its table of operations), never its type
    // information. node must be null or a live object.
    static CUSBDetailedDevice* Live(const IUSBDevice* node);
    // How many there are, for tests that look for leaks.
    static std::size_t LiveCount();

    int32_t GetVendorId() override { return m_nVendorId; }
    int32_t GetProductId() override { return m_nProductId; }
    std::string& GetHardwareId() override { return m_strHardwareId; }
    std::string& GetManufacturer() override { return m_strManufacturer; }
    std::string& GetProduct() override { return m_strProduct; }
    std::string& GetSerialNumber() override { return m_strSerial; }
    int32_t GetCause() override { return m_nCause; }
    int32_t GetCauseDetail() override { return m_nCauseDetail; }
    int32_t GetLinkSpeedKbps() override { return m_nLinkSpeedKbps; }

    void SetIds(int32_t vendorId, int32_t productId) {
        m_nVendorId = vendorId;
        m_nProductId = productId;
    }
    void SetHardwareId(const std::string& id) { m_strHardwareId = id; }
    void SetTexts(const std::string& manufacturer, const std::string& product, const std::string& serial) {
        m_strManufacturer = manufacturer;
        m_strProduct = product;
        m_strSerial = serial;
    }
    void SetLinkSpeed(int32_t kbps) { m_nLinkSpeedKbps = kbps; }
    void SetCause(int32_t cause, int32_t detail = 0) {
        m_nCause = cause;
        m_nCauseDetail = detail;
    }

private:
    int32_t m_nVendorId = -1;
    int32_t m_nProductId = -1;
    std::string m_strHardwareId;
    std::string m_strManufacturer;
    std::string m_strProduct;
    std::string m_strSerial;
    int32_t m_nCause = USB_CAUSE_NONE;
    int32_t m_nCauseDetail = 0;
    int32_t m_nLinkSpeedKbps = 0;
};

// The details of a node the scan made, or null for one made otherwise (tests
// build plain CUSBDevice trees).
inline CUSBDetailedDevice* DetailsOf(CUSBDevice* node) { return dynamic_cast<CUSBDetailedDevice*>(node); }

#endif  // VORN_DEVICE_USB_DEVICE_DETAILS_H
