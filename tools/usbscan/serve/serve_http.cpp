// The dashboard's HTTP/1.1 server: GET and HEAD of exact paths, kept-alive
// connections, and event streams, each connection on a thread of its own
// and held to the limits (request head size and time, idle time, a client
// that stops reading), the number of connections capped.
//
// An event stream lives as long as its page, so a connection's thread is
// the connection's for its whole life; threads are started as connections
// come, up to the cap, and one left idle for a while ends and is joined,
// so that a burst of pages leaves no stacks behind.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "serve/serve.h"
#include "serve/socket.h"

namespace usbscan {

namespace {

using Clock = SocketClock;
using std::chrono::milliseconds;

const char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A request line longer than this is refused (414) rather than routed.
constexpr std::size_t kLongestRequestLine = 8192;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameWord(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

bool IsToken(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!ok || c == '\0') return false;
    }
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The target's path: up to its query or fragment, %XX decoded (a "%"
// that starts no such pair stays as it is).
std::string PathOf(const std::string& target) {
    const std::string raw = target.substr(0, target.find_first_of("?#"));
    std::string path;
    path.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const int high = HexDigit(raw[i + 1]), low = HexDigit(raw[i + 2]);
            if (high >= 0 && low >= 0) {
                path += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        path += raw[i];
    }
    return path;
}

std::string Trimmed(const std::string& text, std::size_t begin, std::size_t end) {
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    return text.substr(begin, end - begin);
}

bool ParseRequestLine(const std::string& line, Request* request) {
    const std::size_t first = line.find(' ');
    if (first == std::string::npos) return false;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string::npos || line.find(' ', second + 1) != std::string::npos) return false;
    request->method = line.substr(0, first);
    const std::string target = line.substr(first + 1, second - first - 1);
    request->version = line.substr(second + 1);
    if (!IsToken(request->method) || target.empty()) return false;
    if (request->version != "HTTP/1.1" && request->version != "HTTP/1.0") return false;
    request->path = PathOf(target);
    return true;
}

const char* ReasonPhrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 414: return "URI Too Long";
        case 421: return "Misdirected Request";
        case 503: return "Service Unavailable";
        default: return status >= 500 ? "Internal Server Error" : "Bad Request";
    }
}

// The refusal of a request that cannot be read.
void Refusal(int status, Response* response) {
    switch (status) {
        case 414: response->Text(414, "414 URI too long\n"); break;
        default: response->Text(400, "400 bad request\n"); break;
    }
}

void RefuseMethod(Response* response) {
    response->Text(405, "405 only GET and HEAD are answered here\n");
    response->headers.emplace_back("Allow", "GET, HEAD");
}

// How many hexadecimal digits `n` takes (one for 0).
std::size_t HexDigits(std::size_t n) {
    std::size_t digits = 1;
    while (n >>= 4) ++digits;
    return digits;
}

// A line of the feed as one event: a data field per line of it. The
// pieces point into the line.
void AppendEvent(std::vector<std::string_view>& pieces, std::string_view line) {
    for (;;) {
        const std::size_t end = line.find('\n');
        pieces.push_back("data: ");
        pieces.push_back(line.substr(0, end));
        pieces.push_back("\n");
        if (end == std::string_view::npos) break;
        line.remove_prefix(end + 1);
    }
    pieces.push_back("\n");
}

// A thread for each connection, up to a limit. A thread that has had no
// connection for a while ends; the acceptor joins it.
class ConnectionThreads {
public:
    explicit ConnectionThreads(std::size_t maxThreads) : m_max(maxThreads > 0 ? maxThreads : 1) {}
    ~ConnectionThreads() { Stop(); }

    void Run(std::function<void()> job) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_jobs.size() > m_idle && m_threads.size() < m_max) {
            m_threads.emplace_back();
            auto self = std::prev(m_threads.end());
            *self = std::thread([this, self] { Work(self); });
        } else {
            m_wake.notify_one();
        }
    }

    // Joins the threads that ended.
    void Reap() {
        std::list<std::thread> ended;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ended.swap(m_ended);
        }
        for (std::thread& thread : ended) thread.join();
    }

    // Ends every thread once its job is over, and waits for them.
    void Stop() {
        std::list<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            threads.swap(m_threads);
            threads.splice(threads.end(), m_ended);
        }
        m_wake.notify_all();
        for (std::thread& thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }

private:
    static constexpr std::chrono::seconds kIdleEnd{2};

    void Work(std::list<std::thread>::iterator self) {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                ++m_idle;
                m_wake.wait_for(lock, kIdleEnd, [this] { return m_stopping || !m_jobs.empty(); });
                --m_idle;
                if (m_jobs.empty()) {
                    // Idle too long, or stopping: this thread ends. Stop()
                    // joins it once it took the list; before that, Reap().
                    if (!m_stopping) m_ended.splice(m_ended.end(), m_threads, self);
                    return;
                }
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
    std::list<std::thread> m_threads;  // running, idle or busy
    std::list<std::thread> m_ended;    // returned, not joined yet
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

// Counts a connection while it is open.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::atomic<std::size_t>& open) : m_open(open) {}
    ~ConnectionSlot() { m_open.fetch_sub(1); }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    std::atomic<std::size_t>& m_open;
};

}  // namespace

const std::string* Request::Header(const std::string& name) const {
    for (const auto& header : headers) {
        if (SameWord(header.first, name.c_str())) return &header.second;
    }
    return nullptr;
}

HeadRead ReadRequestHead(const std::string& bytes, Request* request, std::size_t* used, HeadProgress* progress) {
    std::size_t begin = progress ? progress->next : 0;
    if (begin == 0) *request = Request();
    bool first = begin == 0;
    for (;;) {
        const std::size_t end = bytes.find('\n', begin);
        if (end == std::string::npos) {
            if (progress) progress->next = begin;
            return HeadRead::NeedMore;
        }
        // Every line ends in CR LF; a bare LF is not taken for one.
        if (end == begin || bytes[end - 1] != '\r') return HeadRead::Bad;
        const std::size_t lineEnd = end - 1;
        if (first) {
            if (lineEnd - begin > kLongestRequestLine) return HeadRead::UriTooLong;
            if (!ParseRequestLine(bytes.substr(begin, lineEnd - begin), request)) return HeadRead::Bad;
            first = false;
        } else if (lineEnd == begin) {
            *used = end + 1;
            return HeadRead::Complete;
        } else {
            // A line without a colon names nothing, and is passed over.
            const std::size_t colon = bytes.find(':', begin);
            if (colon != std::string::npos && colon < lineEnd && colon > begin)
                request->headers.emplace_back(bytes.substr(begin, colon - begin), Trimmed(bytes, colon + 1, lineEnd));
        }
        begin = end + 1;
    }
}

void Response::Text(int code, std::string body) {
    status = code;
    contentType = "text/plain; charset=utf-8";
    text = std::move(body);
    data = nullptr;
    size = 0;
    keep.reset();
}

void Response::Bytes(const char* bytes, std::size_t length, std::string type, std::shared_ptr<const void> owner) {
    contentType = std::move(type);
    text.clear();
    data = bytes;
    size = length;
    keep = std::move(owner);
}

class WebServer::Impl {
public:
    explicit Impl(ServeLimits limits)
        : m_limits(limits), m_listener(m_stopping), m_threads(m_limits.maxConnections) {}

    void Accept() {
        while (!m_stopping.load()) {
            m_threads.Reap();
            std::shared_ptr<Connection> connection = m_listener.Accept(Clock::now() + kSocketStopCheck);
            if (!connection) continue;
            if (m_open.fetch_add(1) >= m_limits.maxConnections) {
                m_open.fetch_sub(1);
                static const char kBusy[] =
                    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "X-Content-Type-Options: nosniff\r\nRetry-After: 5\r\nConnection: close\r\n"
                    "Content-Length: 26\r\n\r\ntoo many open connections\n";
                connection->WriteNow(kBusy, sizeof kBusy - 1);
                continue;
            }
            m_threads.Run([this, connection] {
                ConnectionSlot slot(m_open);
                Serve(*connection);
            });
        }
    }

    void Serve(Connection& connection) {
        std::string buffer;
        for (std::size_t count = 0; count < m_limits.requestsPerConnection; ++count) {
            if (buffer.empty() && count > 0 && !connection.WaitReadable(Clock::now() + m_limits.idleTimeout)) return;
            if (m_stopping.load()) return;
            Request request;
            const int refused = ReadHead(connection, buffer, &request);
            if (refused < 0) return;
            request.localAddress = connection.LocalAddress();
            Response response;
            if (refused > 0) {
                Refusal(refused, &response);
            } else {
                Route(request, response);
            }
            const bool last = count + 1 == m_limits.requestsPerConnection;
            if (!Answer(connection, request, response, last || refused > 0)) return;
        }
    }

    // Reads one request's head into *request, taking it off the front of
    // `buffer` (what came after it stays there). 0: read; a status: the
    // head is refused with it; -1: the connection ends unanswered (it
    // closed, or its first line was too long or too slow to come).
    int ReadHead(Connection& connection, std::string& buffer, Request* request) {
        const Clock::time_point deadline = Clock::now() + m_limits.headTimeout;
        char chunk[4096];
        HeadProgress progress;
        for (;;) {
            std::size_t used = 0;
            const HeadRead read = ReadRequestHead(buffer, request, &used, &progress);
            if (read == HeadRead::Complete && used <= m_limits.maxRequestHead) {
                buffer.erase(0, used);
                return 0;
            }
            if (read == HeadRead::Bad) return 400;
            if (read == HeadRead::UriTooLong) return 414;
            // Too large, or too slow: refused once the request line came,
            // else the connection just ends.
            const bool lineRead = buffer.find('\n') != std::string::npos;
            if (buffer.size() >= m_limits.maxRequestHead || read == HeadRead::Complete) return lineRead ? 400 : -1;
            std::size_t got = 0;
            const std::size_t room = std::min(sizeof chunk, m_limits.maxRequestHead - buffer.size());
            switch (connection.Read(chunk, room, &got, deadline)) {
                case Connection::Io::Done: buffer.append(chunk, got); break;
                case Connection::Io::Timeout: return lineRead && !m_stopping.load() ? 400 : -1;
                default: return -1;
            }
        }
    }

    void Route(const Request& request, Response& response) const {
        const bool allowed = request.method == "GET" || request.method == "HEAD";
        // A request with a body: what it sends next is that body, not
        // another request. The body is not read, so the connection ends.
        const std::string* length = request.Header("Content-Length");
        if ((length && *length != "0") || request.Header("Transfer-Encoding")) {
            if (!allowed) return RefuseMethod(&response);
            return response.Text(400, "400 a request here has no body\n");
        }
        // Another site's page, its name rebound to this address, reads what
        // it asks for under its own name: only requests that name this
        // server are answered.
        const std::string* host = request.Header("Host");
        if (!HostNamesServer(host ? *host : std::string(), m_address, request.localAddress)) {
            return response.Text(421, "421 this server does not answer for that host name (see usbscan --serve-name)\n");
        }
        if (!allowed) return RefuseMethod(&response);
        const auto route = m_routes.find(request.path);
        if (route == m_routes.end()) return response.Text(404, "404 not found\n");
        route->second(request, response);
    }

    // Writes the answer; false when the connection ends after it.
    bool Answer(Connection& connection, const Request& request, Response& response, bool last) {
        const std::string* said = request.Header("Connection");
        const bool close = last || response.status >= 400 || (said && SameWord(*said, "close")) ||
                           (request.version == "HTTP/1.0" && !(said && SameWord(*said, "keep-alive")));
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Accept-Ranges", "none"},  // no answer is ever a part of a document
            {"Content-Security-Policy", kContentSecurityPolicy},
            {"Referrer-Policy", "no-referrer"},
            {"X-Content-Type-Options", "nosniff"},
            {"X-Frame-Options", "DENY"},
        };
        if (!response.contentType.empty()) headers.emplace_back("Content-Type", response.contentType);
        for (auto& header : response.headers) headers.push_back(std::move(header));
        if (close) {
            headers.emplace_back("Connection", "close");
        } else {
            const long seconds = std::max<long>(1, static_cast<long>(m_limits.idleTimeout.count() / 1000));
            headers.emplace_back("Keep-Alive", "timeout=" + std::to_string(seconds) +
                                                   ", max=" + std::to_string(m_limits.requestsPerConnection));
        }
        const bool stream = response.chunks && request.method != "HEAD";
        const char* body = response.data ? response.data : response.text.data();
        const std::size_t size = response.data ? response.size : response.text.size();
        if (stream) {
            headers.emplace_back("Transfer-Encoding", "chunked");
        } else {
            headers.emplace_back("Content-Length", std::to_string(response.chunks ? 0 : size));
        }
        // In the order of their names, as browsers and tests have always
        // seen them.
        std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) {
            return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                                [](char x, char y) { return Lower(x) < Lower(y); });
        });
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonPhrase(response.status) + "\r\n";
        for (const auto& header : headers) head += header.first + ": " + header.second + "\r\n";
        head += "\r\n";
        const bool withBody = request.method != "HEAD" && !response.chunks;
        // The body goes out with its head, uncopied.
        const std::string_view pieces[] = {head, std::string_view(body, withBody ? size : 0)};
        if (connection.Write(pieces, 2, Clock::now() + m_limits.writeTimeout) != Connection::Io::Done) return false;
        if (stream) {
            StreamChunks chunks(*this, connection);
            response.chunks(chunks);
            // The stream ends here, and so does its connection.
            if (!chunks.Failed()) Write(connection, "0\r\n\r\n", 5);
            return false;
        }
        return !close;
    }

    bool Write(Connection& connection, const char* data, std::size_t size) {
        return connection.Write(data, size, Clock::now() + m_limits.writeTimeout) == Connection::Io::Done;
    }

    class StreamChunks : public Response::Chunks {
    public:
        StreamChunks(Impl& server, Connection& connection) : m_server(server), m_connection(connection) {}
        bool Write(const std::vector<std::string_view>& pieces) override {
            if (m_failed || m_server.m_stopping.load()) return false;
            std::size_t size = 0;
            for (std::string_view piece : pieces) size += piece.size();
            if (size == 0) return true;
            char head[20];
            std::size_t length = 0;
            for (std::size_t shift = HexDigits(size); shift-- > 0;)
                head[length++] = "0123456789abcdef"[(size >> (4 * shift)) & 0xf];
            head[length++] = '\r';
            head[length++] = '\n';
            m_pieces.clear();
            m_pieces.emplace_back(head, length);
            m_pieces.insert(m_pieces.end(), pieces.begin(), pieces.end());
            m_pieces.emplace_back("\r\n");
            m_failed = m_connection.Write(m_pieces.data(), m_pieces.size(),
                                          Clock::now() + m_server.m_limits.writeTimeout) != Connection::Io::Done;
            return !m_failed;
        }
        bool PeerGone() override { return m_server.m_stopping.load() || m_connection.PeerGone(); }
        bool Failed() const { return m_failed; }

    private:
        Impl& m_server;
        Connection& m_connection;
        std::vector<std::string_view> m_pieces;
        bool m_failed = false;
    };

    void ServeEvents(EventFeed& feed, const Request& request, Response& response) {
        response.headers.emplace_back("Cache-Control", "no-store");
        response.contentType = "text/event-stream";
        if (request.method == "HEAD") {
            response.Bytes("", 0, "text/event-stream");
            return;
        }
        const milliseconds keepAlive = m_limits.keepAliveComment;
        response.chunks = [&feed, keepAlive](Response::Chunks& sink) {
            EventFeed::Cursor cursor;
            // A page that loses the server tries again soon.
            std::vector<std::string_view> pieces = {"retry: 2000\n\n"};
            // The feed's lines, held until they are written.
            std::vector<EventFeed::Line> lines;
            for (;;) {
                const Clock::time_point quietFrom = Clock::now();
                for (;;) {
                    if (sink.PeerGone()) return;
                    const EventFeed::Read read = feed.Next(cursor, &lines, kSocketStopCheck);
                    if (read == EventFeed::Read::Closed) {
                        sink.Write(pieces);
                        return;
                    }
                    if (read == EventFeed::Read::Lines) {
                        for (const EventFeed::Line& line : lines) AppendEvent(pieces, *line);
                        break;
                    }
                    // Proxies close a connection that says nothing for long.
                    if (Clock::now() - quietFrom >= keepAlive) {
                        pieces.push_back(": keep-alive\n\n");
                        break;
                    }
                }
                if (!sink.Write(pieces)) return;
                pieces.clear();
                lines.clear();
            }
        };
    }

    ServeLimits m_limits;
    ServeAddress m_address;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::size_t> m_open{0};
    Listener m_listener;
    std::map<std::string, Handler> m_routes;
    ConnectionThreads m_threads;
    std::thread m_acceptor;
};

WebServer::WebServer(ServeLimits limits) : m_impl(std::make_unique<Impl>(limits)) {}

WebServer::~WebServer() { Stop(); }

void WebServer::Get(const std::string& path, Handler handler) { m_impl->m_routes[path] = std::move(handler); }

void WebServer::Asset(const WebAsset& asset) {
    Get(asset.path, [asset](const Request&, Response& response) {
        response.headers.emplace_back("Cache-Control", "no-cache");
        response.Bytes(reinterpret_cast<const char*>(asset.data), asset.size, asset.contentType);
    });
}

void WebServer::Json(const std::string& path, std::function<std::shared_ptr<const std::string>()> document) {
    Get(path, [document](const Request&, Response& response) {
        std::shared_ptr<const std::string> text = document();
        response.headers.emplace_back("Cache-Control", "no-store");
        response.Bytes(text->data(), text->size(), "application/json", text);
    });
}

void WebServer::Events(const std::string& path, EventFeed& feed) {
    Impl* impl = m_impl.get();
    Get(path, [impl, &feed](const Request& request, Response& response) { impl->ServeEvents(feed, request, response); });
}

bool WebServer::Listen(const ServeAddress& address, std::string* error) {
    m_impl->m_address = address;
    std::string why;
    if (m_impl->m_listener.Listen(address.host, address.port, &why)) return true;
    *error = "cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " + why;
    return false;
}

int WebServer::Port() const { return m_impl->m_listener.Port(); }

void WebServer::Start() {
    if (m_impl->m_acceptor.joinable()) return;
    m_impl->m_acceptor = std::thread([impl = m_impl.get()] { impl->Accept(); });
}

void WebServer::Stop() {
    if (!m_impl) return;
    m_impl->m_stopping = true;
    if (m_impl->m_acceptor.joinable()) m_impl->m_acceptor.join();
    m_impl->m_threads.Stop();
}

}  // namespace usbscan
