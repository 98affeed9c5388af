#include "mqtt/mqtt_publisher.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "common/text.h"
#include "model/json.h"

#if defined(VORN_HAVE_MQTT)
#include "mqtt/mqtt_client.h"
#endif

namespace usbscan {

std::string StationTopic(const std::string& station, const char* leaf) {
    return "vornusb/v1/" + station + "/" + leaf;
}

#if defined(VORN_HAVE_MQTT)
namespace {

// Only what others publish on this station's status topic is parsed.
using Json = nlohmann::json;

// What one connection may hold unacknowledged, and what waits for it: the
// bound on memory whatever the broker does. The tree is one document, the
// latest; events beyond the queue are dropped (the next tree carries the
// state they told of).
constexpr int kMaxInFlight = 32;
constexpr std::size_t kMaxQueuedEvents = 256;
// A status larger than this is nobody's this publisher need hear.
constexpr std::size_t kMaxStatusBytes = 4096;
// Other instances told apart, at most: a name shared by more is told once
// for each of these and then no more.
constexpr std::size_t kMaxOthers = 16;

// Sixteen hex digits nobody else draws: what tells two processes of one
// name apart even on one host with one start time.
std::string RandomToken() {
    std::random_device device;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", static_cast<unsigned>(device()), static_cast<unsigned>(device()));
    return text;
}

// A short text of a status member, or empty (it comes from the network).
std::string Member(const Json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end()) return std::string();
    if (found->is_number_integer()) return std::to_string(found->get<long long>());
    if (!found->is_string()) return std::string();
    std::string text = found->get<std::string>();
    return text.size() <= 64 ? text : std::string();
}

class Publisher final : public StationPublisher {
public:
    Publisher(std::string station, std::string version, std::string tree,
              std::function<void(const std::string&)> note)
        : m_station(std::move(station)),
          m_version(std::move(version)),
          m_started(NowText()),
          m_host(HostName()),
          m_token(RandomToken()),
          m_note(std::move(note)),
          m_tree(std::move(tree)) {}

    ~Publisher() override {
        if (m_client) m_client->Stop();
    }

    std::string Start(MqttConnectSettings settings) {
        settings.clientId = "usbscan-" + m_station + "-" + std::to_string(ProcessId());
        settings.willTopic = StationTopic(m_station, "status");
        settings.willPayload = Status("offline", nullptr, "connection lost");
        MqttClient::Handlers handlers;
        handlers.connected = [this](MqttSession& session) { Connected(session); };
        handlers.turn = [this](MqttSession& session) {
            // Told again: another instance's status stands on the topic.
            if (m_restate.exchange(false)) {
                const std::string now = NowText();
                session.Publish(StationTopic(m_station, "status"), Status("online", &now, nullptr), true);
            }
            Send(session, false);
        };
        handlers.message = [this](const MqttMessage& message) { Heard(message); };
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
        // Who says it: two processes that publish under one name (two
        // stations left with one host name, say) are told apart by it.
        j.Key("instance").BeginObject().Member("host", m_host).Member("pid", static_cast<int64_t>(ProcessId()));
        j.Member("started", m_started).Member("token", m_token).EndObject();
        j.EndObject().Finish();
        text.pop_back();  // a message, not a line
        return text;
    }

    // A status on this station's own topic, in the connection's thread. One
    // of another instance: said once on standard error; and this station
    // states its own again, so that the other hears of it too (once for
    // each other instance), and so that another's "offline" (its last
    // will, say) does not stand for this one, which is still here.
    void Heard(const MqttMessage& message) {
        if (message.topic != StationTopic(m_station, "status") || message.payload.size() > kMaxStatusBytes) return;
        const Json parsed = Json::parse(message.payload, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) return;
        auto instance = parsed.find("instance");
        if (instance == parsed.end() || !instance->is_object()) return;
        const std::string token = Member(*instance, "token");
        if (token.empty() || token == m_token) return;
        const std::string state = Member(parsed, "state");
        if (state == "offline") {
            m_restate = true;
            return;
        }
        if (state != "online" || m_others.count(token) > 0 || m_others.size() >= kMaxOthers) return;
        m_others.insert(token);
        m_restate = true;
        if (m_note) {
            m_note("usbscan: another usbscan publishes as station \"" + m_station + "\" too (host " +
                   EscapeControls(CleanUtf8(Member(*instance, "host"))) + ", process " +
                   EscapeControls(CleanUtf8(Member(*instance, "pid"))) + ", started " +
                   EscapeControls(CleanUtf8(Member(*instance, "started"))) +
                   "); the line shows one of them: give each station its own --station");
        }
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
        // After the status: what the broker holds then is this one's own,
        // and anything else heard there is another instance's.
        session.Subscribe(StationTopic(m_station, "status"));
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
    const std::string m_host;
    const std::string m_token;
    std::function<void(const std::string&)> m_note;
    // The connection's thread alone: the other instances heard of.
    std::set<std::string> m_others;
    std::atomic<bool> m_restate{false};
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
