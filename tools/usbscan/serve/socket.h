// The dashboard's sockets: a listening socket and the connections it takes,
// each owned by the object that holds it, for POSIX sockets
// (socket_posix.cpp) and Winsock (socket_windows.cpp). Every socket is
// non-blocking and every wait has a deadline: no call here waits longer
// than it is told, and every wait also ends, in short steps, once the
// server's stop flag is raised.
#ifndef VORN_USBSCAN_SOCKET_H
#define VORN_USBSCAN_SOCKET_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace usbscan {

using SocketClock = std::chrono::steady_clock;

// One accepted connection, through which the server reads requests and
// writes answers; tests drive the server's reading through fakes of it.
class Connection {
public:
    virtual ~Connection() = default;

    enum class Io { Done, Closed, Timeout, Failed };
    // What has come, up to `size` bytes, into *got; waits until `deadline`
    // for something to come. Closed: the peer ended its side.
    virtual Io Read(char* into, std::size_t size, std::size_t* got, SocketClock::time_point deadline) = 0;
    // All the pieces, one after the other, or Timeout when the peer reads
    // nothing until `deadline`: one answer's head and body, or a chunk of
    // an event stream around the feed's own copy of a line, go out in
    // the same segments without being copied together first.
    virtual Io Write(const std::string_view* pieces, std::size_t count, SocketClock::time_point deadline) = 0;
    Io Write(const char* data, std::size_t size, SocketClock::time_point deadline) {
        const std::string_view piece(data, size);
        return Write(&piece, 1, deadline);
    }
    // Sends what fits at once, without waiting (a refusal on the way out).
    virtual void WriteNow(const char* data, std::size_t size) = 0;
    // Whether something can be read (or the peer closed) before `deadline`.
    virtual bool WaitReadable(SocketClock::time_point deadline) = 0;
    // Whether the peer has closed its side or the connection broke, seen
    // without waiting: an event stream asks between events.
    virtual bool PeerGone() = 0;
    // The address the connection came in on ("127.0.0.1", "::1").
    virtual std::string LocalAddress() const = 0;
};

// A socket that listens on one address.
class Listener {
public:
    // `stopping` ends every wait of the listener and of its connections.
    explicit Listener(const std::atomic<bool>& stopping);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and listens; false with *error ("Address already in use").
    // Port 0 takes any free port.
    bool Listen(const std::string& host, int port, std::string* error);
    int Port() const { return m_port; }
    // The next connection, or none when none came before `deadline`.
    std::unique_ptr<Connection> Accept(SocketClock::time_point deadline);

private:
    struct Handle;
    const std::atomic<bool>& m_stopping;
    std::unique_ptr<Handle> m_handle;
    int m_port = 0;
};

// How often a wait looks whether the server is stopping.
constexpr std::chrono::milliseconds kSocketStopCheck{200};

// Waits until `ready(ms)`, a poll of at most ms milliseconds, says yes
// (> 0) or fails (< 0), or `deadline` passes or `stopping` is raised: in
// steps, so that a stopping server is never kept waiting. Both backends'
// waits are this with their own poll.
template <typename Poll>
bool WaitInSteps(const std::atomic<bool>& stopping, SocketClock::time_point deadline, Poll ready) {
    for (;;) {
        if (stopping.load()) return false;
        const SocketClock::time_point now = SocketClock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const int result = ready(static_cast<int>((left < kSocketStopCheck ? left : kSocketStopCheck).count()) + 1);
        if (result > 0) return true;  // errors and hang-ups too: the next call tells
        if (result < 0) return false;
    }
}

// Sends the pieces through `send(pieces, count)`, which sends what it can
// of them at once (> 0 bytes), nothing yet (0) or fails (< 0), waiting with
// `writable(ms)` (as WaitInSteps's poll) while nothing goes: both backends'
// writes are this with their own calls.
template <typename Send, typename Poll>
Connection::Io SendPieces(const std::atomic<bool>& stopping, const std::string_view* pieces, std::size_t count,
                          SocketClock::time_point deadline, Send send, Poll writable) {
    std::string_view first;  // what is left of pieces[0]
    if (count > 0) first = pieces[0];
    while (count > 0) {
        if (first.empty()) {
            ++pieces;
            if (--count > 0) first = pieces[0];
            continue;
        }
        const long sent = send(first, pieces + 1, count - 1);
        if (sent < 0) return Connection::Io::Failed;
        if (sent == 0) {
            if (!WaitInSteps(stopping, deadline, writable))
                return stopping.load() ? Connection::Io::Failed : Connection::Io::Timeout;
            continue;
        }
        // Past what went of the first piece and of those after it.
        std::size_t done = static_cast<std::size_t>(sent);
        while (done > 0) {
            const std::size_t take = done < first.size() ? done : first.size();
            first.remove_prefix(take);
            done -= take;
            if (first.empty() && done > 0) {
                ++pieces;
                --count;
                first = pieces[0];
            }
        }
    }
    return Connection::Io::Done;
}

}  // namespace usbscan

#endif  // VORN_USBSCAN_SOCKET_H
