// The dashboard's sockets on POSIX systems.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "serve/socket.h"

namespace usbscan {

namespace {

#if defined(MSG_NOSIGNAL)
// With MSG_NOSIGNAL, a send to a peer that has closed fails with EPIPE instead of raising SIGPIPE,
// which by default ends the whole process. MSG_DONTWAIT keeps the call itself from blocking, so
// waiting is left to SendPieces and its deadline.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif

// At most this many pieces in one sendmsg (IOV_MAX is at least 16).
constexpr std::size_t kPartsAtOnce = 16;

// A socket's descriptor, closed with its owner.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }
    // Takes ownership of `fd` and closes the one held before.
    void reset(int fd) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }
    // Hands the descriptor to the caller, who must close it or give it to another owner; the -1
    // left behind makes the destructor do nothing.
    int release() {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// Adds O_NONBLOCK to the flags already set, and FD_CLOEXEC so that a program started with exec
// does not inherit the socket. On failure errno still holds the reason, which Listen reports.
bool NonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// One poll of one socket for at most `ms`: > 0 ready, 0 not yet, < 0 failed.
int PollOnce(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, ms);
    // An interrupted poll counts as "not yet", so WaitInSteps looks at the stop flag and the
    // deadline again before it polls once more.
    if (ready < 0) return errno == EINTR ? 0 : -1;
    return ready;
}

std::string AddressText(const sockaddr_storage& address) {
    // Zeroed, so that an address of another family gives an empty string.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    }
    return text;
}

// Owns the accepted descriptor but only refers to the stop flag, which must outlive the
// connection.
class PosixConnection : public Connection {
public:
    PosixConnection(int fd, const std::atomic<bool>& stopping) : m_fd(fd), m_stopping(stopping) {}
    ~PosixConnection() override {
        // Both directions end now: a client still sending gets no more
        // answers, and one that waits sees the end at once.
        ::shutdown(m_fd.get(), SHUT_RDWR);
    }

    Io Read(char* into, std::size_t size, std::size_t* got, SocketClock::time_point deadline) override {
        *got = 0;
        // Tries recv before waiting, so bytes that are already here are returned even when the
        // deadline has passed or the server is stopping.
        for (;;) {
            const ssize_t n = ::recv(m_fd.get(), into, size, MSG_DONTWAIT);
            if (n > 0) {
                *got = static_cast<std::size_t>(n);
                return Io::Done;
            }
            // `size` must be above 0: a recv of no bytes can also return 0 and would pass for the
            // peer's end.
            if (n == 0) return Io::Closed;
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return Io::Failed;
            if (!WaitReadable(deadline)) return m_stopping.load() ? Io::Failed : Io::Timeout;
        }
    }

    Io Write(const std::string_view* pieces, std::size_t count, SocketClock::time_point deadline) override {
        const int fd = m_fd.get();
        // Gathers up to 16 pieces into one sendmsg and returns how many bytes went. Of 20 pieces
        // the last 4 wait for a later call. If pieces of 100 and 50 bytes go out as 120,
        // SendPieces drops the first and comes back with the 30 left of the second.
        auto send = [fd](std::string_view first, const std::string_view* rest, std::size_t more) -> long {
            iovec parts[kPartsAtOnce];
            std::size_t n = 0;
            // iov_base is not const because reads use the same struct; sendmsg does not change the
            // bytes.
            parts[n++] = iovec{const_cast<char*>(first.data()), first.size()};
            for (std::size_t i = 0; i < more && n < kPartsAtOnce; ++i)
                parts[n++] = iovec{const_cast<char*>(rest[i].data()), rest[i].size()};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = n;
            for (;;) {
                const ssize_t sent = ::sendmsg(fd, &message, kSendFlags);
                if (sent >= 0) return static_cast<long>(sent);
                if (errno == EINTR) continue;
                // SendPieces never passes an empty first piece, so 0 here means a full send
                // buffer, and it then waits for POLLOUT.
                return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
            }
        };
        return SendPieces(m_stopping, pieces, count, deadline, send, [fd](int ms) { return PollOnce(fd, POLLOUT, ms); });
    }

    void WriteNow(const char* data, std::size_t size) override {
        (void)::send(m_fd.get(), data, size, kSendFlags);
    }

    bool WaitReadable(SocketClock::time_point deadline) override {
        return WaitInSteps(m_stopping, deadline, [this](int ms) { return PollOnce(m_fd.get(), POLLIN, ms); });
    }

    bool PeerGone() override {
#if defined(POLLRDHUP)
        // Unlike POLLERR, POLLHUP and POLLNVAL, this one is reported only when asked for. It shows
        // the peer's end even while unread bytes still lie before it.
        constexpr short kClosed = POLLRDHUP;
#else
        constexpr short kClosed = 0;
#endif
        pollfd p{m_fd.get(), static_cast<short>(POLLIN | kClosed), 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL | kClosed)) return true;
        char c;
        // Peeking leaves the byte for the next Read. 0 means the stream has ended with nothing
        // left unread; a waiting byte gives 1, so the peer counts as present.
        return ::recv(m_fd.get(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    std::string LocalAddress() const override {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(m_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::string();
        return AddressText(address);
    }

private:
    Descriptor m_fd;
    const std::atomic<bool>& m_stopping;
};

}  // namespace

struct Listener::Handle {
    Descriptor fd;
};

Listener::Listener(const std::atomic<bool>& stopping) : m_stopping(stopping), m_handle(std::make_unique<Handle>()) {}

// Defined here because unique_ptr needs the complete Handle to delete it.
Listener::~Listener() = default;

// Tries the addresses found for `host` in order and keeps the first that binds and listens. When
// none does, *error tells of the last failure.
bool Listener::Listen(const std::string& host, int port, std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found) {
        *error = "no such address on this machine";
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    int code = 0;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        Descriptor fd(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
        if (fd.get() < 0 || !NonBlocking(fd.get())) {
            // Saved before `continue` destroys the descriptor, since its close may change errno.
            code = errno;
            continue;
        }
        // Reuse an address left in TIME_WAIT, but never share a port with
        // a second server.
        int yes = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (a->ai_family == AF_INET6) {
            // "::" takes IPv4 connections too.
            int no = 0;
            ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        }
        // A page's burst of requests, or a hundred pages reconnecting after
        // a restart, must not wait for the kernel's retries.
        if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
            code = errno;
            continue;
        }
        // With port 0 the kernel picks the port, so the real one is read back from the socket, in
        // network byte order.
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            code = errno;
            continue;
        }
        m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                                   : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
        // Only a socket that already listens gets here; the release keeps the local Descriptor
        // from closing it at the end of the loop body.
        m_handle->fd.reset(fd.release());
        return true;
    }
    *error = code ? std::strerror(code) : "no such address on this machine";
    return false;
}

std::unique_ptr<Connection> Listener::Accept(SocketClock::time_point deadline) {
    const int listening = m_handle->fd.get();
    // Before a successful Listen there is nothing to wait on, so this returns at once, whatever
    // the deadline.
    if (listening < 0) return nullptr;
    const bool ready = WaitInSteps(m_stopping, deadline, [listening](int ms) { return PollOnce(listening, POLLIN, ms); });
    if (!ready) return nullptr;
    // The client may have gone since the poll; as the listener is non-blocking, accept then fails
    // instead of hanging.
    const int fd = ::accept(listening, nullptr, nullptr);
    if (fd < 0) {
        // Out of descriptors or memory, the listener stays readable: a
        // pause, so that the acceptor does not spin until some come back.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return nullptr;
    }
    // The connection owns the descriptor before NonBlocking can fail, so the early return closes
    // it. The call is needed because not every system passes the listener's O_NONBLOCK on to
    // accepted sockets.
    auto connection = std::make_unique<PosixConnection>(fd, m_stopping);
    if (!NonBlocking(fd)) return nullptr;
    return connection;
}

}  // namespace usbscan
