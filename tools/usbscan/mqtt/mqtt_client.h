// One connection to an MQTT broker kept up for as long as usbscan runs,
// from a thread of its own, which connects, notices a broker that went
// away or refused, and connects again after a pause that doubles up to
// kMaxRetryMs. Every connection is a new session (a new connection object
// of the platform's, mqtt/mqtt_link.h: libmosquitto, or MQTT over Winsock):
// nothing of an earlier one is replayed, and what is held for the broker
// is what the current connection has in flight, never more.
#ifndef VORN_USBSCAN_MQTT_CLIENT_H
#define VORN_USBSCAN_MQTT_CLIENT_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt/mqtt_options.h"

namespace usbscan {

constexpr long kFirstRetryMs = 500;
constexpr long kMaxRetryMs = 10000;

// The pause before the next try, after a pause of lastMs: twice as long,
// kMaxRetryMs at most, unless the broker had taken the station for at
// least kMaxRetryMs (then the first pause again). A broker that takes the
// station and drops it at once is not tried again every half second.
inline long NextRetryMs(long lastMs, bool accepted, long sessionMs) {
    if (accepted && sessionMs >= kMaxRetryMs) return kFirstRetryMs;
    return lastMs >= kMaxRetryMs / 2 ? kMaxRetryMs : lastMs * 2;
}

struct MqttConnectSettings {
    BrokerAddress broker;
    std::string clientId;
    std::string user;            // empty: anonymous
    std::string password;
    bool hasPassword = false;
    std::string caFile;          // mqtts:// (not on Windows); empty: the system's CAs
    std::string certFile;
    std::string keyFile;
    std::string willTopic;       // empty: no last will
    std::string willPayload;
    int keepAliveSeconds = 30;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    bool retained = false;  // sent from the broker's store, not as it was published
};

// The connection as it is inside a handler, in the connection's thread:
// the only place messages are sent from.
class MqttLink;
class MqttSession {
public:
    explicit MqttSession(MqttLink& link) : m_link(link) {}
    // QoS 1. False when it cannot go (the connection is going).
    bool Publish(const std::string& topic, const std::string& payload, bool retain, int* messageId = nullptr);
    bool Subscribe(const std::string& pattern);
    // Messages sent and not yet acknowledged by the broker.
    int InFlight() const;

private:
    MqttLink& m_link;
};

// The settings --mqtt and its companions give: the broker, the user and
// the password (read here), the certificates. False with *error when the
// password cannot be read.
bool ConnectSettingsFrom(const MqttOptions& options, MqttConnectSettings* settings, std::string* error);

class MqttClient {
public:
    struct Handlers {
        std::function<void(MqttSession&)> connected;      // the broker accepted a connection
        std::function<void(MqttSession&)> turn;           // every turn while connected (at most 50 ms apart)
        std::function<void(MqttSession&)> farewell;       // Stop() while connected: the last messages
        std::function<void()> disconnected;               // a connection the broker had accepted ended
        std::function<void(int messageId)> acknowledged;  // the broker has a message
        std::function<void(const MqttMessage&)> message;  // one that came in on a subscription
        std::function<void(const std::string&)> note;     // a line for standard error
    };

    MqttClient(MqttConnectSettings settings, Handlers handlers);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Checks what can be checked before the first try (the library, TLS
    // where the platform has it, the certificate files) and starts the connection's thread; the error
    // text otherwise.
    std::string Start();
    // The farewell while connected, then up to farewellMs for the broker to
    // acknowledge it, then a clean disconnect (no last will). Idempotent.
    void Stop(long farewellMs = 2000);
    bool Connected() const { return m_connected; }

private:
    void Run();
    // One session from its connect to its end; true when it was accepted.
    bool RunSession();
    void Fault(const std::string& reason);
    bool Pause(long ms);  // false when stopped meanwhile

    MqttConnectSettings m_settings;
    Handlers m_handlers;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_connected{false};
    long m_farewellMs = 2000;
    bool m_faultShown = false;   // the current outage has been told
    bool m_everConnected = false;
    bool m_started = false;
};

}  // namespace usbscan

#endif  // VORN_USBSCAN_MQTT_CLIENT_H
