// A USB topology that the simulated platform serves: host controllers, their
// root hubs, hubs, ports and devices, with the failures a test wants to see.
// Read from the topology file format (docs/topology.md) or built in code.
#ifndef VORN_SIM_SIM_TOPOLOGY_H
#define VORN_SIM_SIM_TOPOLOGY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "VornUsbScanX3.h"

namespace vorn {
namespace sim {

using WideString = std::basic_string<USB_WCHAR>;

// A failure a request is answered with: when set, the request fails with
// this Windows error code.
struct Failure {
    bool set = false;
    uint32_t error = 0;

    void Set(uint32_t code) { set = true; error = code; }
    explicit operator bool() const { return set; }
};

// How a request that succeeds lays out its reply, beyond the facts it
// carries: a driver that writes less than a whole reply, or a text without
// its terminator. The bytes of the caller's buffer that the reply does not
// reach keep what they held, so what the caller did to its buffer before
// the request shows.
struct ReplyShape {
    bool shortened = false;     // only the first `bytes` bytes of the reply are written
    uint32_t bytes = 0;
    bool unterminated = false;  // its text comes without a terminator, cut at the end of the caller's buffer
    bool Plain() const { return !shortened && !unterminated; }
    void Shorten(uint32_t n) { shortened = true; bytes = n; }
};

struct Device {
    WideString driverKey;                 // SPDRP_DRIVER
    WideString hardwareIdProperty;        // SPDRP_HARDWAREID, the raw multi-string, terminators included
    WideString interfacePath;             // DevicePath of its GUID_DEVINTERFACE_USB_DEVICE interface
    USB_GUID classGuid{};                 // setup class, SP_DEVINFO_DATA.ClassGuid
    bool listed = true;                   // present in the USB device list
    bool hasInterface = true;             // exposes GUID_DEVINTERFACE_USB_DEVICE
    bool hasReportedDetailSize = false;   // the size query reports reportedDetailSize instead of the true size
    uint32_t reportedDetailSize = 0;
    Failure failDriver, failHardwareId, failInterfaceDetail;
    ReplyShape replyDriver, replyHardwareId, replyInterfaceDetail;
    // The texts the device reports for itself, answered aside of the
    // requests (UsbPlatform::DescribeDevice); empty: not reported. As
    // Windows keeps them: the product as the bus-reported description, the
    // manufacturer as SPDRP_MFG, and a serial as the last part of the
    // instance ID with the UniqueID capability (without one, the last part
    // is made up and the capability is clear).
    WideString manufacturer, product, serial;
    int32_t speedKbps = 0;                // its link speed; 0: not told (the connection says high speed)
    // SPDRP_DEVICEDESC of the device: its driver's INF text, shown only
    // when the device reports no product; empty: the property is missing.
    WideString infDescription;
};

struct Hub;

// Where a hub's driver tells that a device on its port runs at SuperSpeed:
// in the connection information's Speed code (UsbSuperSpeed) and in the
// flags of IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2; only in those
// flags, the Speed code saying high speed (as many Windows hub drivers
// answer); or nowhere, the Speed code saying high speed and the newer
// request refused (a driver older than Windows 8).
enum class SuperSpeedReport { Ex, ExV2, None };

struct Port {
    uint32_t status = 0;                  // ConnectionStatus
    bool isHub = false;                   // DeviceIsHub
    uint8_t config = 0;                   // CurrentConfigurationValue
    std::unique_ptr<Hub> hub;             // when a hub is connected
    int device = -1;                      // index into Topology::devices when a device is connected
    Failure failConnectionInfo, failDriverKey, failConnectionName;
    ReplyShape replyConnectionInfo, replyDriverKey, replyConnectionName;
};

struct Hub {
    WideString name;                      // symbolic name, without "\\.\"
    WideString driverKey;                 // answered to the driver-key request of its port
    uint32_t portCount = 0;               // bNumberOfPorts; ports beyond `ports` are empty
    std::vector<Port> ports;
    Failure failOpen, failNodeInfo;
    ReplyShape replyNodeInfo;
    // What the hub tells of itself aside of the requests
    // (UsbPlatform::DescribeHub); -1, empty, 0: not told.
    int32_t vendorId = -1, productId = -1;
    WideString manufacturer, product, serial;
    int32_t speedKbps = 0;                // its link speed (a root hub: its bus's)
    // Where its driver tells of a SuperSpeed link on one of its ports.
    SuperSpeedReport superSpeedReport = SuperSpeedReport::Ex;
};

struct HostController {
    bool hasDescription = false;
    WideString description;               // SPDRP_DEVICEDESC
    WideString interfacePath;             // DevicePath of its host-controller interface
    std::unique_ptr<Hub> rootHub;         // none: the root-hub-name request fails
    Failure failInterfaceDetail, failOpen, failRootHubName;
    ReplyShape replyDescription, replyInterfaceDetail, replyRootHubName;
};

struct Topology {
    std::vector<HostController> hostControllers;  // in interface order
    // Every device, in the order of the USB device list: those on ports in
    // depth-first order, then the extra ones. Unlisted ones are left out of
    // the list but may sit on a port.
    std::vector<Device> devices;
    Failure failHostControllerList, failDeviceList;
};

// What a topology file may hold, far beyond any machine: a host controller
// reaches at most 127 devices, hubs included, and a real machine's file
// takes a few hundred kilobytes. Every one of these bounds a file's memory
// and the scan's work.
constexpr std::uintmax_t kMaxTopologyFileBytes = std::uintmax_t(16) << 20;  // 16 MiB
constexpr std::size_t kMaxHostControllers = 256;
constexpr std::size_t kMaxHubs = 8192;       // in one file, root hubs included
constexpr std::size_t kMaxPorts = 262144;    // in one file, listed or counted by portCount
constexpr std::size_t kMaxDevices = 65536;  // in one file, on ports or not
constexpr std::size_t kMaxTextUnits = 32767;  // the longest text a Windows string holds
constexpr std::size_t kMaxValues = 1000000;   // JSON values in one file

// A topology file that cannot be used; what() names the file position, the
// key's path and what is wrong with it.
class TopologyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses a topology document. sourceName only labels messages.
Topology ParseTopology(const std::string& text, const std::string& sourceName);
// Reads and parses a topology file. The path is UTF-8 on every system (on
// Windows the file is opened by its wide name).
Topology LoadTopologyFile(const std::string& path);
// Reads a file a person names (a topology file, a station file): a regular
// file only, opened without waiting (a FIFO never blocks it), at most
// `most` bytes; TopologyError naming the path and why otherwise. `what`
// names the kind of file in the refusals ("a topology file").
std::string ReadBoundedFile(const std::string& path, const std::string& what, std::size_t most);
// Writes a topology as a document that ParseTopology reads back to the same
// topology.
std::string WriteTopology(const Topology& topology);

// A link speed as a topology file writes it ("1.5M", "12M", "480M", "5G",
// "10G", "20G") in kbit/s, 0 for any other text; and back (empty for a
// speed that is none of them).
int32_t ParseLinkSpeed(const std::string& text);
std::string LinkSpeedText(int32_t kbps);

// A hub's "superSpeedReport" as a topology file writes it ("ex", "exV2",
// "none"); false for any other text.
bool ParseSuperSpeedReport(const std::string& text, SuperSpeedReport* report);
const char* SuperSpeedReportText(SuperSpeedReport report);

// Builds the multi-string property of a list of hardware IDs.
WideString MultiString(const std::vector<WideString>& texts);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case; and back.
std::string GuidToString(const USB_GUID& guid);
bool ParseGuid(const std::string& text, USB_GUID* guid);

}  // namespace sim
}  // namespace vorn

#endif  // VORN_SIM_SIM_TOPOLOGY_H
