/*
 * Keeps one broker connection going from a background thread. Run repeats sessions until stopped,
 * and RunSession opens a fresh link, turns it in short steps and calls the handlers between the
 * steps. Stop hands over its request through m_stopping and m_farewellMs, then joins the thread.
 * The fault flags belong to the connection's thread alone and carry over from one session to the
 * next.
 */
#include "mqtt/mqtt_client.h"

#include <chrono>
#include <fstream>
#include <utility>

#include "mqtt/mqtt_link.h"

namespace usbscan {
namespace {

using Clock = std::chrono::steady_clock;

// Also bounds how late a running session notices a stop: m_wake interrupts only Pause, not a turn
// of the link.
constexpr int kLoopMs = 50;
constexpr long kConnackWaitMs = 10000;

bool Readable(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return static_cast<bool>(in);
}

}  // namespace

bool MqttSession::Publish(const std::string& topic, const std::string& payload, bool retain, int* messageId) {
    int id = 0;
    if (!m_link.Publish(topic, payload, retain, &id)) return false;
    // Written only on success; after a failure the caller's id keeps its old value.
    if (messageId) *messageId = id;
    return true;
}

bool MqttSession::Subscribe(const std::string& pattern) { return m_link.Subscribe(pattern); }

int MqttSession::InFlight() const { return m_link.InFlight(); }

// The client id, last will and keep-alive are left as the caller set them. Without a user no
// password is read.
bool ConnectSettingsFrom(const MqttOptions& options, MqttConnectSettings* settings, std::string* error) {
    settings->broker = options.broker;
    settings->user = options.user;
    if (!settings->user.empty() &&
        !ReadMqttPassword(options, &settings->password, &settings->hasPassword, error))
        return false;
    settings->caFile = options.caFile;
    settings->certFile = options.certFile;
    settings->keyFile = options.keyFile;
    return true;
}

MqttClient::MqttClient(MqttConnectSettings settings, Handlers handlers)
    : m_settings(std::move(settings)), m_handlers(std::move(handlers)) {}

// The farewell handler can still run here, so what the handlers refer to must outlive the client.
MqttClient::~MqttClient() { Stop(0); }

std::string MqttClient::Start() {
    const std::string problem = MqttLinkReady(m_settings);
    if (!problem.empty()) return problem;
    const std::pair<const char*, const std::string*> files[] = {{"--mqtt-cafile", &m_settings.caFile},
                                                                 {"--mqtt-cert", &m_settings.certFile},
                                                                 {"--mqtt-key", &m_settings.keyFile}};
    for (const auto& file : files) {
        if (!file.second->empty() && !Readable(*file.second))
            return std::string(file.first) + " " + *file.second + ": cannot be read";
    }
    // One Start per client: m_stopping is never cleared, so a thread started after Stop would end
    // at once.
    m_started = true;
    m_thread = std::thread([this] { Run(); });
    return std::string();
}

// Not to be called from a handler, which runs in the very thread joined here.
void MqttClient::Stop(long farewellMs) {
    if (!m_started) return;
    {
        // Setting the flag under the mutex keeps Pause from missing the wake-up between its check
        // and its sleep. m_farewellMs goes first, since the thread reads it without the lock once
        // it sees m_stopping.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_farewellMs = farewellMs;
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
    m_started = false;
}

bool MqttClient::Pause(long ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping.load(); });
}

// One outage is told once: its first failure, then nothing until the
// broker takes the station again.
void MqttClient::Fault(const std::string& reason) {
    if (m_faultShown || !m_handlers.note) return;
    m_faultShown = true;
    const std::string where = m_settings.broker.Shown();
    if (m_everConnected) {
        m_handlers.note("usbscan: lost the broker at " + where + " (" + reason + "); connecting again");
    } else {
        m_handlers.note("usbscan: cannot connect to the broker at " + where + " (" + reason +
                        "); trying again, every " + std::to_string(kMaxRetryMs / 1000) + " s at most");
    }
}

void MqttClient::Run() {
    MqttLinkThreadStarted();
    // Half the first pause, because NextRetryMs doubles it: failures in a row wait 500, 1000,
    // 2000, 4000, 8000, then 10000 ms.
    long delay = kFirstRetryMs / 2;
    while (!m_stopping) {
        const Clock::time_point began = Clock::now();
        const bool accepted = RunSession();
        if (m_stopping) break;
        const long lasted = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
        delay = NextRetryMs(delay, accepted, lasted);
        if (!Pause(delay)) break;
    }
}

bool MqttClient::RunSession() {
    MqttLink::Events events;
    // Copied, not moved: the next session needs the same handlers.
    events.acknowledged = m_handlers.acknowledged;
    events.message = m_handlers.message;
    events.note = m_handlers.note;
    std::unique_ptr<MqttLink> link = MakeMqttLink(m_settings, std::move(events));
    if (!link) {
        Fault("out of memory");
        return false;
    }
    std::string ended = link->Open();
    if (!ended.empty()) {
        Fault(ended);
        return false;
    }
    MqttSession session(*link);
    const Clock::time_point connackBy = Clock::now() + std::chrono::milliseconds(kConnackWaitMs);
    bool announced = false;
    for (;;) {
        ended = link->Run(kLoopMs);
        if (!ended.empty()) {
            Fault(ended);
            break;
        }
        if (!link->Accepted()) {
            if (m_stopping) break;
            if (Clock::now() > connackBy) {
                Fault("no answer to the connection");
                break;
            }
            continue;
        }
        if (!announced) {
            announced = true;
            // Must come before the two flags change: they decide whether anything is said and
            // whether it says "again". A first connection without trouble stays silent.
            if (m_faultShown && m_handlers.note)
                m_handlers.note(std::string("usbscan: connected ") + (m_everConnected ? "again " : "") +
                                "to the broker at " + m_settings.broker.Shown());
            m_faultShown = false;
            m_everConnected = true;
            if (m_handlers.connected) m_handlers.connected(session);
            m_connected = true;
        }
        if (m_stopping) {
            if (m_handlers.farewell) m_handlers.farewell(session);
            const Clock::time_point until = Clock::now() + std::chrono::milliseconds(m_farewellMs);
            // Acknowledgements arrive only while the link is turned. With m_farewellMs at 0 the
            // loop is skipped.
            while (session.InFlight() > 0 && Clock::now() < until) {
                if (!link->Run(kLoopMs).empty()) break;
            }
            link->Close(kLoopMs);
            break;
        }
        if (m_handlers.turn) m_handlers.turn(session);
    }
    m_connected = false;
    // Called only for a session that was announced, and after m_connected is cleared, so
    // Connected() is already false inside it.
    if (announced && m_handlers.disconnected) m_handlers.disconnected();
    return link->Accepted();
}

}  // namespace usbscan
