// The MQTT the Windows client speaks itself (mqtt_wire): its packets byte
// for byte, and one connection against what a hostile or broken broker
// sends: lengths past four bytes, packets cut short or of the wrong kind,
// refusals, messages larger than anything is held for, silence.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mqtt/mqtt_line.h"
#include "mqtt/mqtt_wire.h"

namespace usbscan {
namespace {

using Clock = MqttWire::Clock;
using std::chrono::seconds;

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

const Clock::time_point kStart = Clock::time_point() + std::chrono::hours(1);
const std::string kConnackOk = Bytes({0x20, 0x02, 0x00, 0x00});

MqttConnectSettings Settings() {
    MqttConnectSettings s;
    s.clientId = "usbscan-a-1";
    s.keepAliveSeconds = 30;
    return s;
}

// A connection and everything it heard.
struct Connection {
    std::vector<int> acknowledged;
    std::vector<MqttMessage> messages;
    std::vector<std::string> notes;
    MqttWire wire;

    explicit Connection(const MqttConnectSettings& settings = Settings())
        : wire(settings, Events(), kStart) {}

    MqttWire::Events Events() {
        MqttWire::Events e;
        e.acknowledged = [this](int id) { acknowledged.push_back(id); };
        e.message = [this](const MqttMessage& m) { messages.push_back(m); };
        e.note = [this](const std::string& n) { notes.push_back(n); };
        return e;
    }
    bool Feed(const std::string& bytes, Clock::time_point now = kStart) {
        return wire.Received(bytes.data(), bytes.size(), now);
    }
    std::string TakeOutgoing() {
        std::string out = wire.Outgoing();
        wire.Sent(out.size());
        return out;
    }
};

TEST(MqttWire, EncodesThePacketsByteForByte) {
    struct Case {
        const char* what;
        std::string packet;
        std::string expected;
    };
    MqttConnectSettings full = Settings();
    full.clientId = "c";
    full.user = "u";
    full.password = "pw";
    full.hasPassword = true;
    full.willTopic = "w/s";
    full.willPayload = "off";
    full.keepAliveSeconds = 300;
    MqttConnectSettings anonymous = Settings();
    anonymous.clientId = "c";
    anonymous.user = "";
    MqttConnectSettings userOnly = anonymous;
    userOnly.user = "u";
    const std::vector<Case> cases = {
        // Clean session, will at QoS 1 retained, user and password.
        {"full CONNECT", EncodeConnect(full),
         Bytes({0x10, 30, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xEE, 0x01, 0x2C, 0, 1, 'c', 0, 3, 'w', '/', 's', 0, 3, 'o',
                'f', 'f', 0, 1, 'u', 0, 2, 'p', 'w'})},
        {"anonymous CONNECT", EncodeConnect(anonymous),
         Bytes({0x10, 13, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x02, 0, 30, 0, 1, 'c'})},
        // A user without a password sends no password flag.
        {"user CONNECT", EncodeConnect(userOnly),
         Bytes({0x10, 16, 0, 4, 'M', 'Q', 'T', 'T', 4, 0x82, 0, 30, 0, 1, 'c', 0, 1, 'u'})},
        {"retained PUBLISH", EncodePublish("a/b", "xy", true, 0x0102),
         Bytes({0x33, 9, 0, 3, 'a', '/', 'b', 1, 2, 'x', 'y'})},
        {"PUBLISH", EncodePublish("t", "", false, 7), Bytes({0x32, 5, 0, 1, 't', 0, 7})},
        {"SUBSCRIBE", EncodeSubscribe("v/+/s", 9), Bytes({0x82, 10, 0, 9, 0, 5, 'v', '/', '+', '/', 's', 1})},
        {"PUBACK", EncodePuback(0xABCD), Bytes({0x40, 2, 0xAB, 0xCD})},
        {"PINGREQ", EncodePingreq(), Bytes({0xC0, 0})},
        {"DISCONNECT", EncodeDisconnect(), Bytes({0xE0, 0})},
        {"length 0", EncodeRemainingLength(0), Bytes({0})},
        {"length 127", EncodeRemainingLength(127), Bytes({0x7F})},
        {"length 128", EncodeRemainingLength(128), Bytes({0x80, 0x01})},
        {"length 16383", EncodeRemainingLength(16383), Bytes({0xFF, 0x7F})},
        {"length 16384", EncodeRemainingLength(16384), Bytes({0x80, 0x80, 0x01})},
        {"length 268435455", EncodeRemainingLength(268435455), Bytes({0xFF, 0xFF, 0xFF, 0x7F})},
        {"length past MQTT's", EncodeRemainingLength(268435456), ""},
        {"topic past 65535", EncodePublish(std::string(65536, 't'), "x", false, 1), ""},
        {"empty topic", EncodePublish("", "x", false, 1), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.packet, c.expected) << c.what;
    // A tree at the line view's bound comes through whole.
    EXPECT_GE(kMaxIncomingPacket, LineLimits().treeBytes + 2 + 65535 + 2);
}

// Whatever the broker sends that no broker may: the session ends, and says
// why, before a byte more is waited for.
TEST(MqttWire, EndsTheSessionOnWhatNoBrokerSends) {
    struct Case {
        const char* what;
        bool accepted;          // CONNACK first
        std::string bytes;
        const char* failure;    // a part of Failure()
    };
    const std::vector<Case> cases = {
        {"refused: not authorised", false, Bytes({0x20, 2, 0, 5}), "not authorised"},
        {"refused: bad password", false, Bytes({0x20, 2, 0, 4}), "bad user name or password"},
        {"refused: unknown code", false, Bytes({0x20, 2, 0, 77}), "unknown reason"},
        {"CONNACK of 3 bytes", false, Bytes({0x20, 3, 0, 0, 0}), "CONNACK of 3 bytes"},
        // A length announced far past anything: refused on its header.
        {"CONNACK of 200 MB", false, Bytes({0x20, 0x80, 0x80, 0x80, 0x60}), "CONNACK of"},
        {"CONNACK with a session", false, Bytes({0x20, 2, 1, 0}), "flags set"},
        {"CONNACK with reserved flags", false, Bytes({0x21, 2, 0, 0}), "reserved flags"},
        {"length past four bytes", false, Bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), "past four bytes"},
        {"length past four bytes later", true, Bytes({0x30, 0x80, 0x80, 0x80, 0x80}), "past four bytes"},
        {"PUBLISH before CONNACK", false, Bytes({0x30, 5, 0, 1, 't', 'x', 'y'}), "answered the connection with PUBLISH"},
        {"PINGRESP before CONNACK", false, Bytes({0xD0, 0}), "answered the connection with PINGRESP"},
        {"second CONNACK", true, kConnackOk, "second CONNACK"},
        {"PUBLISH at QoS 2", true, Bytes({0x34, 5, 0, 1, 't', 0, 1}), "QoS 2"},
        {"PUBLISH at QoS 3", true, Bytes({0x36, 5, 0, 1, 't', 0, 1}), "QoS 3"},
        {"PUBLISH topic past its packet", true, Bytes({0x30, 4, 0, 9, 't', 'o'}), "cut short"},
        {"PUBLISH of one byte", true, Bytes({0x30, 1, 0}), "cut short"},
        {"PUBLISH without its id", true, Bytes({0x32, 4, 0, 2, 't', 'o'}), "cut short"},
        {"PUBLISH with id 0", true, Bytes({0x32, 5, 0, 1, 't', 0, 0}), "packet id 0"},
        {"PUBACK of 3 bytes", true, Bytes({0x40, 3, 0, 1, 0}), "PUBACK of 3 bytes"},
        {"PINGRESP with a body", true, Bytes({0xD0, 1, 0}), "PINGRESP of 1 bytes"},
        {"SUBACK of 4 bytes", true, Bytes({0x90, 4, 0, 1, 1, 1}), "SUBACK of 4 bytes"},
        {"SUBACK code 3", true, Bytes({0x90, 3, 0, 1, 3}), "return code 3"},
        {"CONNECT from the broker", true, Bytes({0x10, 0}), "CONNECT, which no broker sends"},
        {"SUBSCRIBE from the broker", true, Bytes({0x82, 0}), "SUBSCRIBE, which"},
        {"PUBREC", true, Bytes({0x50, 2, 0, 1}), "PUBREC"},
        {"type 0", true, Bytes({0x00, 0}), "reserved (0)"},
        {"type 15", true, Bytes({0xF0, 0}), "reserved (15)"},
        {"PUBACK with flags", true, Bytes({0x42, 2, 0, 1}), "reserved flags"},
    };
    for (const Case& c : cases) {
        Connection k;
        if (c.accepted) {
            ASSERT_TRUE(k.Feed(kConnackOk)) << c.what;
        }
        EXPECT_FALSE(k.Feed(c.bytes)) << c.what;
        EXPECT_NE(k.wire.Failure().find(c.failure), std::string::npos) << c.what << ": " << k.wire.Failure();
        // Once failed, it takes nothing more and sends nothing new.
        EXPECT_FALSE(k.Feed(kConnackOk)) << c.what;
        EXPECT_FALSE(k.wire.Tick(kStart + seconds(100))) << c.what;
        EXPECT_EQ(k.wire.Publish("t", "x", false), 0) << c.what;
        EXPECT_TRUE(k.messages.empty()) << c.what;
    }
}

// A session as a broker runs it, its bytes in any cut: the same messages,
// acknowledgements and answers.
TEST(MqttWire, TakesASessionInAnyCut) {
    for (std::size_t cut : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), std::size_t(1000)}) {
        Connection k;
        EXPECT_EQ(k.TakeOutgoing().substr(0, 1), Bytes({0x10})) << "CONNECT first";
        EXPECT_EQ(k.wire.Publish("t", "x", false), 0) << "nothing goes before the CONNACK";
        ASSERT_TRUE(k.Feed(kConnackOk));
        ASSERT_TRUE(k.wire.Accepted());
        const int first = k.wire.Publish("s/tree", "{}", true);
        const int second = k.wire.Publish("s/events", "{}", false);
        ASSERT_TRUE(first > 0 && second > 0 && first != second);
        ASSERT_TRUE(k.wire.Subscribe("s/status"));
        EXPECT_EQ(k.wire.InFlight(), 2);
        k.TakeOutgoing();
        const std::string broker =
            Bytes({0x90, 3, 0, 3, 1}) +                                      // SUBACK
            Bytes({0x40, 2, 0, static_cast<int>(first)}) +                  // PUBACK of the tree
            Bytes({0x40, 2, 0, static_cast<int>(first)}) +                  // again: counted once
            Bytes({0x40, 2, 0x7F, 0x7F}) +                                  // of nothing in flight
            Bytes({0x33, 13, 0, 8, 's', '/', 's', 't', 'a', 't', 'u', 's', 0x12, 0x34, 'o'}) +  // QoS 1, retained
            Bytes({0x30, 10, 0, 8, 's', '/', 's', 't', 'a', 't', 'u', 's'}) +                    // QoS 0, empty
            Bytes({0xD0, 0});                                               // PINGRESP
        for (std::size_t at = 0; at < broker.size(); at += cut)
            ASSERT_TRUE(k.Feed(broker.substr(at, cut))) << "cut " << cut << ": " << k.wire.Failure();
        EXPECT_EQ(k.acknowledged, std::vector<int>{first}) << "cut " << cut;
        EXPECT_EQ(k.wire.InFlight(), 1) << "cut " << cut;
        ASSERT_EQ(k.messages.size(), 2u) << "cut " << cut;
        EXPECT_EQ(k.messages[0].topic, "s/status");
        EXPECT_EQ(k.messages[0].payload, "o");
        EXPECT_TRUE(k.messages[0].retained);
        EXPECT_EQ(k.messages[1].payload, "");
        EXPECT_FALSE(k.messages[1].retained);
        // The QoS 1 message acknowledged, the QoS 0 one not.
        EXPECT_EQ(k.TakeOutgoing(), Bytes({0x40, 2, 0x12, 0x34})) << "cut " << cut;
        EXPECT_TRUE(k.notes.empty());
    }
}

// A message past kMaxIncomingPacket is dropped as it comes: acknowledged,
// told, never held; the packets after it are read as ever.
TEST(MqttWire, SkipsAMessageTooLargeWithoutHoldingIt) {
    for (int qos : {0, 1}) {
        Connection k;
        ASSERT_TRUE(k.Feed(kConnackOk));
        k.TakeOutgoing();
        const std::size_t payload = kMaxIncomingPacket + 100000;
        const std::string topic = "vornusb/v1/big/tree";
        const std::size_t body = 2 + topic.size() + (qos ? 2 : 0) + payload;
        std::string start = Bytes({qos ? 0x33 : 0x31}) + EncodeRemainingLength(body) +
                            Bytes({0, static_cast<int>(topic.size())}) + topic;
        if (qos) start += Bytes({0x00, 0x2A});
        // The header and the topic's length in pieces, then the rest.
        ASSERT_TRUE(k.Feed(start.substr(0, 3)));
        ASSERT_TRUE(k.Feed(start.substr(3)));
        const std::string chunk(64 * 1024, 'x');
        std::size_t left = payload;
        std::size_t held = 0;
        while (left > 0) {
            const std::size_t n = std::min(left, chunk.size());
            ASSERT_TRUE(k.Feed(chunk.substr(0, n))) << k.wire.Failure();
            held = std::max(held, k.wire.Buffered());
            left -= n;
        }
        EXPECT_LE(held, 2u + topic.size() + 2 + 5) << "qos " << qos;
        ASSERT_TRUE(k.Feed(Bytes({0x30, 4, 0, 1, 't', 'y'})));
        ASSERT_EQ(k.messages.size(), 1u);
        EXPECT_EQ(k.messages[0].payload, "y");
        ASSERT_EQ(k.notes.size(), 1u);
        EXPECT_NE(k.notes[0].find("was skipped"), std::string::npos) << k.notes[0];
        EXPECT_NE(k.notes[0].find(topic), std::string::npos) << k.notes[0];
        EXPECT_EQ(k.TakeOutgoing(), qos ? Bytes({0x40, 2, 0x00, 0x2A}) : std::string()) << "qos " << qos;
    }
}

// The keep-alive: a PINGREQ once the connection has been quiet as long,
// and the end of the session when the broker lets it go unanswered; one
// that answers keeps it.
TEST(MqttWire, EndsTheSessionOfABrokerThatStopsAnswering) {
    Connection k;
    ASSERT_TRUE(k.Feed(kConnackOk, kStart));
    k.TakeOutgoing();
    EXPECT_TRUE(k.wire.Tick(kStart + seconds(29)));
    EXPECT_EQ(k.TakeOutgoing(), "");
    EXPECT_TRUE(k.wire.Tick(kStart + seconds(30)));
    EXPECT_EQ(k.TakeOutgoing(), EncodePingreq());
    ASSERT_TRUE(k.Feed(Bytes({0xD0, 0}), kStart + seconds(31)));
    // Publishing all the while does not hide a broker that went silent.
    for (int s = 32; s < 61; ++s) {
        ASSERT_TRUE(k.wire.Tick(kStart + seconds(s)));
        k.wire.Publish("t", "x", false);
    }
    EXPECT_TRUE(k.wire.Tick(kStart + seconds(61)));
    EXPECT_NE(k.TakeOutgoing().find(EncodePingreq()), std::string::npos);
    EXPECT_TRUE(k.wire.Tick(kStart + seconds(90)));
    // Half a packet is no answer either.
    ASSERT_TRUE(k.Feed(Bytes({0x40}), kStart + seconds(80)));
    EXPECT_FALSE(k.wire.Tick(kStart + seconds(91)));
    EXPECT_NE(k.wire.Failure().find("did not answer for 30 s"), std::string::npos) << k.wire.Failure();
}

// What waits to be sent is bounded whatever the socket takes.
TEST(MqttWire, BoundsWhatWaitsToBeSent) {
    Connection k;
    ASSERT_TRUE(k.Feed(kConnackOk));
    const std::string payload(kMaxOutgoingBytes / 3, 'p');
    int taken = 0;
    for (int i = 0; i < 5; ++i) taken += k.wire.Publish("t", payload, false) > 0;
    EXPECT_EQ(taken, 2);
    EXPECT_LE(k.wire.Outgoing().size(), kMaxOutgoingBytes);
    EXPECT_EQ(k.wire.InFlight(), 2);
    // A broker that sends QoS 1 messages and reads nothing: their
    // acknowledgements fill the rest, and then the session ends.
    const std::size_t room = kMaxOutgoingBytes - k.wire.Outgoing().size();
    const std::string one = Bytes({0x32, 5, 0, 1, 't', 0, 1});
    std::string flood;
    flood.reserve((room / 4 + 1) * one.size());
    for (std::size_t i = 0; i <= room / 4; ++i) flood += one;
    EXPECT_FALSE(k.Feed(flood));
    EXPECT_NE(k.wire.Failure().find("does not read"), std::string::npos) << k.wire.Failure();
    EXPECT_LE(k.wire.Outgoing().size(), kMaxOutgoingBytes);
    // Names MQTT cannot carry are no CONNECT at all.
    MqttConnectSettings s = Settings();
    s.clientId = std::string(70000, 'c');
    Connection tooLong(s);
    EXPECT_FALSE(tooLong.wire.Tick(kStart));
    EXPECT_NE(tooLong.wire.Failure().find("65535"), std::string::npos);
}

}  // namespace
}  // namespace usbscan
