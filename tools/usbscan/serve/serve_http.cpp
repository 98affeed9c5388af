// The dashboard's HTTP server: cpp-httplib parses requests and writes
// responses; every connection is driven here, on a stream of our own, so
// that each is held to the limits (request head size and time, idle time,
// a client that stops reading) and the number of connections is capped.
//
// cpp-httplib serves a connection on one thread of its task queue for the
// connection's whole life, and an event stream lives as long as its page.
// Its own pool (a few threads) would be filled by a few pages; the queue
// here has a thread for every connection allowed, started as needed, so
// event streams never keep /api/tree waiting.
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cerrno>
#include <cstring>
#include <thread>

#include "serve/serve.h"

namespace usbscan {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a waiting connection looks whether the server is stopping.
constexpr milliseconds kStopCheck{200};

// Set by the error handler, on the connection's own thread, when a reply
// refuses its request: what follows on the connection is not read.
thread_local bool t_refused = false;

const char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A thread for each connection, up to a limit; idle threads wait for the
// next one. A burst of pages (200 event streams) leaves as many threads
// behind, each with its stack: past a few, a thread idle for a while ends.
class ConnectionThreads : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(std::size_t maxThreads) : m_max(maxThreads) {}

    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(fn));
        if (m_jobs.size() > m_idle && m_threads.size() < m_max) {
            std::thread thread([this] { Work(); });
            const std::thread::id id = thread.get_id();
            m_threads.emplace(id, std::move(thread));
        } else {
            m_wake.notify_one();
        }
    }

    void shutdown() override {
        std::map<std::thread::id, std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_shutdown = true;
            // None ends on its own from here: every one is joined.
            threads.swap(m_threads);
        }
        m_wake.notify_all();
        for (auto& entry : threads) entry.second.join();
    }

private:
    static constexpr std::size_t kKept = 8;
    static constexpr std::chrono::seconds kIdleEnd{5};

    void Work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                ++m_idle;
                const bool woken =
                    m_wake.wait_for(lock, kIdleEnd, [this] { return m_shutdown || !m_jobs.empty(); });
                --m_idle;
                if (!woken) {
                    if (m_threads.size() <= kKept) continue;
                    // Ends: nothing joins it, and nothing of this queue is
                    // touched once the lock is let go.
                    auto self = m_threads.find(std::this_thread::get_id());
                    self->second.detach();
                    m_threads.erase(self);
                    return;
                }
                if (m_jobs.empty()) return;  // shut down, nothing left
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }

    const std::size_t m_max;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::map<std::thread::id, std::thread> m_threads;
    std::size_t m_idle = 0;
    bool m_shutdown = false;
};

// One connection's socket, read through a buffer and written without ever
// blocking longer than the limits allow.
class BoundedStream : public httplib::Stream {
public:
    BoundedStream(int fd, const ServeLimits& limits, const std::atomic<bool>& stopping)
        : m_fd(fd), m_limits(limits), m_stopping(stopping) {}

    // A request begins: its head must come whole, soon.
    void BeginRequest() {
        m_inHead = true;
        m_headBytes = m_end - m_begin;  // what came already belongs to it
        m_headDeadline = Clock::now() + m_limits.headTimeout;
        m_lineLength = 0;
        m_lineMayBeRange = m_lineIsRange = false;
        if (!LookAtHead()) m_broken = true;
    }
    void EndHead() { m_inHead = false; }
    // The head was too large or too slow: the connection cannot go on.
    bool Broken() const { return m_broken; }

    // Waits for the next request on the connection.
    bool WaitForRequest() { return m_begin < m_end || Wait(POLLIN, Clock::now() + m_limits.idleTimeout); }

    bool is_readable() const override {
        return m_begin < m_end || Wait(POLLIN, Clock::now() + m_limits.headTimeout);
    }
    // False also once the client has closed its end: an event stream that
    // asks this between events ends with its page, not at its next write.
    bool is_writable() const override {
        return !PeerClosed() && Wait(POLLOUT, Clock::now() + m_limits.writeTimeout);
    }

    ssize_t read(char* ptr, size_t size) override {
        if (m_begin == m_end && !Fill()) return -1;
        const std::size_t n = std::min(size, m_end - m_begin);
        std::memcpy(ptr, m_buffer + m_begin, n);
        m_begin += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            if (!Wait(POLLOUT, Clock::now() + m_limits.writeTimeout)) return -1;
            const ssize_t n = ::send(m_fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return -1;
            }
            done += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
    socket_t socket() const override { return m_fd; }

private:
    bool Fill() {
        if (m_inHead && m_headBytes >= m_limits.maxRequestHead) {
            m_broken = true;
            return false;
        }
        const Clock::time_point deadline = m_inHead ? m_headDeadline : Clock::now() + m_limits.headTimeout;
        for (;;) {
            if (!Wait(POLLIN, deadline)) {
                if (m_inHead) m_broken = true;
                return false;
            }
            const ssize_t n = ::recv(m_fd, m_buffer, sizeof m_buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) return false;
            m_begin = 0;
            m_end = static_cast<std::size_t>(n);
            if (m_inHead) {
                m_headBytes += m_end;
                if (!LookAtHead()) {
                    m_broken = true;
                    return false;
                }
            }
            return true;
        }
    }

    // Ranges are never answered, but the library reads a Range header
    // with a regular expression whose matcher recurses through it: 8 KiB
    // of "0-," took 4 MB of a connection thread's stack, kept for the
    // thread's life. A connection that sends a longer one than any real
    // client does ends before the header is read.
    bool LookAtHead() {
        static const char kName[] = "range:";
        constexpr std::size_t kNameLength = sizeof kName - 1;
        constexpr std::size_t kLongestRange = 256;
        for (std::size_t i = m_begin; i < m_end; ++i) {
            const char c = m_buffer[i];
            if (c == '\n') {
                m_lineLength = 0;
                m_lineMayBeRange = true;
                m_lineIsRange = false;
                continue;
            }
            ++m_lineLength;
            if (m_lineMayBeRange && m_lineLength <= kNameLength) {
                const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
                m_lineMayBeRange = lower == kName[m_lineLength - 1];
                m_lineIsRange = m_lineMayBeRange && m_lineLength == kNameLength;
            }
            if (m_lineIsRange && m_lineLength > kLongestRange) return false;
        }
        return true;
    }

    bool PeerClosed() const {
#if defined(POLLRDHUP)
        constexpr short kClosed = POLLRDHUP;
#else
        constexpr short kClosed = 0;
#endif
        pollfd p{m_fd, static_cast<short>(POLLIN | kClosed), 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLERR | POLLHUP | kClosed)) return true;
        char c;
        return ::recv(m_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
    }

    // Waits for the socket in short steps, so that a stopping server is
    // never kept waiting by a connection.
    bool Wait(short events, Clock::time_point deadline) const {
        for (;;) {
            if (m_stopping.load()) return false;
            const Clock::time_point now = Clock::now();
            if (now >= deadline) return false;
            const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
            pollfd p{m_fd, events, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kStopCheck).count()) + 1);
            if (ready > 0) return true;  // errors and hang-ups too: the next call tells
            if (ready < 0 && errno != EINTR) return false;
        }
    }

    void Address(bool peer, std::string& ip, int& port) const {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        sockaddr* a = reinterpret_cast<sockaddr*>(&address);
        if ((peer ? ::getpeername(m_fd, a, &length) : ::getsockname(m_fd, a, &length)) != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (address.ss_family == AF_INET) {
            const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&address);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (address.ss_family == AF_INET6) {
            const sockaddr_in6* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    const int m_fd;
    const ServeLimits& m_limits;
    const std::atomic<bool>& m_stopping;
    char m_buffer[4096];
    std::size_t m_begin = 0, m_end = 0;
    bool m_inHead = false;
    bool m_broken = false;
    std::size_t m_headBytes = 0;
    Clock::time_point m_headDeadline;
    // The head's current line, as LookAtHead() follows it (the request
    // line is never a header, so the first line starts as none).
    std::size_t m_lineLength = 0;
    bool m_lineMayBeRange = false;
    bool m_lineIsRange = false;
};

// Counts a connection while it is open; refuses one past the limit.
class ConnectionSlot {
public:
    ConnectionSlot(std::atomic<std::size_t>& open, std::size_t limit) : m_open(open) {
        m_taken = m_open.fetch_add(1) < limit;
    }
    ~ConnectionSlot() { m_open.fetch_sub(1); }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    bool Taken() const { return m_taken; }

private:
    std::atomic<std::size_t>& m_open;
    bool m_taken;
};

class BoundedServer : public httplib::Server {
public:
    BoundedServer(const ServeLimits& limits, const std::atomic<bool>& stopping)
        : m_limits(limits), m_stopping(stopping) {
        // A thread for every connection allowed, and a few to turn away
        // the ones past the limit.
        new_task_queue = [this] { return new ConnectionThreads(m_limits.maxConnections + 8); };
    }

    // The library listens with a backlog of 5: a page's burst of requests,
    // or a hundred pages reconnecting after a restart, would wait for the
    // kernel's retries. Listening again on the socket only widens it.
    void WidenBacklog() { ::listen(svr_sock_, 128); }

private:
    bool process_and_close_socket(socket_t sock) override {
        {
            ConnectionSlot slot(m_open, m_limits.maxConnections);
            if (slot.Taken()) {
                Serve(sock);
            } else {
                static const char kBusy[] =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "X-Content-Type-Options: nosniff\r\nRetry-After: 5\r\nConnection: close\r\n"
                    "Content-Length: 26\r\n\r\ntoo many open connections\n";
                (void)::send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }

    void Serve(socket_t sock) {
        BoundedStream stream(sock, m_limits, m_stopping);
        for (std::size_t count = 0; count < m_limits.requestsPerConnection; ++count) {
            if (count > 0 && !stream.WaitForRequest()) return;
            if (m_stopping.load()) return;
            stream.BeginRequest();
            if (stream.Broken()) return;
            bool closed = false;
            const bool last = count + 1 == m_limits.requestsPerConnection;
            t_refused = false;
            const bool ok = process_request(stream, last, closed, [&stream](httplib::Request& request) {
                stream.EndHead();
                // The replies carry no compression: a stream of events must
                // not wait in a compressor, and the documents are small.
                request.headers.erase("Accept-Encoding");
                // Parts of a document are never answered: every reply is
                // the whole of it, whatever Range asks for.
                request.ranges.clear();
                request.headers.erase("Range");
            });
            // After a refusal (a malformed or refused request, a body it
            // never reads, a head that lied about its framing) nothing
            // later on the connection can be told apart from the rest of
            // that request.
            if (!ok || closed || t_refused || stream.Broken()) return;
        }
    }

    const ServeLimits& m_limits;
    const std::atomic<bool>& m_stopping;
    std::atomic<std::size_t> m_open{0};
};

// A line of the feed as one event: a data field per line of it.
void AppendEvent(std::string& out, const std::string& line) {
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = line.find('\n', begin);
        out += "data: ";
        out.append(line, begin, end == std::string::npos ? std::string::npos : end - begin);
        out += '\n';
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    out += '\n';
}

const char* StatusText(int status) {
    switch (status) {
        case 400: return "bad request";
        case 404: return "not found";
        case 405: return "method not allowed";
        case 413: return "request too large";
        case 414: return "URI too long";
        case 416: return "range not satisfiable";
        case 417: return "expectation failed";
        case 421: return "misdirected request";
        case 503: return "unavailable";
        default: return status >= 500 ? "server error" : "request refused";
    }
}

bool IsToken(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')) return false;
    }
    return true;
}

}  // namespace

class WebServer::Impl {
public:
    explicit Impl(ServeLimits limits) : m_limits(limits), m_http(m_limits, m_stopping) {
        m_http.set_socket_options([](socket_t sock) {
            // Reuse an address left in TIME_WAIT, but never share a port
            // with a second server.
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        m_http.set_default_headers({{"Content-Security-Policy", kContentSecurityPolicy},
                                    {"X-Content-Type-Options", "nosniff"},
                                    {"X-Frame-Options", "DENY"},
                                    {"Referrer-Policy", "no-referrer"},
                                    // No answer is ever a part of a document.
                                    {"Accept-Ranges", "none"}});
        m_http.set_payload_max_length(64 * 1024);
        // What the replies' Keep-Alive header tells; Serve() keeps to it.
        m_http.set_keep_alive_max_count(m_limits.requestsPerConnection);
        m_http.set_keep_alive_timeout(
            std::max<time_t>(1, static_cast<time_t>(m_limits.idleTimeout.count() / 1000)));
        m_http.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
            Route(request, response);
            return httplib::Server::HandlerResponse::Handled;
        });
        m_http.set_error_handler([](const httplib::Request& request, httplib::Response& response) {
            t_refused = true;
            response.set_header("Connection", "close");
            // A method the parser does not know is still a method, which
            // this server does not allow.
            if (response.status == 400 && IsToken(request.method) && request.method != "GET" &&
                request.method != "HEAD" && !request.version.empty()) {
                Refuse(response);
            }
            if (response.body.empty()) {
                response.set_content(std::to_string(response.status) + " " + StatusText(response.status) + "\n",
                                     "text/plain; charset=utf-8");
            }
        });
    }

    static void Refuse(httplib::Response& response) {
        response.status = 405;
        response.set_header("Allow", "GET, HEAD");
        response.set_content("405 only GET and HEAD are answered here\n", "text/plain; charset=utf-8");
    }

    void Route(const httplib::Request& request, httplib::Response& response) const {
        // A GET or HEAD with a body: what it sends next is that body, not
        // another request. The body is not read, so the connection ends.
        if ((request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0") ||
            request.has_header("Transfer-Encoding")) {
            response.status = 400;
            response.set_content("400 a request here has no body\n", "text/plain; charset=utf-8");
            return;
        }
        // Another site's page, its name rebound to this address, reads what
        // it asks for under its own name: only requests that name this
        // server are answered.
        if (!HostNamesServer(request.get_header_value("Host"), m_address, request.local_addr)) {
            response.status = 421;
            response.set_content("421 this server does not answer for that host name (see usbscan --serve-name)\n",
                                 "text/plain; charset=utf-8");
            return;
        }
        if (request.method != "GET" && request.method != "HEAD") return Refuse(response);
        const auto route = m_routes.find(request.path);
        if (route == m_routes.end()) {
            response.status = 404;
            response.set_content("404 not found\n", "text/plain; charset=utf-8");
            return;
        }
        route->second(request, response);
    }

    void ServeEvents(EventFeed& feed, const httplib::Request& request, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        if (request.method == "HEAD") {
            response.set_content(std::string(), "text/event-stream");
            return;
        }
        auto cursor = std::make_shared<EventFeed::Cursor>();
        auto first = std::make_shared<bool>(true);
        response.set_chunked_content_provider(
            "text/event-stream", [this, &feed, cursor, first](std::size_t, httplib::DataSink& sink) {
                std::string out;
                if (*first) {
                    // A page that loses the server tries again soon.
                    out = "retry: 2000\n\n";
                    *first = false;
                }
                std::vector<std::string> lines;
                const Clock::time_point quietFrom = Clock::now();
                for (;;) {
                    if (m_stopping.load() || !sink.is_writable()) return false;
                    const EventFeed::Read read = feed.Next(*cursor, &lines, kStopCheck);
                    if (read == EventFeed::Read::Closed) {
                        if (!out.empty()) sink.write(out.data(), out.size());
                        sink.done();
                        return true;
                    }
                    if (read == EventFeed::Read::Lines) {
                        for (const std::string& line : lines) AppendEvent(out, line);
                        break;
                    }
                    // Proxies close a connection that says nothing for long.
                    if (Clock::now() - quietFrom >= m_limits.keepAliveComment) {
                        out += ": keep-alive\n\n";
                        break;
                    }
                }
                return sink.write(out.data(), out.size());
            });
    }

    ServeLimits m_limits;
    ServeAddress m_address;
    std::atomic<bool> m_stopping{false};
    BoundedServer m_http;
    std::map<std::string, Handler> m_routes;
    std::thread m_listener;
    int m_port = 0;
};

WebServer::WebServer(ServeLimits limits) : m_impl(std::make_unique<Impl>(limits)) {}

WebServer::~WebServer() { Stop(); }

void WebServer::Get(const std::string& path, Handler handler) { m_impl->m_routes[path] = std::move(handler); }

void WebServer::Asset(const WebAsset& asset) {
    Get(asset.path, [asset](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-cache");
        response.set_content(reinterpret_cast<const char*>(asset.data), asset.size, asset.contentType);
    });
}

void WebServer::Json(const std::string& path, std::function<std::shared_ptr<const std::string>()> document) {
    Get(path, [document](const httplib::Request&, httplib::Response& response) {
        std::shared_ptr<const std::string> text = document();
        response.set_header("Cache-Control", "no-store");
        response.set_content_provider(text->size(), "application/json",
                                      [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          if (offset > text->size()) return false;
                                          length = std::min(length, text->size() - offset);
                                          return sink.write(text->data() + offset, length);
                                      });
    });
}

void WebServer::Events(const std::string& path, EventFeed& feed) {
    Impl* impl = m_impl.get();
    Get(path, [impl, &feed](const httplib::Request& request, httplib::Response& response) {
        impl->ServeEvents(feed, request, response);
    });
}

bool WebServer::Listen(const ServeAddress& address, std::string* error) {
    m_impl->m_address = address;
    errno = 0;
    const std::string where = address.host + ":" + std::to_string(address.port);
    if (address.port == 0) {
        m_impl->m_port = m_impl->m_http.bind_to_any_port(address.host);
    } else if (m_impl->m_http.bind_to_port(address.host, address.port)) {
        m_impl->m_port = address.port;
    }
    if (m_impl->m_port > 0) {
        m_impl->m_http.WidenBacklog();
        return true;
    }
    const int code = errno;
    *error = "cannot listen on " + where +
             (code ? ": " + std::string(std::strerror(code)) : std::string(": no such address on this machine"));
    return false;
}

int WebServer::Port() const { return m_impl->m_port; }

void WebServer::Start() {
    if (m_impl->m_listener.joinable()) return;
    m_impl->m_listener = std::thread([impl = m_impl.get()] { impl->m_http.listen_after_bind(); });
}

void WebServer::Stop() {
    if (!m_impl) return;
    m_impl->m_stopping = true;
    m_impl->m_http.stop();
    if (m_impl->m_listener.joinable()) m_impl->m_listener.join();
}

}  // namespace usbscan
