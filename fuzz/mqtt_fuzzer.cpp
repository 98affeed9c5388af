// The Windows MQTT client's connection (tools/usbscan/mqtt/mqtt_wire)
// against bytes an input controls, as a hostile broker sends them. The
// input's first byte cuts the rest into pieces (1 to 64 bytes) and says
// whether a CONNACK that accepts comes first; between the pieces the
// clock moves on by a second, the station publishes now and then, and the
// socket takes part of what waits. Whatever the bytes, the connection holds
// at most one packet's start, never more waiting to be sent than its bound,
// hands over no message larger than the bound, and once it has ended takes
// nothing more.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mqtt/mqtt_wire.h"

namespace {

using namespace usbscan;

[[noreturn]] void Fault(const char* what) {
    std::fprintf(stderr, "mqtt_fuzzer: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t cut = 1 + (data[0] & 0x3F);
    const bool accept = (data[0] & 0x40) != 0;
    ++data;
    --size;
    MqttConnectSettings settings;
    settings.clientId = "usbscan-fuzz-1";
    settings.willTopic = "vornusb/v1/fuzz/status";
    settings.willPayload = "{\"state\":\"offline\"}";
    settings.keepAliveSeconds = 30;
    MqttWire::Events events;
    events.message = [](const MqttMessage& m) {
        if (m.payload.size() + m.topic.size() > kMaxIncomingPacket) Fault("a message past the bound handed over");
    };
    events.acknowledged = [](int id) {
        if (id <= 0 || id > 65535) Fault("an acknowledgement of no packet id");
    };
    events.note = [](const std::string& note) {
        if (note.empty()) Fault("an empty note");
    };
    MqttWire::Clock::time_point now = MqttWire::Clock::time_point() + std::chrono::hours(1);
    MqttWire wire(settings, events, now);
    if (accept) {
        const char connack[] = {0x20, 0x02, 0x00, 0x00};
        if (!wire.Received(connack, sizeof connack, now)) Fault("a CONNACK that accepts refused");
    }
    bool ended = false;
    for (std::size_t at = 0, piece = 0; at < size; at += cut, ++piece) {
        const std::size_t n = std::min(cut, size - at);
        const bool taken = wire.Received(reinterpret_cast<const char*>(data + at), n, now);
        if (ended && taken) Fault("bytes taken after the session ended");
        if (!taken && wire.Failure().empty()) Fault("a session ended without a reason");
        ended = ended || !taken;
        if (wire.Buffered() > 5 + kMaxIncomingPacket) Fault("more than one packet held");
        now += std::chrono::seconds(1);
        if (!wire.Tick(now) && wire.Failure().empty()) Fault("a keep-alive ended without a reason");
        if (piece % 3 == 0) wire.Publish("vornusb/v1/fuzz/events", std::string(piece % 7, 'e'), piece % 2 == 0);
        if (piece % 11 == 0) wire.Subscribe("vornusb/v1/fuzz/status");
        wire.Sent(wire.Outgoing().size() / 2);
        if (wire.Outgoing().size() > kMaxOutgoingBytes) Fault("more waiting to be sent than the bound");
        if (wire.InFlight() < 0 || wire.InFlight() > 65535) Fault("a count in flight MQTT cannot have");
    }
    return 0;
}
