// What a hub's newer requests tell of the device on one of its ports: the
// link speed of a SuperSpeed link, which the connection information's Speed
// code reads as high speed on many hub drivers, and a hub's own IDs and
// texts from its descriptors. Both the Windows backend (to the hub driver)
// and the simulated platform (to its own answers) read them through here,
// so they take the replies alike.
#ifndef VORN_SCAN_PORT_DESCRIPTION_H
#define VORN_SCAN_PORT_DESCRIPTION_H

#include <cstdint>

#include "scan/platform.h"

namespace vorn {

// Sends one request to the hub: 0, or the error code it failed with.
class PortRequests {
public:
    virtual ~PortRequests() = default;
    virtual uint32_t Send(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                          uint32_t* returned) = 0;
};

// Reads the link speed (IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX_V2:
// only SuperSpeed and SuperSpeedPlus, the Speed code tells the rest) and,
// for a hub, its device descriptor and string descriptors
// (IOCTL_USB_GET_DESCRIPTOR_FROM_NODE_CONNECTION). A request that fails or
// a reply that is cut or malformed tells nothing. True when something was
// told.
bool ReadPortDescription(PortRequests& hub, uint32_t connectionIndex, bool isHub, DeviceDescription* description);

// The string descriptor requests' language when the hub's list of them
// cannot be read: US English.
constexpr uint16_t kDefaultLanguageId = 0x0409;

}  // namespace vorn

#endif  // VORN_SCAN_PORT_DESCRIPTION_H
