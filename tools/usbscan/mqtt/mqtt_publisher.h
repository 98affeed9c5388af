// usbscan --watch --mqtt: the station's state on a broker, beside what the
// watch writes on standard output. Three topics under vornusb/v1/NAME:
// status (retained: online, or offline through the last will or at a clean
// exit), tree (retained: the --json document) and events (each change
// object of --watch --json). docs/usbscan.md#mqtt is the contract.
#ifndef VORN_USBSCAN_MQTT_PUBLISHER_H
#define VORN_USBSCAN_MQTT_PUBLISHER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/snapshot.h"
#include "mqtt/mqtt_options.h"
#include "watch/watch.h"

namespace usbscan {

// vornusb/v1/NAME/LEAF.
std::string StationTopic(const std::string& station, const char* leaf);

// Publishes for as long as it lives; at its end the station says it is
// offline.
class StationPublisher {
public:
    virtual ~StationPublisher() = default;
    // The watch's hook: after a rescan that changed something.
    virtual void Changed(const StationScan& scan, const std::vector<PortChange>& changes, const std::string& time) = 0;
};

// Starts publishing the station whose first scan is first; null with
// *error when the options cannot work (no station name, an unreadable
// password or certificate file). A broker that is not there is no error:
// the publisher connects once it is.
std::unique_ptr<StationPublisher> StartStationPublisher(const MqttOptions& options, const StationScan& first,
                                                        const std::string& version,
                                                        std::function<void(const std::string&)> note,
                                                        std::string* error);

}  // namespace usbscan

#endif  // VORN_USBSCAN_MQTT_PUBLISHER_H
