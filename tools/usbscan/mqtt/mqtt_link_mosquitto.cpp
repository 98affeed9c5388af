// The connection through libmosquitto (POSIX systems): its loop driven from
// the client's thread, TLS through its OpenSSL.
#include "mqtt/mqtt_link.h"

#include <mosquitto.h>
#include <pthread.h>
#include <signal.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace usbscan {
namespace {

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

class MosquittoLink final : public MqttLink {
public:
    MosquittoLink(const MqttConnectSettings& settings, Events events)
        : m_settings(settings),
          m_events(std::move(events)),
          m_handle(mosquitto_new(settings.clientId.c_str(), true, this), mosquitto_destroy) {}

    std::string Open() override {
        mosquitto* m = m_handle.get();
        if (!m) return "out of memory";
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_connect_callback_set(m, OnConnect);
        mosquitto_publish_callback_set(m, OnPublish);
        mosquitto_message_callback_set(m, OnMessage);
        mosquitto_log_callback_set(m, OnLog);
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
                                       m_settings.keyFile.empty() ? nullptr : m_settings.keyFile.c_str(),
                                       NoKeyPassword);
            }
            // The broker's certificate must be signed and name the host
            // usbscan was told to connect to.
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_insecure_set(m, false);
        }
        if (rc != MOSQ_ERR_SUCCESS) return std::string("setting the connection up: ") + mosquitto_strerror(rc);
        errno = 0;
        rc = mosquitto_connect_async(m, m_settings.broker.host.c_str(), m_settings.broker.port,
                                     m_settings.keepAliveSeconds);
        if (rc != MOSQ_ERR_SUCCESS) return Reason(rc, errno);
        return std::string();
    }

    std::string Run(int ms) override {
        errno = 0;
        const int rc = mosquitto_loop(m_handle.get(), ms, 1);
        const int error = errno;
        if (m_refusal != 0) return mosquitto_connack_string(m_refusal);
        if (rc != MOSQ_ERR_SUCCESS) return Reason(rc, error);
        // A refused TLS connection is not reported by the library's loop,
        // which goes on finding the socket readable.
        if (!m_accepted) return SocketFailure(mosquitto_socket(m_handle.get()));
        return std::string();
    }

    bool Accepted() const override { return m_accepted && m_refusal == 0; }

    bool Publish(const std::string& topic, const std::string& payload, bool retain, int* messageId) override {
        if (payload.size() > kMaxPayload) return false;
        const int rc = mosquitto_publish(m_handle.get(), messageId, topic.c_str(), static_cast<int>(payload.size()),
                                         payload.data(), 1, retain);
        if (rc != MOSQ_ERR_SUCCESS) return false;
        ++m_inFlight;
        return true;
    }

    bool Subscribe(const std::string& pattern) override {
        return mosquitto_subscribe(m_handle.get(), nullptr, pattern.c_str(), 1) == MOSQ_ERR_SUCCESS;
    }

    int InFlight() const override { return m_inFlight; }

    void Close(int ms) override {
        mosquitto_disconnect(m_handle.get());
        mosquitto_loop(m_handle.get(), ms, 1);
    }

private:
    std::string Reason(int rc, int error) const {
        // The library's own text for MOSQ_ERR_ERRNO is strerror(errno),
        // "Success" where a broker closed the connection mid-packet.
        if (rc == MOSQ_ERR_ERRNO) return error != 0 ? std::strerror(error) : "the connection was closed";
        if (rc == MOSQ_ERR_TLS && !m_lastLibraryError.empty()) return "TLS: " + m_lastLibraryError;
        if (rc == MOSQ_ERR_CONN_LOST) return "the connection was closed";
        return mosquitto_strerror(rc);
    }

    static void OnConnect(mosquitto*, void* data, int rc) {
        auto* self = static_cast<MosquittoLink*>(data);
        if (rc == 0) {
            self->m_accepted = true;
        } else {
            self->m_refusal = rc;
        }
    }
    static void OnPublish(mosquitto*, void* data, int mid) {
        auto* self = static_cast<MosquittoLink*>(data);
        if (self->m_inFlight > 0) --self->m_inFlight;
        if (self->m_events.acknowledged) self->m_events.acknowledged(mid);
    }
    static void OnMessage(mosquitto*, void* data, const mosquitto_message* m) {
        auto* self = static_cast<MosquittoLink*>(data);
        if (!self->m_events.message || !m->topic) return;
        MqttMessage message;
        message.topic = m->topic;
        if (m->payload && m->payloadlen > 0)
            message.payload.assign(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
        message.retained = m->retain;
        self->m_events.message(message);
    }
    // The library tells why a TLS handshake failed only in its log.
    static void OnLog(mosquitto*, void* data, int level, const char* text) {
        auto* self = static_cast<MosquittoLink*>(data);
        if (!(level & MOSQ_LOG_ERR) || !text) return;
        std::string line = text;
        const std::size_t openssl = line.find("]: ");
        if (line.compare(0, 14, "OpenSSL Error[") == 0 && openssl != std::string::npos) line.erase(0, openssl + 3);
        self->m_lastLibraryError = line;
    }

    const MqttConnectSettings& m_settings;
    Events m_events;
    std::unique_ptr<mosquitto, void (*)(mosquitto*)> m_handle;
    bool m_accepted = false;
    int m_refusal = 0;  // the broker's reason code; 0: not refused
    int m_inFlight = 0;
    std::string m_lastLibraryError;
};

}  // namespace

std::string MqttLinkReady(const MqttConnectSettings&) {
    return Library::Ready() ? std::string() : "the MQTT library could not be set up";
}

void MqttLinkThreadStarted() {
    // A broker that closes a TLS connection would otherwise end the whole
    // program with SIGPIPE on the next write; blocked here, the write fails
    // and the connection is taken for lost. The stop signals are the main
    // thread's: one taken here would only break off the broker's session
    // before the farewell.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&blocked, signal);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
}

std::unique_ptr<MqttLink> MakeMqttLink(const MqttConnectSettings& settings, MqttLink::Events events) {
    return std::make_unique<MosquittoLink>(settings, std::move(events));
}

}  // namespace usbscan
