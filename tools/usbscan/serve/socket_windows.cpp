// The dashboard's sockets on Windows: Winsock 2, started once for the
// process by the first listener and cleaned up at its exit.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <thread>
#include <mutex>

#include "common/winsock.h"
#include "serve/socket.h"

namespace usbscan {

namespace {

// At most this many pieces in one WSASend.
constexpr std::size_t kPartsAtOnce = 16;

// Tells a call that has to wait from one that failed. It reads the thread's last Winsock error, so
// it must follow the failed call directly: another socket call in between could replace the code.
bool WouldBlock() {
    const int code = ::WSAGetLastError();
    return code == WSAEWOULDBLOCK || code == WSAEINTR || code == WSAEINPROGRESS;
}

// One poll of one socket for at most `ms`: > 0 ready, 0 not yet, < 0 failed.
int PollOnce(SOCKET s, short events, int ms) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = events;
    // A result above zero also covers an error or a hangup, since revents is not looked at; the
    // call made on the socket next finds out which.
    return ::WSAPoll(&p, 1, ms);
}

// Gives the system's text without its closing period and line end or, where the system has no
// text, the number, as in "error 10048".
std::string ErrorText(int code) {
    char text[256] = {};
    // No arguments are passed, so a message that holds an insert such as %1 must keep it as it is;
    // FORMAT_MESSAGE_IGNORE_INSERTS sees to that.
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text,
                                     sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    if (message.empty()) message = "error " + std::to_string(code);
    return message;
}

// One accepted connection on a non-blocking socket. The stop flag is held by reference and must
// outlive the connection.
class WinsockConnection : public Connection {
public:
    WinsockConnection(SOCKET s, const std::atomic<bool>& stopping) : m_socket(s), m_stopping(stopping) {}
    // The body runs before the members are destroyed, so m_socket still holds the socket when both
    // directions are shut down.
    ~WinsockConnection() override { ::shutdown(m_socket.get(), SD_BOTH); }

    // Tries recv first and waits only when nothing is there yet, so data that has already arrived
    // is returned even after the deadline.
    Io Read(char* into, std::size_t size, std::size_t* got, SocketClock::time_point deadline) override {
        *got = 0;
        // recv takes an int, so a large size is capped before the cast; *got tells the caller how
        // much really came.
        const int ask = static_cast<int>(size > 65536 ? 65536 : size);
        for (;;) {
            const int n = ::recv(m_socket.get(), into, ask, 0);
            if (n > 0) {
                *got = static_cast<std::size_t>(n);
                return Io::Done;
            }
            if (n == 0) return Io::Closed;
            // A reset is reported as Closed, like the orderly end above: for the reader the peer
            // is gone either way.
            if (!WouldBlock()) return ::WSAGetLastError() == WSAECONNRESET ? Io::Closed : Io::Failed;
            // A wait that returns false does not say why; the stop flag tells a shutdown (Failed)
            // from the rest (Timeout). After a successful wait recv runs again and may still find
            // nothing.
            if (!WaitReadable(deadline)) return m_stopping.load() ? Io::Failed : Io::Timeout;
        }
    }

    Io Write(const std::string_view* pieces, std::size_t count, SocketClock::time_point deadline) override {
        const SOCKET s = m_socket.get();
        auto send = [s](std::string_view first, const std::string_view* rest, std::size_t more) -> long {
            WSABUF parts[kPartsAtOnce];
            DWORD n = 0;
            auto add = [&parts, &n](std::string_view piece) {
                const std::size_t most = 1u << 20;
                parts[n].buf = const_cast<char*>(piece.data());
                parts[n].len = static_cast<ULONG>(piece.size() < most ? piece.size() : most);
                ++n;
            };
            add(first);
            for (std::size_t i = 0; i < more && n < kPartsAtOnce; ++i) add(rest[i]);
            DWORD sent = 0;
            // The result for SendPieces: the bytes taken, which can be fewer than offered on a
            // non-blocking socket, 0 when there is no room yet, -1 for a real failure.
            if (::WSASend(s, parts, n, &sent, 0, nullptr, nullptr) == 0) return static_cast<long>(sent);
            return WouldBlock() ? 0 : -1;
        };
        return SendPieces(m_stopping, pieces, count, deadline, send,
                          [s](int ms) { return PollOnce(s, POLLWRNORM, ms); });
    }

    // One try, with no wait and no retry: with a full send buffer some or all of the bytes may not
    // go out, and the caller is not told.
    void WriteNow(const char* data, std::size_t size) override {
        (void)::send(m_socket.get(), data, static_cast<int>(size), 0);
    }

    bool WaitReadable(SocketClock::time_point deadline) override {
        return WaitInSteps(m_stopping, deadline, [this](int ms) { return PollOnce(m_socket.get(), POLLRDNORM, ms); });
    }

    // Looks without waiting. With no event, or when the poll itself fails, the peer counts as
    // still there.
    bool PeerGone() override {
        WSAPOLLFD p{};
        p.fd = m_socket.get();
        p.events = POLLRDNORM;
        if (::WSAPoll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return true;
        char c;
        // MSG_PEEK leaves the byte queued for the next Read. A result of 0 is the peer's orderly
        // end; a waiting byte means it is not treated as gone.
        const int n = ::recv(m_socket.get(), &c, 1, MSG_PEEK);
        return n == 0 || (n < 0 && !WouldBlock());
    }

    // The numeric address of this end of the connection, or an empty string when either Winsock
    // call fails.
    std::string LocalAddress() const override {
        sockaddr_storage address{};
        int length = sizeof address;
        if (::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::string();
        char text[INET6_ADDRSTRLEN] = {};
        DWORD size = sizeof text;
        // The address alone: the port is set to 0 first.
        if (address.ss_family == AF_INET) reinterpret_cast<sockaddr_in*>(&address)->sin_port = 0;
        if (address.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = 0;
        if (::WSAAddressToStringA(reinterpret_cast<sockaddr*>(&address), length, nullptr, text, &size) != 0)
            return std::string();
        std::string shown = text;
        // "[::1]" and "%scope" forms come without the brackets and scope.
        if (!shown.empty() && shown.front() == '[') shown = shown.substr(1, shown.find(']') - 1);
        return shown;
    }

private:
    SocketHandle m_socket;
    const std::atomic<bool>& m_stopping;
};

}  // namespace

struct Listener::Handle {
    SocketHandle socket;
};

Listener::Listener(const std::atomic<bool>& stopping) : m_stopping(stopping), m_handle(std::make_unique<Handle>()) {}

// Defined here, where Handle is a complete type, as destroying m_handle requires.
Listener::~Listener() = default;

// Tries the host's addresses in getaddrinfo's order and keeps the first that can be bound and
// listened on, so a host with an IPv6 and an IPv4 address still gets one socket. On failure *error
// describes the last address that failed; error must not be null.
bool Listener::Listen(const std::string& host, int port, std::string* error) {
    // getaddrinfo and socket fail until Winsock is started, so this comes first.
    if (!WinsockSession::Started(error)) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        *error = "no such address on this machine";
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    int code = 0;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        SocketHandle s(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
        if (s.get() == INVALID_SOCKET || !NonBlocking(s.get())) {
            code = ::WSAGetLastError();
            continue;
        }
        // Windows lets SO_REUSEADDR take a port another server listens on;
        // this one is the port's alone.
        BOOL yes = TRUE;
        ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
        // Windows makes IPv6 sockets IPv6-only by default. With that turned off before bind, a
        // socket on "::" takes IPv4 clients too.
        if (a->ai_family == AF_INET6) {
            DWORD no = 0;
            ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&no), sizeof no);
        }
        if (::bind(s.get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 || ::listen(s.get(), 128) != 0) {
            code = ::WSAGetLastError();
            continue;
        }
        // Port 0 lets the system choose, so the port is read back from the bound socket and not
        // copied from the argument.
        sockaddr_storage bound{};
        int length = sizeof bound;
        if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            code = ::WSAGetLastError();
            continue;
        }
        m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                                   : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        // release gives up ownership, so s does not close the socket at the end of this pass.
        m_handle->socket.reset(s.release());
        return true;
    }
    *error = code ? ErrorText(code) : "no such address on this machine";
    return false;
}

// Null means no connection this time, be it a stop, the deadline or an error; the caller is not
// told which.
std::unique_ptr<Connection> Listener::Accept(SocketClock::time_point deadline) {
    const SOCKET listening = m_handle->socket.get();
    if (listening == INVALID_SOCKET) return nullptr;
    const bool ready =
        WaitInSteps(m_stopping, deadline, [listening](int ms) { return PollOnce(listening, POLLRDNORM, ms); });
    if (!ready) return nullptr;
    // The listener is non-blocking, so if the client has gone since the poll, accept returns with
    // an error instead of hanging.
    const SOCKET s = ::accept(listening, nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        // Out of sockets or buffers, the listener stays readable: a pause,
        // so that the acceptor does not spin until some come back.
        if (::WSAGetLastError() == WSAEMFILE || ::WSAGetLastError() == WSAENOBUFS)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return nullptr;
    }
    // Takes ownership before the next check, so the early return closes the socket as well.
    auto connection = std::make_unique<WinsockConnection>(s, m_stopping);
    if (!NonBlocking(s)) return nullptr;
    return connection;
}

}  // namespace usbscan
