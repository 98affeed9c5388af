#include "mqtt/mqtt_client.h"

#include <mosquitto.h>
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <utility>

namespace usbscan {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLoopMs = 50;
constexpr long kConnackWaitMs = 10000;
// What MQTT can carry in one message (256 MB less one byte).
constexpr std::size_t kMaxPayload = 268435455;

// The library's global state, set up once for the whole run and torn down
// at its end.
class Library {
public:
    static bool Ready() {
        static Library library;
        return library.m_ok;
    }
    ~Library() {
        if (m_ok) mosquitto_lib_cleanup();
    }

private:
    Library() : m_ok(mosquitto_lib_init() == MOSQ_ERR_SUCCESS) {}
    bool m_ok;
};

// A private key is read unencrypted or not at all: a prompt on the
// terminal would stop an unattended station.
int NoKeyPassword(char*, int, int, void*) { return 0; }

bool Readable(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return static_cast<bool>(in);
}

// Why a connection that is still being made has failed; empty while it
// has not.
std::string SocketFailure(int socket) {
    if (socket < 0) return std::string();
    pollfd p{socket, POLLIN | POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLERR | POLLHUP))) return std::string();
    int pending = 0;
    socklen_t size = sizeof pending;
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0) return std::strerror(pending);
    return "the connection was closed";
}

}  // namespace

bool MqttSession::Publish(const std::string& topic, const std::string& payload, bool retain, int* messageId) {
    int mid = 0;
    if (payload.size() > kMaxPayload) return false;
    const int rc = mosquitto_publish(m_handle, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                     payload.data(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    ++m_inFlight;
    if (messageId) *messageId = mid;
    return true;
}

bool MqttSession::Subscribe(const std::string& pattern) {
    return mosquitto_subscribe(m_handle, nullptr, pattern.c_str(), 1) == MOSQ_ERR_SUCCESS;
}

// What the library's callbacks report about one session.
struct MqttClient::Callbacks {
    MqttClient* client;
    MqttSession* session = nullptr;
    bool accepted = false;
    int refusal = 0;  // the broker's reason code; 0: not refused

    static void OnConnect(mosquitto*, void* data, int rc) {
        auto* self = static_cast<Callbacks*>(data);
        if (rc == 0) {
            self->accepted = true;
        } else {
            self->refusal = rc;
        }
    }
    static void OnPublish(mosquitto*, void* data, int mid) {
        auto* self = static_cast<Callbacks*>(data);
        if (self->session && self->session->m_inFlight > 0) --self->session->m_inFlight;
        if (self->client->m_handlers.acknowledged) self->client->m_handlers.acknowledged(mid);
    }
    static void OnMessage(mosquitto*, void* data, const mosquitto_message* m) {
        auto* self = static_cast<Callbacks*>(data);
        if (!self->client->m_handlers.message || !m->topic) return;
        MqttMessage message;
        message.topic = m->topic;
        if (m->payload && m->payloadlen > 0)
            message.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
        message.retained = m->retain;
        self->client->m_handlers.message(message);
    }
    // The library tells why a TLS handshake failed only in its log.
    static void OnLog(mosquitto*, void* data, int level, const char* text) {
        auto* self = static_cast<Callbacks*>(data);
        if (!(level & MOSQ_LOG_ERR) || !text) return;
        std::string line = text;
        const std::size_t openssl = line.find("]: ");
        if (line.compare(0, 14, "OpenSSL Error[") == 0 && openssl != std::string::npos) line.erase(0, openssl + 3);
        self->client->m_lastLibraryError = line;
    }
};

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

MqttClient::~MqttClient() { Stop(0); }

std::string MqttClient::Start() {
    if (!Library::Ready()) return "the MQTT library could not be set up";
    const std::pair<const char*, const std::string*> files[] = {{"--mqtt-cafile", &m_settings.caFile},
                                                                 {"--mqtt-cert", &m_settings.certFile},
                                                                 {"--mqtt-key", &m_settings.keyFile}};
    for (const auto& file : files) {
        if (!file.second->empty() && !Readable(*file.second))
            return std::string(file.first) + " " + *file.second + ": cannot be read";
    }
    m_started = true;
    m_thread = std::thread([this] { Run(); });
    return std::string();
}

void MqttClient::Stop(long farewellMs) {
    if (!m_started) return;
    {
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
    // A broker that closes a TLS connection would otherwise end the whole
    // program with SIGPIPE on the next write; blocked here, the write fails
    // and the connection is taken for lost. The stop signals are the main
    // thread's: one taken here would only break off the broker's session
    // before the farewell.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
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

namespace {

std::string ReasonOf(int rc, int error, const std::string& libraryError) {
    if (rc == MOSQ_ERR_ERRNO && error != 0) return std::strerror(error);
    if (rc == MOSQ_ERR_TLS && !libraryError.empty()) return "TLS: " + libraryError;
    if (rc == MOSQ_ERR_CONN_LOST) return "the connection was closed";
    return mosquitto_strerror(rc);
}

}  // namespace

bool MqttClient::RunSession() {
    Callbacks callbacks{this};
    std::unique_ptr<mosquitto, void (*)(mosquitto*)> owner(
        mosquitto_new(m_settings.clientId.c_str(), true, &callbacks), mosquitto_destroy);
    mosquitto* m = owner.get();
    if (!m) {
        Fault("out of memory");
        return false;
    }
    m_lastLibraryError.clear();
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m, Callbacks::OnConnect);
    mosquitto_publish_callback_set(m, Callbacks::OnPublish);
    mosquitto_message_callback_set(m, Callbacks::OnMessage);
    mosquitto_log_callback_set(m, Callbacks::OnLog);
    int rc = MOSQ_ERR_SUCCESS;
    if (!m_settings.user.empty())
        rc = mosquitto_username_pw_set(m, m_settings.user.c_str(),
                                       m_settings.hasPassword ? m_settings.password.c_str() : nullptr);
    if (rc == MOSQ_ERR_SUCCESS && !m_settings.willTopic.empty())
        rc = mosquitto_will_set(m, m_settings.willTopic.c_str(), static_cast<int>(m_settings.willPayload.size()),
                                m_settings.willPayload.data(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && m_settings.broker.tls) {
        if (m_settings.caFile.empty()) {
            rc = mosquitto_int_option(m, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        } else {
            rc = mosquitto_tls_set(m, m_settings.caFile.c_str(), nullptr,
                                   m_settings.certFile.empty() ? nullptr : m_settings.certFile.c_str(),
                                   m_settings.keyFile.empty() ? nullptr : m_settings.keyFile.c_str(), NoKeyPassword);
        }
        // The broker's certificate must be signed and name the host usbscan
        // was told to connect to.
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(m, false);
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        Fault(std::string("setting the connection up: ") + mosquitto_strerror(rc));
        return false;
    }
    errno = 0;
    rc = mosquitto_connect_async(m, m_settings.broker.host.c_str(), m_settings.broker.port,
                                 m_settings.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        Fault(ReasonOf(rc, errno, m_lastLibraryError));
        return false;
    }
    MqttSession session(m);
    callbacks.session = &session;
    const Clock::time_point connackBy = Clock::now() + std::chrono::milliseconds(kConnackWaitMs);
    bool announced = false;
    for (;;) {
        errno = 0;
        rc = mosquitto_loop(m, kLoopMs, 1);
        const int error = errno;
        if (callbacks.refusal != 0) {
            Fault(mosquitto_connack_string(callbacks.refusal));
            break;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            Fault(ReasonOf(rc, error, m_lastLibraryError));
            break;
        }
        if (!callbacks.accepted) {
            if (m_stopping) break;
            // A refused TLS connection is not reported by the library's
            // loop, which goes on finding the socket readable.
            const std::string failed = SocketFailure(mosquitto_socket(m));
            if (!failed.empty()) {
                Fault(failed);
                break;
            }
            if (Clock::now() > connackBy) {
                Fault("no answer to the connection");
                break;
            }
            continue;
        }
        if (!announced) {
            announced = true;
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
            while (session.InFlight() > 0 && Clock::now() < until) {
                if (mosquitto_loop(m, kLoopMs, 1) != MOSQ_ERR_SUCCESS) break;
            }
            mosquitto_disconnect(m);
            mosquitto_loop(m, kLoopMs, 1);
            break;
        }
        if (m_handlers.turn) m_handlers.turn(session);
    }
    m_connected = false;
    callbacks.session = nullptr;
    if (announced && m_handlers.disconnected) m_handlers.disconnected();
    return callbacks.accepted && callbacks.refusal == 0;
}

}  // namespace usbscan
