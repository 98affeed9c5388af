// The line view put together: a broker connection that feeds the board,
// and the dashboard's server that shows it.
#include <chrono>
#include <thread>

#include "mqtt/mqtt_line.h"
#include "serve/serve.h"
#include "watch/watch.h"

#if defined(VORN_HAVE_MQTT)
#include <unistd.h>

#include "common/json_writer.h"
#include "mqtt/mqtt_client.h"
#endif

namespace usbscan {

#if defined(VORN_HAVE_MQTT)

// Blocks the calling thread until stop is requested, then returns true. A false return means setup
// failed before the dashboard was announced, with the reason in *error.
bool ServeLine(const ServeAddress& address, const MqttOptions& mqtt, const StopSignal& stop,
               const std::function<void(const std::string&)>& say,
               const std::function<void(const std::string&)>& note, std::string* error) {
    MqttConnectSettings settings;
    if (!ConnectSettingsFrom(mqtt, &settings, error)) return false;
    // A broker drops an older connection when a new one brings the same client id, so the process
    // id keeps two line views on one broker apart.
    settings.clientId = "usbscan-line-" + std::to_string(static_cast<long>(getpid()));

    BoundMalloc();
    StationBoard board(mqtt.broker.Shown());
    if (!mqtt.stationsFile.empty()) {
        std::vector<std::string> expected;
        // A station list that cannot be read ends the call before anything connects or listens.
        if (!ReadLineStations(mqtt.stationsFile, LineLimits().stations, &expected, error)) return false;
        board.Expect(expected);
    }
    // The page hears that something changed and asks for the stations
    // again; a new reader begins with the same word.
    const std::string again = "{\"change\":\"stations\"}";
    EventFeed feed;
    feed.Publish(again, {});

    MqttClient::Handlers handlers;
    // Subscribing belongs here, not after Start: the libmosquitto link opens clean sessions, so
    // the broker forgets the subscriptions at each reconnect. The + stands for one topic level,
    // the station's name.
    handlers.connected = [&](MqttSession& session) {
        session.Subscribe("vornusb/v1/+/status");
        session.Subscribe("vornusb/v1/+/tree");
        board.BrokerConnected(true);
        feed.Publish(again, {again});
    };
    handlers.disconnected = [&] {
        board.BrokerConnected(false);
        feed.Publish(again, {again});
    };
    handlers.message = [&](const MqttMessage& message) {
        const std::string name = board.Take(message.topic, message.payload, message.retained, NowText());
        // An empty name from Take means there is nothing to tell the page. Otherwise only the one
        // station is named, while a newly joining reader still gets the general word.
        if (!name.empty()) feed.Publish(again, {"{\"change\":\"station\",\"name\":" + JsonString(name) + "}"});
    };
    handlers.note = note;
    // settings and handlers are moved from here on. The handlers hold board and feed by reference,
    // so both are declared before the client and outlive it.
    MqttClient client(std::move(settings), std::move(handlers));

    WebServer server;
    for (const WebAsset& asset : WebAssets()) {
        const std::string path = asset.path;
        if (path == "/") continue;
        server.Asset(asset);
        // The line page answers at its own path and at "/", in place of the asset skipped above.
        if (path == "/line.html") server.Asset(WebAsset{"/", asset.contentType, asset.data, asset.size});
    }
    server.Json("/api/stations", [&board] { return board.Document(); });
    server.Events("/api/events", feed);
    // Listening comes before the broker connection, so an address that cannot be used fails before
    // the client starts.
    if (!server.Listen(address, error)) return false;
    *error = client.Start();
    if (!error->empty()) return false;
    server.Start();
    say("usbscan: the line's dashboard is at " + ServeUrl(address.host, server.Port()) + " (stations of " +
        mqtt.broker.Shown() + "; Ctrl-C stops it)\n");
    while (!stop.Requested()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The source stops first: the client whose handlers publish, then the feed, then the server
    // that streams it.
    client.Stop(0);
    feed.Close();
    server.Stop();
    return true;
}

#else

// Same signature without MQTT, so callers need no #if and get the reason at run time.
bool ServeLine(const ServeAddress&, const MqttOptions&, const StopSignal&, const std::function<void(const std::string&)>&,
               const std::function<void(const std::string&)>&, std::string* error) {
    *error = "this usbscan was built without MQTT (libmosquitto)";
    return false;
}

#endif

}  // namespace usbscan
