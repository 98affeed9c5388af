// One session's connection to the broker, as each platform makes it:
// libmosquitto (mqtt_link_mosquitto.cpp) or MQTT spoken over Winsock
// (mqtt_link_winsock.cpp). MqttClient (mqtt_client.cpp) drives it: the
// tries, the pauses, the notes and the handlers are the same everywhere.
#ifndef VORN_USBSCAN_MQTT_LINK_H
#define VORN_USBSCAN_MQTT_LINK_H

#include <functional>
#include <memory>
#include <string>

#include "mqtt/mqtt_client.h"

namespace usbscan {

class MqttLink {
public:
    // What the connection hears, in the connection's thread.
    struct Events {
        std::function<void(int messageId)> acknowledged;
        std::function<void(const MqttMessage&)> message;
        std::function<void(const std::string&)> note;
    };

    virtual ~MqttLink() = default;
    // Starts connecting; empty, or why it cannot.
    virtual std::string Open() = 0;
    // Runs the connection for up to ms milliseconds: empty, or why it
    // ended (a refusal, the socket's error, a broker that broke the rules).
    virtual std::string Run(int ms) = 0;
    // The broker's CONNACK accepted the connection.
    virtual bool Accepted() const = 0;
    // QoS 1; false when it cannot go (the connection is going).
    virtual bool Publish(const std::string& topic, const std::string& payload, bool retain, int* messageId) = 0;
    virtual bool Subscribe(const std::string& pattern) = 0;
    // Messages sent and not yet acknowledged by the broker.
    virtual int InFlight() const = 0;
    // A clean DISCONNECT (the last will is not published), sent within ms.
    virtual void Close(int ms) = 0;
};

// Empty when the platform can connect at all (its library set up for the
// whole run), else why not.
std::string MqttLinkReady(const MqttConnectSettings& settings);
// The connection's thread, set up before its first try.
void MqttLinkThreadStarted();
std::unique_ptr<MqttLink> MakeMqttLink(const MqttConnectSettings& settings, MqttLink::Events events);

}  // namespace usbscan

#endif  // VORN_USBSCAN_MQTT_LINK_H
