/*
 * Turns MQTT 3.1.1 packets into bytes and back for one client connection, entirely in memory. The
 * Encode functions build whole packets; MqttWire queues them in m_out, and Sent drops from its
 * front what has gone out. Received takes the broker's bytes in pieces of any size, checks each
 * packet's header before its body, then acts on the packet and calls the events. The constructor
 * queues CONNECT, and Publish and Subscribe refuse until a CONNACK has accepted it. Tick must be
 * called regularly for the keep-alive. The first failure is final: Tick and Received then return
 * false.
 */
#include "mqtt/mqtt_wire.h"

#include <algorithm>
#include <utility>

#include "common/text.h"

namespace usbscan {
namespace {

constexpr std::size_t kMaxText = 65535;        // an MQTT string's length field
constexpr std::size_t kMaxRemaining = 268435455;  // four bytes of seven bits

// High byte first, as MQTT sends its numbers: 300 goes out as 0x01 0x2C. Anything above 65535
// would lose its upper bits, so callers check sizes first.
void PutU16(std::string* out, std::size_t value) {
    out->push_back(static_cast<char>((value >> 8) & 0xFF));
    out->push_back(static_cast<char>(value & 0xFF));
}

void PutText(std::string* out, const std::string& text) {
    PutU16(out, text.size());
    out->append(text);
}

// Reads two bytes, which the caller must know are there. The casts matter where char is signed:
// 0xFF would otherwise widen to -1 and spoil the result.
std::uint16_t U16(const char* p) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

// A packet: the first byte, the remaining length, the body.
std::string Packet(MqttPacket type, unsigned flags, const std::string& body) {
    const std::string length = EncodeRemainingLength(body.size());
    // Empty means the packet cannot be encoded; the empty string travels up to whoever wanted to
    // queue it.
    if (length.empty()) return std::string();
    std::string packet;
    packet.reserve(1 + length.size() + body.size());
    // Type in the upper four bits, flags in the lower: SUBSCRIBE, type 8, with flags 2 gives 0x82.
    packet.push_back(static_cast<char>((static_cast<unsigned>(type) << 4) | flags));
    packet += length;
    packet += body;
    return packet;
}

// The fixed header at the start of `in`: 1 with its size and the body's
// length once whole, 0 while bytes are missing, -1 when its length runs
// past four bytes.
int ParseHeader(const std::string& in, std::size_t* headerSize, std::size_t* remaining) {
    // The length starts at the second byte, its lowest seven bits first: 0xC1 0x02 is 0x41 + 2 *
    // 128 = 321, with a header of three bytes.
    std::size_t value = 0;
    for (std::size_t i = 1; i < in.size(); ++i) {
        const unsigned char byte = static_cast<unsigned char>(in[i]);
        value |= static_cast<std::size_t>(byte & 0x7F) << (7 * (i - 1));
        if (!(byte & 0x80)) {
            *headerSize = i + 1;
            *remaining = value;
            return 1;
        }
        // The fourth length byte still announces another, which MQTT does not allow; waiting for
        // more input would not help.
        if (i == 4) return -1;
    }
    return 0;
}

std::string TypeName(unsigned type) {
    static const char* const names[] = {"reserved (0)", "CONNECT",  "CONNACK",     "PUBLISH",  "PUBACK",
                                        "PUBREC",       "PUBREL",   "PUBCOMP",     "SUBSCRIBE", "SUBACK",
                                        "UNSUBSCRIBE",  "UNSUBACK", "PINGREQ",     "PINGRESP", "DISCONNECT",
                                        "reserved (15)"};
    // The mask keeps the index inside the sixteen names whatever the caller passes.
    return names[type & 0x0F];
}

// A topic as it goes into a note: short, printable.
std::string Shown(const std::string& topic) {
    // Cut first, because the cut counts bytes and may split a character; CleanUtf8 then sees the
    // text as it will be shown.
    std::string text = EscapeControls(CleanUtf8(topic.substr(0, 120)));
    return topic.size() > 120 ? text + "..." : text;
}

}  // namespace

// Seven bits a byte, lowest first, the top bit saying that another byte follows: 321 becomes 0xC1
// 0x02. Empty when the length does not fit in four such bytes.
std::string EncodeRemainingLength(std::size_t length) {
    if (length > kMaxRemaining) return std::string();
    std::string out;
    // The body runs at least once, so that a length of 0 still gives its one byte; PINGREQ and
    // DISCONNECT need it.
    do {
        unsigned char byte = length & 0x7F;
        length >>= 7;
        if (length > 0) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (length > 0);
    return out;
}

std::string EncodeConnect(const MqttConnectSettings& s) {
    const bool will = !s.willTopic.empty();
    const bool user = !s.user.empty();
    // MQTT 3.1.1 allows no password without a user name, so one given alone is left out. An empty
    // password still goes out when hasPassword is set.
    const bool password = user && s.hasPassword;
    // Checked before anything is written, as PutText would cut a longer length to sixteen bits and
    // the broker would misread all that follows.
    for (const std::string* text : {&s.clientId, &s.willTopic, &s.willPayload, &s.user, &s.password}) {
        if (text->size() > kMaxText) return std::string();
    }
    std::string body;
    PutText(&body, "MQTT");
    body.push_back(4);  // 3.1.1
    // The flags tell the broker which texts follow, so they must agree with the conditions further
    // down. Will, user and password together give 0x02 + 0x2C + 0x40 + 0x80 = 0xEE.
    unsigned flags = 0x02;  // a clean session: nothing of an earlier one
    if (will) flags |= 0x04 | 0x08 | 0x20;  // the last will, QoS 1, retained
    if (password) flags |= 0x40;
    if (user) flags |= 0x80;
    body.push_back(static_cast<char>(flags));
    PutU16(&body, static_cast<std::size_t>(std::clamp(s.keepAliveSeconds, 0, 65535)));
    // The protocol fixes this order: client id, will topic, will payload, user, password.
    PutText(&body, s.clientId);
    if (will) {
        PutText(&body, s.willTopic);
        PutText(&body, s.willPayload);
    }
    if (user) PutText(&body, s.user);
    if (password) PutText(&body, s.password);
    return Packet(MqttPacket::Connect, 0, body);
}

// The payload carries no length of its own: it is whatever the packet holds after topic and id.
// The first byte is 0x32, or 0x33 when retained. packetId must not be 0.
std::string EncodePublish(const std::string& topic, const std::string& payload, bool retain, std::uint16_t packetId) {
    if (topic.empty() || topic.size() > kMaxText) return std::string();
    std::string body;
    body.reserve(4 + topic.size() + payload.size());
    PutText(&body, topic);
    PutU16(&body, packetId);
    body += payload;
    return Packet(MqttPacket::Publish, 0x02 | (retain ? 0x01 : 0x00), body);  // QoS 1
}

std::string EncodeSubscribe(const std::string& pattern, std::uint16_t packetId) {
    if (pattern.empty() || pattern.size() > kMaxText) return std::string();
    std::string body;
    PutU16(&body, packetId);
    PutText(&body, pattern);
    body.push_back(1);  // QoS 1 at most
    // SUBSCRIBE must carry the flag bits 0010; a broker closes the connection on any others.
    return Packet(MqttPacket::Subscribe, 0x02, body);
}

std::string EncodePuback(std::uint16_t packetId) {
    std::string body;
    PutU16(&body, packetId);
    return Packet(MqttPacket::Puback, 0, body);
}

std::string EncodePingreq() { return Packet(MqttPacket::Pingreq, 0, std::string()); }

std::string EncodeDisconnect() { return Packet(MqttPacket::Disconnect, 0, std::string()); }

std::string ConnackText(int code) {
    switch (code) {
    case 0: return "Connection Accepted.";
    case 1: return "Connection Refused: unacceptable protocol version.";
    case 2: return "Connection Refused: identifier rejected.";
    case 3: return "Connection Refused: broker unavailable.";
    case 4: return "Connection Refused: bad user name or password.";
    case 5: return "Connection Refused: not authorised.";
    default: return "Connection Refused: unknown reason.";
    }
}

MqttWire::MqttWire(const MqttConnectSettings& settings, Events events, Clock::time_point now)
    : m_keepAliveSeconds(settings.keepAliveSeconds),
      m_events(std::move(events)),
      m_now(now),
      m_lastOut(now),
      m_lastIn(now),
      m_pingAt(now) {
    // Without a CONNECT nothing is queued, and the failure set here makes the first Tick or
    // Received return false.
    const std::string connect = EncodeConnect(settings);
    if (connect.empty()) {
        Fail("a name or password longer than MQTT's 65535 bytes");
        return;
    }
    Queue(connect);
}

// Keeps the first reason, the one that explains the rest. Returns false so that callers can fail
// and return in one statement.
bool MqttWire::Fail(std::string why) {
    if (m_failure.empty()) m_failure = std::move(why);
    return false;
}

// Stamped with the time of the latest Tick or Received, since Publish and Subscribe are given
// none. The keep-alive thus counts from queueing, not from the bytes leaving.
void MqttWire::Queue(const std::string& packet) {
    m_out += packet;
    m_lastOut = m_now;
}

void MqttWire::Sent(std::size_t bytes) { m_out.erase(0, std::min(bytes, m_out.size())); }

// Skips 0, which MQTT forbids as an id, and ids still awaiting an answer. The loop ends only if
// one is free, so callers first check that fewer than 65535 are taken.
std::uint16_t MqttWire::NextPacketId() {
    do {
        ++m_lastId;
    } while (m_lastId == 0 || m_inFlight.count(m_lastId) > 0 || m_subscribing.count(m_lastId) > 0);
    return m_lastId;
}

// Returns the packet id, or 0 when nothing was queued: not accepted yet, failed, no id free, or
// the outgoing buffer full. The id stays taken until its PUBACK comes.
int MqttWire::Publish(const std::string& topic, const std::string& payload, bool retain) {
    if (!m_accepted || !m_failure.empty() || m_inFlight.size() + m_subscribing.size() >= 65535) return 0;
    const std::uint16_t id = NextPacketId();
    const std::string packet = EncodePublish(topic, payload, retain, id);
    if (packet.empty() || m_out.size() + packet.size() > kMaxOutgoingBytes) return 0;
    Queue(packet);
    m_inFlight.insert(id);
    return id;
}

bool MqttWire::Subscribe(const std::string& pattern) {
    if (!m_accepted || !m_failure.empty() || m_inFlight.size() + m_subscribing.size() >= 65535) return false;
    const std::uint16_t id = NextPacketId();
    const std::string packet = EncodeSubscribe(pattern, id);
    if (packet.empty() || m_out.size() + packet.size() > kMaxOutgoingBytes) return false;
    Queue(packet);
    // Shares the id space with Publish, and is freed by the SUBACK whether the broker grants or
    // refuses.
    m_subscribing.insert(id);
    return true;
}

// Goes behind whatever is still unsent, so earlier messages leave first.
void MqttWire::Disconnect() { Queue(EncodeDisconnect()); }

bool MqttWire::Tick(Clock::time_point now) {
    if (!m_failure.empty()) return false;
    m_now = std::max(m_now, now);
    if (!m_accepted || m_keepAliveSeconds <= 0) return true;
    const auto keepAlive = std::chrono::seconds(m_keepAliveSeconds);
    // Only a PINGRESP clears m_pingSent; other traffic does not. With a keep-alive of 60 s and
    // silence from second 0, the PINGREQ is queued at 60 and the connection fails at 120.
    if (m_pingSent) {
        if (now - m_pingAt >= keepAlive)
            return Fail("the broker did not answer for " + std::to_string(m_keepAliveSeconds) + " s");
        return true;
    }
    // Quiet either way: a broker that takes messages and says nothing is
    // asked as well, so that one that stalled is noticed.
    if (now - m_lastOut >= keepAlive || now - m_lastIn >= keepAlive) {
        Queue(EncodePingreq());
        m_pingSent = true;
        m_pingAt = now;
    }
    return true;
}

// m_in holds the one packet not yet complete, so a packet may be split anywhere between calls, and
// one call may bring several. True means all of data was used and more is welcome; false means the
// connection has failed.
bool MqttWire::Received(const char* data, std::size_t size, Clock::time_point now) {
    if (!m_failure.empty()) return false;
    m_now = std::max(m_now, now);
    if (size > 0) m_lastIn = now;
    for (;;) {
        // The rest of an oversized PUBLISH, dropped without being stored; it may take many calls.
        if (m_skipping > 0) {
            const std::size_t drop = std::min(m_skipping, size);
            data += drop;
            size -= drop;
            m_skipping -= drop;
            if (m_skipping > 0) return true;
        }
        std::size_t headerSize = 0;
        std::size_t remaining = 0;
        int header = ParseHeader(m_in, &headerSize, &remaining);
        // Byte by byte, so that m_in takes nothing past the header before the header has been
        // checked.
        while (header == 0 && size > 0) {
            m_in.push_back(*data++);
            --size;
            header = ParseHeader(m_in, &headerSize, &remaining);
        }
        if (header < 0) return Fail("the broker sent a packet whose length runs past four bytes");
        if (header == 0) return true;
        const std::uint8_t first = static_cast<std::uint8_t>(m_in[0]);
        const unsigned type = first >> 4;
        const unsigned flags = first & 0x0F;
        // What the header says is checked before a byte of the body is
        // waited for.
        if (!m_accepted && type != static_cast<unsigned>(MqttPacket::Connack))
            return Fail("the broker answered the connection with " + TypeName(type));
        // The body's length where the protocol fixes it (SUBACK: one
        // pattern a SUBSCRIBE); -1: any.
        long exact = -1;
        switch (static_cast<MqttPacket>(type)) {
        case MqttPacket::Connack:
        case MqttPacket::Puback:
            exact = 2;
            break;
        case MqttPacket::Suback:
            exact = 3;
            break;
        case MqttPacket::Pingresp:
            exact = 0;
            break;
        case MqttPacket::Publish:
            break;
        default:
            return Fail("the broker sent " + TypeName(type) + ", which no broker sends this client");
        }
        if (type != static_cast<unsigned>(MqttPacket::Publish) && flags != 0)
            return Fail("the broker sent " + TypeName(type) + " with reserved flags set");
        // Take relies on this: it reads the bodies of CONNACK, PUBACK and SUBACK without checking
        // their size.
        if (exact >= 0 && remaining != static_cast<std::size_t>(exact))
            return Fail("the broker sent " + TypeName(type) + " of " + std::to_string(remaining) + " bytes");
        if (remaining > kMaxIncomingPacket) {
            // Only a PUBLISH gets here. Its topic and packet id are read,
            // the rest dropped as it comes.
            const std::size_t have = m_in.size() - headerSize;
            const bool topicSizeKnown = have >= 2;
            std::size_t prefix = 2;
            // Known only once the topic's length is in. For a 10-byte topic at QoS 1 the first
            // turn takes 2 bytes, and the next raises the prefix to 2 + 10 + 2 = 14.
            if (topicSizeKnown) prefix = 2 + U16(m_in.data() + headerSize) + (((flags >> 1) & 3) ? 2 : 0);
            // The inner min keeps the unsigned subtraction from wrapping below zero.
            const std::size_t take = std::min(prefix - std::min(prefix, have), size);
            m_in.append(data, take);
            data += take;
            size -= take;
            if (m_in.size() - headerSize < prefix) return true;
            if (!topicSizeKnown) continue;  // the topic's length just came: the rest of the start
            if (!TakePublish(flags, m_in.data() + headerSize, prefix, remaining)) return false;
            m_skipping = remaining - prefix;
            m_in.clear();
            continue;
        }
        // Takes no more than this packet lacks; bytes of the next one stay in data for the next
        // turn of the loop.
        const std::size_t want = headerSize + remaining - m_in.size();
        const std::size_t take = std::min(want, size);
        m_in.append(data, take);
        data += take;
        size -= take;
        if (m_in.size() < headerSize + remaining) return true;
        if (!Take(first, m_in.data() + headerSize, remaining)) return false;
        // Only after Take, which reads the body from m_in itself.
        m_in.clear();
    }
}

bool MqttWire::Take(std::uint8_t first, const char* body, std::size_t size) {
    const unsigned flags = first & 0x0F;
    switch (static_cast<MqttPacket>(first >> 4)) {
    case MqttPacket::Connack: {
        if (m_accepted) return Fail("the broker sent a second CONNACK");
        // A clean session has no session to be present.
        if (static_cast<unsigned char>(body[0]) != 0) return Fail("the broker's CONNACK has flags set");
        const int code = static_cast<unsigned char>(body[1]);
        if (code != 0) return Fail(ConnackText(code));
        m_accepted = true;
        return true;
    }
    case MqttPacket::Puback: {
        const std::uint16_t id = U16(body);
        // One that is not in flight is not counted twice.
        if (m_inFlight.erase(id) > 0 && m_events.acknowledged) m_events.acknowledged(id);
        return true;
    }
    case MqttPacket::Suback: {
        const std::uint16_t id = U16(body);
        const unsigned char granted = static_cast<unsigned char>(body[2]);
        if (granted > 2 && granted != 0x80) return Fail("the broker's SUBACK holds return code " + std::to_string(granted));
        // A refusal is noted but does not end the connection: publishing goes on without the
        // subscription.
        if (m_subscribing.erase(id) > 0 && granted == 0x80 && m_events.note)
            m_events.note("usbscan: the broker refused a subscription");
        return true;
    }
    case MqttPacket::Pingresp:
        m_pingSent = false;
        return true;
    case MqttPacket::Publish:
        // Size and total are equal here: the body is whole, so the message is delivered and not
        // skipped.
        return TakePublish(flags, body, size, size);
    default:
        return Fail("the broker sent " + TypeName(first >> 4));
    }
}

// body holds size bytes of a packet body of total bytes. When total is larger, only the topic and
// packet id are there: the message is acknowledged and noted, but not delivered.
bool MqttWire::TakePublish(std::uint8_t flags, const char* body, std::size_t size, std::size_t total) {
    const unsigned qos = (flags >> 1) & 3;
    // Subscribed at QoS 1, so the broker sends nothing at 2.
    if (qos > 1) return Fail("the broker sent a PUBLISH at QoS " + std::to_string(qos));
    if (size < 2) return Fail("the broker sent a PUBLISH cut short");
    const std::size_t topicSize = U16(body);
    const std::size_t start = 2 + topicSize + (qos ? 2 : 0);
    // The topic's length is the broker's word, so it is held against the bytes present before any
    // are read. Topic "a/b" at QoS 1 needs 2 + 3 + 2 = 7; the payload starts at byte 7 and may be
    // empty.
    if (size < start) return Fail("the broker sent a PUBLISH cut short");
    MqttMessage message;
    message.topic.assign(body + 2, topicSize);
    message.retained = (flags & 0x01) != 0;
    if (qos) {
        const std::uint16_t id = U16(body + 2 + topicSize);
        if (id == 0) return Fail("the broker sent a PUBLISH with packet id 0");
        // Each acknowledgement waits behind what the broker has not read:
        // one that sends and never reads would have them pile up.
        if (m_out.size() + 4 > kMaxOutgoingBytes) return Fail("the broker sends and does not read what it is sent");
        // Queued for skipped messages too, as the broker would otherwise keep them as undelivered.
        Queue(EncodePuback(id));
    }
    if (total > size) {
        if (m_events.note)
            m_events.note("usbscan: a message of " + std::to_string(total) + " bytes on " + Shown(message.topic) +
                          " was skipped: at most " + std::to_string(kMaxIncomingPacket) + " are taken");
        return true;
    }
    message.payload.assign(body + start, size - start);
    if (m_events.message) m_events.message(message);
    return true;
}

}  // namespace usbscan
