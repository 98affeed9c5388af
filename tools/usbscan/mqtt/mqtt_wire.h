// MQTT 3.1.1 as the client speaks it where no MQTT library is at hand
// (Windows): the packets, and one connection's state between the bytes it
// sends and the bytes it gets, with its deadlines. No socket here: the
// caller moves the bytes and says what time it is, so every rule can be
// tested with bytes and clocks of the test's own.
//
// Everything the broker sends is untrusted: a packet is taken only whole
// and as the protocol has it, its length is read from at most four bytes,
// no more than one packet (at most kMaxIncomingPacket bytes) is ever held,
// and a message larger than that is skipped unread, never buffered.
#ifndef VORN_USBSCAN_MQTT_WIRE_H
#define VORN_USBSCAN_MQTT_WIRE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_link.h"

namespace usbscan {

enum class MqttPacket : std::uint8_t {
    Connect = 1,
    Connack = 2,
    Publish = 3,
    Puback = 4,
    Pubrec = 5,
    Pubrel = 6,
    Pubcomp = 7,
    Subscribe = 8,
    Suback = 9,
    Unsubscribe = 10,
    Unsuback = 11,
    Pingreq = 12,
    Pingresp = 13,
    Disconnect = 14,
};

// The most a packet from the broker may hold: a tree at the line view's
// bound (4 MiB), with its topic and packet id. A larger message is skipped.
constexpr std::size_t kMaxIncomingPacket = (4u << 20) + 2 + 65535 + 2;
// What waits to be sent, at most: far beyond what the publisher keeps in
// flight (32 messages and one tree).
constexpr std::size_t kMaxOutgoingBytes = 32u << 20;

// The packets the client sends, whole (fixed header included). Texts
// longer than MQTT's 65535 bytes are cut by the caller's checks, never
// here: EncodeConnect and EncodeSubscribe return empty for them.
std::string EncodeConnect(const MqttConnectSettings& settings);
std::string EncodePublish(const std::string& topic, const std::string& payload, bool retain, std::uint16_t packetId);
std::string EncodeSubscribe(const std::string& pattern, std::uint16_t packetId);
std::string EncodePuback(std::uint16_t packetId);
std::string EncodePingreq();
std::string EncodeDisconnect();
// The remaining length's bytes (1 to 4) for a body of `length` bytes;
// empty past MQTT's 268435455.
std::string EncodeRemainingLength(std::size_t length);

// What a CONNACK's return code means, in the words libmosquitto has for it.
std::string ConnackText(int code);

// One connection to the broker, from its CONNECT (queued at once) to its
// end. Not thread-safe: the connection's thread alone uses it.
class MqttWire {
public:
    using Clock = std::chrono::steady_clock;

    // A PUBACK of ours, a PUBLISH from the broker, a line for standard
    // error: called from Received.
    using Events = MqttLink::Events;

    MqttWire(const MqttConnectSettings& settings, Events events, Clock::time_point now);

    // The bytes to send, and how many of them went.
    const std::string& Outgoing() const { return m_out; }
    void Sent(std::size_t bytes);

    // Bytes from the broker. False when the session must end (Failure()
    // says why): a packet no broker may send, a refusal.
    bool Received(const char* data, std::size_t size, Clock::time_point now);
    // The keep-alive: a PINGREQ when the connection has been quiet for the
    // keep-alive; false when the broker let one go unanswered for as long.
    bool Tick(Clock::time_point now);

    // QoS 1, queued as of the last time Received or Tick was told. The
    // packet id; 0 when it cannot be sent (not accepted yet, a
    // topic or payload MQTT cannot carry, too much waiting to be sent).
    int Publish(const std::string& topic, const std::string& payload, bool retain);
    bool Subscribe(const std::string& pattern);
    void Disconnect();

    bool Accepted() const { return m_accepted; }
    int InFlight() const { return static_cast<int>(m_inFlight.size()); }
    const std::string& Failure() const { return m_failure; }
    // Bytes held of the packet being read.
    std::size_t Buffered() const { return m_in.size(); }

private:
    bool Fail(std::string why);
    void Queue(const std::string& packet);  // sent as of m_now
    // One whole packet: its first byte and its body.
    bool Take(std::uint8_t first, const char* body, std::size_t size);
    // A PUBLISH of total bytes, of which size (all, or its start up to the
    // packet id when it is too large to take) are at body.
    bool TakePublish(std::uint8_t flags, const char* body, std::size_t size, std::size_t total);
    std::uint16_t NextPacketId();

    const int m_keepAliveSeconds;
    Events m_events;
    std::string m_out;
    std::string m_in;              // the start of the packet being read
    std::size_t m_skipping = 0;    // bytes of a too large message still to drop
    bool m_accepted = false;
    bool m_pingSent = false;
    std::string m_failure;
    std::set<std::uint16_t> m_inFlight;
    std::uint16_t m_lastId = 0;
    std::set<std::uint16_t> m_subscribing;
    Clock::time_point m_now;      // the latest time Received or Tick was told
    Clock::time_point m_lastOut;
    Clock::time_point m_lastIn;
    Clock::time_point m_pingAt;
};

}  // namespace usbscan

#endif  // VORN_USBSCAN_MQTT_WIRE_H
