// The connection on Windows: MQTT 3.1.1 spoken by mqtt_wire over a
// non-blocking Winsock socket. Debian has no libmosquitto (and no TLS
// library) for MinGW-w64, so mqtts:// is refused before any try. Every wait
// here (the name lookup's, the connect's, the socket's) is bounded by the
// client's turn; a broker or name server that never answers is the
// client's deadline for an answer to the connection, or the keep-alive's.
#include "mqtt/mqtt_link.h"

#include "common/winsock.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "mqtt/mqtt_wire.h"

namespace usbscan {
namespace {

using Clock = std::chrono::steady_clock;

// What one turn reads at most, so that a broker sending without end still
// leaves the client its turns.
constexpr std::size_t kReadPerTurn = 1u << 20;

// The words the POSIX build's notes have for the same failures, so that a
// line of stations reads one way whatever its stations run.
std::string SocketText(int code) {
    switch (code) {
    case WSAECONNREFUSED: return "Connection refused";
    case WSAETIMEDOUT: return "Connection timed out";
    case WSAECONNRESET: return "Connection reset by peer";
    case WSAECONNABORTED: return "Software caused connection abort";
    case WSAEHOSTUNREACH: return "No route to host";
    case WSAENETUNREACH: return "Network is unreachable";
    case WSAENETDOWN: return "Network is down";
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA: return "the broker's host name is not known";
    case WSATRY_AGAIN: return "the broker's host name could not be looked up";
    default: return "Winsock error " + std::to_string(code);
    }
}

// The broker's addresses, looked up on a thread of their own: a name
// server that never answers holds up neither the session, which waits for
// it only within the client's turns (and its deadline for an answer to the
// connection), nor the end of the run. The thread and the session share
// the result; whichever lets go last frees it.
class Lookup {
public:
    // False when no thread could be started.
    static bool Start(const std::string& host, int port, std::shared_ptr<Lookup>* lookup) {
        auto shared = std::make_shared<Lookup>();
        try {
            std::thread([shared, host, port] { shared->Run(host, port); }).detach();
        } catch (const std::system_error&) {
            return false;
        }
        *lookup = std::move(shared);
        return true;
    }
    ~Lookup() {
        if (m_list) ::freeaddrinfo(m_list);
    }
    // Waits up to ms; true once the lookup is over, with its result (0 and
    // the list, or getaddrinfo's error).
    bool Wait(int ms, int* result, const addrinfo** list) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_done.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_finished; })) return false;
        *result = m_result;
        *list = m_list;
        return true;
    }

private:
    void Run(const std::string& host, int port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        addrinfo* list = nullptr;
        const int result = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_result = result;
        m_list = result == 0 ? list : nullptr;
        m_finished = true;
        m_done.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    int m_result = 0;
    addrinfo* m_list = nullptr;
};

class WinsockLink final : public MqttLink {
public:
    WinsockLink(const MqttConnectSettings& settings, Events events)
        : m_settings(settings), m_events(std::move(events)) {}

    std::string Open() override {
        if (!Lookup::Start(m_settings.broker.host, m_settings.broker.port, &m_lookup))
            return "the broker's host name could not be looked up (no thread for it)";
        return std::string();
    }

    std::string Run(int ms) override {
        if (m_lookup && !m_wire && !m_connecting) return RunLookup(ms);
        if (m_connecting) return RunConnect(ms);
        if (!m_wire) return "the connection was closed";
        const Clock::time_point now = Clock::now();
        if (!m_wire->Tick(now)) return m_wire->Failure();
        std::string failed = Send();
        if (!failed.empty()) return failed;
        fd_set readable, writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_SET(m_socket.get(), &readable);
        if (!m_wire->Outgoing().empty()) FD_SET(m_socket.get(), &writable);
        timeval wait{0, ms * 1000};
        const int ready = ::select(0, &readable, &writable, nullptr, &wait);
        if (ready == SOCKET_ERROR) return SocketText(::WSAGetLastError());
        if (FD_ISSET(m_socket.get(), &readable)) {
            failed = Receive();
            if (!failed.empty()) return failed;
        }
        return Send();
    }

    bool Accepted() const override { return m_wire && m_wire->Accepted(); }

    bool Publish(const std::string& topic, const std::string& payload, bool retain, int* messageId) override {
        if (!m_wire) return false;
        const int id = m_wire->Publish(topic, payload, retain);
        if (id == 0) return false;
        if (messageId) *messageId = id;
        return true;
    }

    bool Subscribe(const std::string& pattern) override { return m_wire && m_wire->Subscribe(pattern); }

    int InFlight() const override { return m_wire ? m_wire->InFlight() : 0; }

    void Close(int ms) override {
        if (!m_wire || m_connecting) return;
        m_wire->Disconnect();
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms);
        while (!m_wire->Outgoing().empty() && Send().empty() && Clock::now() < until) {
            if (m_wire->Outgoing().empty()) break;
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(m_socket.get(), &writable);
            timeval wait{0, 10 * 1000};
            if (::select(0, nullptr, &writable, nullptr, &wait) == SOCKET_ERROR) break;
        }
        ::shutdown(m_socket.get(), SD_SEND);
    }

private:
    std::string RunLookup(int ms) {
        int result = 0;
        const addrinfo* list = nullptr;
        if (!m_lookup->Wait(ms, &result, &list)) return std::string();
        if (result != 0) return SocketText(result);
        m_next = list;
        return ConnectNext();
    }

    // The next of the broker's addresses; empty while one is being
    // connected to, else why none could be.
    std::string ConnectNext() {
        while (m_next) {
            const addrinfo* a = m_next;
            m_next = m_next->ai_next;
            m_socket.reset(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
            if (m_socket.get() == INVALID_SOCKET) {
                m_lastError = ::WSAGetLastError();
                continue;
            }
            if (!NonBlocking(m_socket.get())) {
                m_lastError = ::WSAGetLastError();
                continue;
            }
            if (::connect(m_socket.get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) == 0) return Connected();
            const int error = ::WSAGetLastError();
            if (error == WSAEWOULDBLOCK) {
                m_connecting = true;
                return std::string();
            }
            m_lastError = error;
        }
        m_socket.reset();
        return SocketText(m_lastError);
    }

    std::string RunConnect(int ms) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(m_socket.get(), &writable);
        FD_SET(m_socket.get(), &failed);
        timeval wait{0, ms * 1000};
        const int ready = ::select(0, nullptr, &writable, &failed, &wait);
        if (ready == SOCKET_ERROR) return SocketText(::WSAGetLastError());
        if (ready == 0) return std::string();
        int pending = 0;
        int size = sizeof pending;
        if (::getsockopt(m_socket.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size) != 0)
            pending = ::WSAGetLastError();
        if (FD_ISSET(m_socket.get(), &failed) && pending == 0) pending = WSAECONNREFUSED;
        if (pending != 0) {
            m_lastError = pending;
            m_connecting = false;
            return ConnectNext();
        }
        m_connecting = false;
        return Connected();
    }

    std::string Connected() {
        BOOL on = TRUE;
        ::setsockopt(m_socket.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
        m_lookup.reset();
        m_next = nullptr;
        m_wire = std::make_unique<MqttWire>(m_settings, m_events, Clock::now());
        if (!m_wire->Failure().empty()) return m_wire->Failure();
        return Send();
    }

    // What the socket takes now of what waits.
    std::string Send() {
        while (!m_wire->Outgoing().empty()) {
            const std::string& out = m_wire->Outgoing();
            const int chunk = static_cast<int>(std::min<std::size_t>(out.size(), 1u << 20));
            const int sent = ::send(m_socket.get(), out.data(), chunk, 0);
            if (sent == SOCKET_ERROR) {
                const int error = ::WSAGetLastError();
                if (error == WSAEWOULDBLOCK) return std::string();
                return SocketText(error);
            }
            m_wire->Sent(static_cast<std::size_t>(sent));
        }
        return std::string();
    }

    std::string Receive() {
        char buffer[64 * 1024];
        for (std::size_t read = 0; read < kReadPerTurn;) {
            const int got = ::recv(m_socket.get(), buffer, sizeof buffer, 0);
            if (got == 0) return "the connection was closed";
            if (got == SOCKET_ERROR) {
                const int error = ::WSAGetLastError();
                if (error == WSAEWOULDBLOCK) return std::string();
                return SocketText(error);
            }
            if (!m_wire->Received(buffer, static_cast<std::size_t>(got), Clock::now())) return m_wire->Failure();
            read += static_cast<std::size_t>(got);
        }
        return std::string();
    }

    const MqttConnectSettings& m_settings;
    Events m_events;
    std::shared_ptr<Lookup> m_lookup;  // until connected: the addresses
    const addrinfo* m_next = nullptr;   // the next of them to try
    int m_lastError = WSAECONNREFUSED;
    SocketHandle m_socket;
    bool m_connecting = false;
    std::unique_ptr<MqttWire> m_wire;  // from the TCP connection on
};

}  // namespace

std::string MqttLinkReady(const MqttConnectSettings& settings) {
    if (settings.broker.tls) return MqttTlsMissing();
    std::string error;
    return WinsockSession::Started(&error) ? std::string() : error;
}

void MqttLinkThreadStarted() {}

std::unique_ptr<MqttLink> MakeMqttLink(const MqttConnectSettings& settings, MqttLink::Events events) {
    return std::make_unique<WinsockLink>(settings, std::move(events));
}

}  // namespace usbscan
