// usbscan --serve: the station's live dashboard. The watch loop feeds a
// StationFeed; a small HTTP server answers the page, the current scan and
// a stream of the watch's JSON lines from it.
//
// The pieces are meant to be put together again by other front-ends: an
// EventFeed is any stream of JSON lines with a current state for a new
// reader, and a WebServer is a table of GET routes (exact paths) with the
// built-in page files and the limits every connection is held to. The
// server is this program's own (serve_http.cpp, on the sockets of
// socket.h), the same on every platform.
#ifndef VORN_USBSCAN_SERVE_H
#define VORN_USBSCAN_SERVE_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/snapshot.h"
#include "serve/serve_address.h"
#include "watch/watch.h"

namespace usbscan {

// A request as the server read it: its head only (a request here has no
// body). Every text is the client's, untrusted, and bounded by the head's
// size.
struct Request {
    std::string method;   // "GET", as sent
    std::string path;     // the target without its query, %XX decoded
    std::string version;  // "HTTP/1.1" or "HTTP/1.0"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
    std::string localAddress;  // the address the connection came in on

    // The first header of that name (any case), or null.
    const std::string* Header(const std::string& name) const;
};

// Reads one request head, through its empty line, off the front of
// `bytes`: Complete with *request and *used (the head's length), NeedMore,
// or a refusal. With `progress`, a head that comes in pieces is read on
// from where the last call stopped (the lines read stay in *request), so
// a client that sends it a byte at a time costs each line one read, not
// one per piece.
enum class HeadRead { Complete, NeedMore, Bad, UriTooLong };
struct HeadProgress {
    std::size_t next = 0;  // where the first line not read yet begins
};
HeadRead ReadRequestHead(const std::string& bytes, Request* request, std::size_t* used,
                         HeadProgress* progress = nullptr);

// An answer. Its body is a text of its own, bytes that `keep` holds alive
// (a page file, a document), or, for `chunks`, a stream of unknown length.
struct Response {
    // Writes one chunk of a stream; false once the client is gone or the
    // server stops. PeerGone() tells between chunks, without waiting.
    class Chunks {
    public:
        virtual ~Chunks() = default;
        // One chunk: the pieces one after the other.
        virtual bool Write(const std::vector<std::string_view>& pieces) = 0;
        virtual bool PeerGone() = 0;
    };

    int status = 200;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;  // beside those every answer has
    std::string text;
    const char* data = nullptr;
    std::size_t size = 0;
    std::shared_ptr<const void> keep;
    // Sends the stream's chunks until the stream ends (it returns) or a
    // write fails; the server ends the stream after it.
    std::function<void(Chunks&)> chunks;

    // A short text/plain answer.
    void Text(int code, std::string body);
    void Bytes(const char* bytes, std::size_t length, std::string type, std::shared_ptr<const void> owner = nullptr);
};

// A stream of lines (each one JSON object without its line end) that many
// readers follow at their own pace. A new reader begins with the current
// state; one that falls further behind than the feed keeps lines for gets
// the current state again instead of what it missed, so a slow reader
// costs the feed nothing.
class EventFeed {
public:
    explicit EventFeed(std::size_t keep = 512);

    // The state a new reader begins with, and the lines that led to it.
    void Publish(std::string state, std::vector<std::string> lines);
    // Wakes every reader for good.
    void Close();
    // Told, outside the feed's lock, each time a reader's cursor goes (its
    // connection ended) with how many readers are left. Set before the
    // first read; the feed must then outlive every cursor that read it.
    void OnReaderLeft(std::function<void(std::size_t readersLeft)> hook);

    struct Cursor {
        Cursor() = default;
        Cursor(const Cursor&) = delete;
        Cursor& operator=(const Cursor&) = delete;
        ~Cursor();
        bool started = false;
        uint64_t next = 0;  // the sequence number of the next line to read
        EventFeed* counted = nullptr;  // the feed that counts this reader
    };
    enum class Read { Lines, Timeout, Closed };
    // A line as the feed keeps it, shared by every reader until the last
    // lets go: two hundred new readers of a large station's state hold one
    // copy of it between them.
    using Line = std::shared_ptr<const std::string>;
    // Waits up to `wait` for what the cursor has not read yet.
    Read Next(Cursor& cursor, std::vector<Line>* lines, std::chrono::milliseconds wait);

private:
    const std::size_t m_keep;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    Line m_state;
    std::deque<Line> m_lines;
    uint64_t m_first = 0;  // the sequence number of m_lines.front()
    bool m_closed = false;
    std::function<void(std::size_t)> m_readerLeft;
    std::size_t m_readers = 0;  // cursors counted, when m_readerLeft is set

    void ReaderLeft();
};

// What the dashboard serves of one station: the last scan's --json
// document and the watch's JSON lines, beginning with that scan.
class StationFeed {
public:
    StationFeed(const StationScan& first, const std::string& time);

    // WatchSetup::changed.
    void Changed(const StationScan& scan, const std::vector<PortChange>& changes, const std::string& time);

    std::shared_ptr<const std::string> Tree() const;
    EventFeed& Events() { return m_events; }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<const std::string> m_tree;
    EventFeed m_events;
};

// A file of the page, built into the program (web/ in the source tree).
struct WebAsset {
    const char* path;         // "/", "/station.js"
    const char* contentType;
    const unsigned char* data;
    std::size_t size;
};
// Every file of web/, index.html as "/".
const std::vector<WebAsset>& WebAssets();

struct ServeLimits {
    std::size_t maxConnections = 256;  // open at once; more get 503
    std::size_t maxRequestHead = 16 * 1024;  // request line and headers, bytes
    std::chrono::milliseconds headTimeout{10000};  // to send a whole request head
    std::chrono::milliseconds idleTimeout{5000};   // between requests on one connection
    std::chrono::milliseconds writeTimeout{10000}; // a client that reads nothing this long is dropped
    std::size_t requestsPerConnection = 100;
    std::chrono::milliseconds keepAliveComment{15000};  // on event streams
};

class WebServer {
public:
    using Handler = std::function<void(const Request&, Response&)>;

    explicit WebServer(ServeLimits limits = ServeLimits());
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Routes, exact paths; GET and HEAD, every other method gets 405, every
    // other path 404.
    void Get(const std::string& path, Handler handler);
    void Asset(const WebAsset& asset);
    void Json(const std::string& path, std::function<std::shared_ptr<const std::string>()> document);
    // Server-sent events: every line of the feed is one event's data.
    void Events(const std::string& path, EventFeed& feed);

    // Binds; false with *error. Port 0 takes any free port (Port() tells).
    bool Listen(const ServeAddress& address, std::string* error);
    int Port() const;
    // Serves on threads of its own until Stop(): one that accepts, and a
    // thread per open connection (at most maxConnections), each of which
    // ends once it has been idle for a while.
    void Start();
    // Ends every connection and stream, and waits for them.
    void Stop();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

// The allocator held to what a server of a thread per connection holds at
// the moment (serve.cpp says how); called once, before serving. The line
// view's documents are the same case.
void BoundMalloc();

// Serves the dashboard while the watch runs, until stopped. Says where on
// `say`; returns false with *error when it cannot listen.
// history, where set, answers /api/history (the station's history for the
// page's tiles; history/history_report.h).
bool ServeWatch(const ServeAddress& address, WatchSetup setup, StationScan first,
                const std::function<void(const std::string&)>& say, std::string* error,
                std::function<std::shared_ptr<const std::string>()> history = nullptr);

}  // namespace usbscan

#endif  // VORN_USBSCAN_SERVE_H
