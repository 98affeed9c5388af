// The dashboard's server against requests an input controls: one server,
// started once on a free port of 127.0.0.1 with the page's files, a JSON
// document and an event stream, gets every input as the bytes of one
// connection, sent whole. Whatever they hold (byte
// ranges, host names, request lines, heads whose framing lies, bodies), the
// server must answer or close within seconds, never answer a part of a
// document, never more than the document, and answer a plain request
// afterwards. The sanitizers see every read of its own. Its limits are the
// dashboard's, but for the times: a connection left open is closed after
// 20 ms without a request, so that an input costs milliseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "serve/serve.h"

namespace {

using namespace usbscan;

[[noreturn]] void Fault(const std::string& what) {
    std::fprintf(stderr, "http_fuzzer: %s\n", what.c_str());
    std::abort();
}

// The document at /api/tree: JSON as large as a small station's.
std::shared_ptr<const std::string> Document() {
    static const std::shared_ptr<const std::string> document = [] {
        std::string text = "{\"version\":1,\"filler\":\"";
        text.append(20000, 'x');
        text += "\"}\n";
        return std::make_shared<const std::string>(std::move(text));
    }();
    return document;
}

struct Server {
    EventFeed feed;
    WebServer web{Limits()};
    int port = 0;

    static ServeLimits Limits() {
        ServeLimits limits;
        limits.idleTimeout = std::chrono::milliseconds(20);
        limits.headTimeout = std::chrono::milliseconds(200);
        limits.writeTimeout = std::chrono::milliseconds(1000);
        return limits;
    }

    Server() {
        // A stream of one event that then ends, as a stopping server's do.
        feed.Publish("{\"change\":\"scan\"}", {});
        feed.Close();
        for (const WebAsset& asset : WebAssets()) web.Asset(asset);
        web.Json("/api/tree", [] { return Document(); });
        web.Events("/api/events", feed);
        std::string error;
        if (!web.Listen(ServeAddress(), &error)) Fault(error);
        web.Start();
        port = web.Port();
    }
};

Server& TheServer() {
    // Never destroyed: the fuzzer ends the process with the server running.
    static Server* server = new Server();
    return *server;
}

// Sends the bytes on a connection of their own and reads until the server
// closes it. Empty with *answer, or what went wrong.
std::string Exchange(int port, const uint8_t* data, std::size_t size, std::string* answer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "socket: " + std::string(std::strerror(errno));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string problem;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        problem = "connect: " + std::string(std::strerror(errno));
    } else {
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the server may close on what it read so far
            sent += static_cast<std::size_t>(n);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        char buffer[65536];
        for (;;) {
            // libFuzzer's timer interrupts these every second.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) {
                problem = "no end of the answer within 5 s";
                break;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            answer->append(buffer, static_cast<std::size_t>(n));
            if (answer->size() > (8u << 20)) {
                problem = "more than 8 MiB of answers";
                break;
            }
        }
    }
    ::close(fd);
    return problem;
}

// Every answer's head in the bytes: no part of a document, no length past
// it.
void CheckAnswers(const std::string& answer, const std::string& input) {
    std::size_t at = 0;
    while ((at = answer.find("HTTP/1.1 ", at)) != std::string::npos) {
        const std::size_t end = answer.find("\r\n\r\n", at);
        const std::string head = answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (head.compare(9, 3, "206") == 0 || head.find("\r\nContent-Range:") != std::string::npos ||
            (head.find("\r\nAccept-Ranges:") != std::string::npos &&
             head.find("\r\nAccept-Ranges: none\r\n") == std::string::npos))
            Fault("a part of a document was answered to:\n" + input + "\nwith:\n" + head);
        const std::size_t length = head.find("\r\nContent-Length: ");
        if (length != std::string::npos) {
            const unsigned long long n = std::strtoull(head.c_str() + length + 18, nullptr, 10);
            if (n > (1u << 20)) Fault("an answer of " + std::to_string(n) + " bytes to:\n" + input);
        }
        at += 9;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size > 32768) return 0;
    Server& server = TheServer();
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string answer;
    std::string problem = Exchange(server.port, data, size, &answer);
    if (!problem.empty()) Fault(problem + ", for:\n" + input);
    CheckAnswers(answer, input);
    // And the server still answers.
    static unsigned count = 0;
    if (++count % 16 != 0) return 0;
    static const char kPlain[] = "GET /api/tree HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::string after;
    problem = Exchange(server.port, reinterpret_cast<const uint8_t*>(kPlain), sizeof kPlain - 1, &after);
    if (!problem.empty() || after.compare(0, 15, "HTTP/1.1 200 OK") != 0 ||
        after.size() < Document()->size() || after.compare(after.size() - Document()->size(), std::string::npos, *Document()) != 0)
        Fault("no whole document after:\n" + input + "\n" + problem + after.substr(0, 200));
    return 0;
}
