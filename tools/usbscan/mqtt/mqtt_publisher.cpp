#include "mqtt/mqtt_publisher.h"

#include <deque>
#include <mutex>
#include <utility>

#include "common/json_writer.h"
#include "model/json.h"

#if defined(VORN_HAVE_MQTT)
#include <unistd.h>

#include "mqtt/mqtt_client.h"
#endif

namespace usbscan {

std::string StationTopic(const std::string& station, const char* leaf) {
    return "vornusb/v1/" + station + "/" + leaf;
}

#if defined(VORN_HAVE_MQTT)
namespace {

// What one connection may hold unacknowledged, and what waits for it: the
// bound on memory whatever the broker does. The tree is one document, the
// latest; events beyond the queue are dropped (the next tree carries the
// state they told of).
constexpr int kMaxInFlight = 32;
constexpr std::size_t kMaxQueuedEvents = 256;

class Publisher final : public StationPublisher {
public:
    Publisher(std::string station, std::string version, std::string tree,
              std::function<void(const std::string&)> note)
        : m_station(std::move(station)),
          m_version(std::move(version)),
          m_started(NowText()),
          m_note(std::move(note)),
          m_tree(std::move(tree)) {}

    ~Publisher() override {
        if (m_client) m_client->Stop();
    }

    std::string Start(MqttConnectSettings settings) {
        settings.clientId = "usbscan-" + m_station + "-" + std::to_string(static_cast<long>(getpid()));
        settings.willTopic = StationTopic(m_station, "status");
        settings.willPayload = Status("offline", nullptr, "connection lost");
        MqttClient::Handlers handlers;
        handlers.connected = [this](MqttSession& session) { Connected(session); };
        handlers.turn = [this](MqttSession& session) { Send(session, false); };
        handlers.farewell = [this](MqttSession& session) { Farewell(session); };
        // In the library's callback, which holds locks of its own: the
        // tree's message id is the connection thread's alone, and no lock
        // of ours is taken there.
        handlers.acknowledged = [this](int id) {
            if (id == m_treeMessage) m_treeMessage = 0;
        };
        handlers.note = m_note;
        m_client = std::make_unique<MqttClient>(std::move(settings), std::move(handlers));
        return m_client->Start();
    }

    void Changed(const StationScan& scan, const std::vector<PortChange>& changes, const std::string& time) override {
        std::string tree = RenderJson(scan);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tree = std::move(tree);
        m_treeDue = true;
        // Not connected: the tree sent on connecting carries these changes.
        if (!m_client->Connected()) return;
        for (const PortChange& change : changes) {
            if (m_events.size() >= kMaxQueuedEvents) {
                if (!m_dropNoted && m_note)
                    m_note("usbscan: the broker takes the events too slowly; some are not published");
                m_dropNoted = true;
                break;
            }
            std::string line = RenderChangeJson(change, time);
            if (!line.empty() && line.back() == '\n') line.pop_back();
            m_events.push_back(std::move(line));
        }
    }

private:
    std::string Status(const char* state, const std::string* since, const char* reason) const {
        std::string text;
        JsonWriter j([&text](const std::string& piece) { return text.append(piece), true; }, 1 << 10,
                     JsonLayout::Line);
        j.BeginObject().Member("state", state).Member("station", m_station).Member("version", m_version);
        j.Member("started", m_started);
        if (since) j.Member("since", *since);
        if (reason) j.Member("reason", reason);
        j.EndObject().Finish();
        text.pop_back();  // a message, not a line
        return text;
    }

    // A new session holds nothing of the last: the status and the tree as
    // they are now, and only the events from here on.
    void Connected(MqttSession& session) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
        m_treeMessage = 0;
        m_treeDue = true;
        m_dropNoted = false;
        const std::string now = NowText();
        session.Publish(StationTopic(m_station, "status"), Status("online", &now, nullptr), true);
        SendLocked(session, false);
    }

    void Send(MqttSession& session, bool all) {
        std::lock_guard<std::mutex> lock(m_mutex);
        SendLocked(session, all);
    }

    // Events in their order, then the tree once the broker has the last
    // one sent; all: everything left, for the farewell.
    void SendLocked(MqttSession& session, bool all) {
        const std::string events = StationTopic(m_station, "events");
        while (!m_events.empty() && (all || session.InFlight() < kMaxInFlight)) {
            if (!session.Publish(events, m_events.front(), false)) return;
            m_events.pop_front();
        }
        if (m_treeDue && (all || (m_treeMessage == 0 && session.InFlight() < kMaxInFlight))) {
            int id = 0;
            if (!session.Publish(StationTopic(m_station, "tree"), m_tree, true, &id)) return;
            m_treeMessage = id;
            m_treeDue = false;
        }
    }

    void Farewell(MqttSession& session) {
        std::lock_guard<std::mutex> lock(m_mutex);
        SendLocked(session, true);
        const std::string now = NowText();
        session.Publish(StationTopic(m_station, "status"), Status("offline", &now, "stopped"), true);
    }

    const std::string m_station;
    const std::string m_version;
    const std::string m_started;
    std::function<void(const std::string&)> m_note;
    std::unique_ptr<MqttClient> m_client;

    std::mutex m_mutex;
    std::string m_tree;
    bool m_treeDue = true;
    // The tree the broker has not acknowledged yet; only the connection's
    // thread reads and writes it.
    int m_treeMessage = 0;
    std::deque<std::string> m_events;
    bool m_dropNoted = false;
};

}  // namespace

std::unique_ptr<StationPublisher> StartStationPublisher(const MqttOptions& options, const StationScan& first,
                                                        const std::string& version,
                                                        std::function<void(const std::string&)> note,
                                                        std::string* error) {
    const std::string station = StationName(options, error);
    if (station.empty()) return nullptr;
    MqttConnectSettings settings;
    if (!ConnectSettingsFrom(options, &settings, error)) return nullptr;
    auto publisher = std::make_unique<Publisher>(station, version, RenderJson(first), std::move(note));
    *error = publisher->Start(std::move(settings));
    if (!error->empty()) return nullptr;
    return publisher;
}

#else

std::unique_ptr<StationPublisher> StartStationPublisher(const MqttOptions&, const StationScan&, const std::string&,
                                                        std::function<void(const std::string&)>,
                                                        std::string* error) {
    *error = "this usbscan was built without MQTT (libmosquitto)";
    return nullptr;
}

#endif

}  // namespace usbscan
