// The dashboard server's reading of a request head: what it takes, what it
// refuses, and that it never reads past the head it was given.
#include <gtest/gtest.h>

#include <string>

#include "serve/serve.h"

namespace {

using usbscan::HeadRead;
using usbscan::ReadRequestHead;
using usbscan::Request;

struct HeadCase {
    const char* what;
    std::string bytes;
    HeadRead read;
    std::string path;  // when Complete
};

TEST(ServeRequestHead, TakesRefusesOrWaits) {
    const std::string line8k(8192 - 14, 'a');  // "GET /" + it + " HTTP/1.1" is 8192 bytes
    const HeadCase cases[] = {
        {"a plain GET", "GET /api/tree HTTP/1.1\r\nHost: x\r\n\r\n", HeadRead::Complete, "/api/tree"},
        {"HTTP/1.0", "HEAD / HTTP/1.0\r\n\r\n", HeadRead::Complete, "/"},
        {"a query and a fragment", "GET /api/tree?x=1#y HTTP/1.1\r\n\r\n", HeadRead::Complete, "/api/tree"},
        {"%XX decoded, a lone % kept", "GET /%61pi/%zz%4 HTTP/1.1\r\n\r\n", HeadRead::Complete, "/api/%zz%4"},
        {"a method the server does not answer is still read", "BREW / HTTP/1.1\r\n\r\n", HeadRead::Complete, "/"},
        {"a request line of 8 KiB", "GET /" + line8k + " HTTP/1.1\r\n\r\n", HeadRead::Complete, "/" + line8k},
        {"a request line past 8 KiB", "GET /" + line8k + "a HTTP/1.1\r\n\r\n", HeadRead::UriTooLong, ""},
        {"half a line", "GET /api/tr", HeadRead::NeedMore, ""},
        {"no empty line yet", "GET / HTTP/1.1\r\nHost: x\r\n", HeadRead::NeedMore, ""},
        {"a CR at the end, its LF to come", "GET / HTTP/1.1\r\nHost: x\r\n\r", HeadRead::NeedMore, ""},
        {"a bare LF", "GET / HTTP/1.1\nHost: x\n\n", HeadRead::Bad, ""},
        {"a bare LF in the headers", "GET / HTTP/1.1\r\nHost: x\n\r\n", HeadRead::Bad, ""},
        {"an empty first line", "\r\nGET / HTTP/1.1\r\n\r\n", HeadRead::Bad, ""},
        {"no version", "GET /\r\n\r\n", HeadRead::Bad, ""},
        {"HTTP/2.0", "GET / HTTP/2.0\r\n\r\n", HeadRead::Bad, ""},
        {"two spaces", "GET  / HTTP/1.1\r\n\r\n", HeadRead::Bad, ""},
        {"a method that is no token", "G(T / HTTP/1.1\r\n\r\n", HeadRead::Bad, ""},
        {"a NUL in the method", std::string("G\0T / HTTP/1.1\r\n\r\n", 18), HeadRead::Bad, ""},
    };
    for (const HeadCase& c : cases) {
        Request request;
        std::size_t used = 0;
        EXPECT_EQ(ReadRequestHead(c.bytes, &request, &used), c.read) << c.what;
        if (c.read == HeadRead::Complete) {
            EXPECT_EQ(request.path, c.path) << c.what;
            EXPECT_EQ(used, c.bytes.size()) << c.what;
        }
    }
}

TEST(ServeRequestHead, HeadersInOrderTrimmedAndThePipelinedRequestLeft) {
    const std::string head =
        "GET / HTTP/1.1\r\nHost:  127.0.0.1:8080 \t\r\nno colon here\r\nConnection : close\r\n"
        "X-Empty:\r\nhost: second\r\n\r\n";
    const std::string next = "GET /api/tree HTTP/1.1\r\n\r\n";
    Request request;
    std::size_t used = 0;
    ASSERT_EQ(ReadRequestHead(head + next, &request, &used), HeadRead::Complete);
    EXPECT_EQ(used, head.size());
    ASSERT_EQ(request.headers.size(), 4u);
    // The first of a name, any case; a name with a space before its colon
    // is another name.
    ASSERT_NE(request.Header("HOST"), nullptr);
    EXPECT_EQ(*request.Header("HOST"), "127.0.0.1:8080");
    EXPECT_EQ(request.Header("Connection"), nullptr);
    ASSERT_NE(request.Header("x-empty"), nullptr);
    EXPECT_EQ(*request.Header("x-empty"), "");
    ASSERT_EQ(ReadRequestHead((head + next).substr(used), &request, &used), HeadRead::Complete);
    EXPECT_EQ(request.path, "/api/tree");
}

// A head that comes a byte at a time, read on from where each piece left
// off, gives at every length what reading that much at once gives.
TEST(ServeRequestHead, InPiecesAsAtOnce) {
    const std::string heads[] = {
        "GET / HTTP/1.1\r\nHost:  127.0.0.1:8080 \t\r\nno colon here\r\nConnection : close\r\n\r\nGET /x",
        "GET / HTTP/1.1\r\nHost: x\n\r\n",
        "GET /" + std::string(8200, 'a') + " HTTP/1.1\r\n\r\n",
    };
    for (const std::string& whole : heads) {
        Request pieces;
        usbscan::HeadProgress progress;
        for (std::size_t length = 0; length <= whole.size(); ++length) {
            const std::string bytes = whole.substr(0, length);
            Request once;
            std::size_t usedOnce = 0, usedPieces = 0;
            const HeadRead expected = ReadRequestHead(bytes, &once, &usedOnce);
            const HeadRead got = ReadRequestHead(bytes, &pieces, &usedPieces, &progress);
            ASSERT_EQ(got, expected) << length << " bytes of " << whole.substr(0, 40);
            if (got == HeadRead::NeedMore) continue;
            if (got == HeadRead::Complete) {
                EXPECT_EQ(usedPieces, usedOnce);
                EXPECT_EQ(pieces.path, once.path);
                EXPECT_EQ(pieces.headers, once.headers);
            }
            break;
        }
    }
}

}  // namespace

#if defined(__linux__)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// The threads of this process, as the kernel lists them.
std::size_t ThreadCount() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

// A client's connection that has asked for /x once and read the answer.
int AskedOnce(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return -1;
    const char ask[] = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, ask, sizeof ask - 1, 0) != static_cast<ssize_t>(sizeof ask - 1)) return -1;
    std::string answer;
    char buffer[1024];
    while (answer.find("\r\n\r\nx\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return -1;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    return fd;
}

// A burst of pages leaves no threads (and so no stacks) behind: once the
// clients have gone, every connection's thread ends and is joined, and
// only the acceptor is left.
TEST(ServeThreads, ConnectionThreadsEndOnceTheirClientsLeave) {
    const std::size_t before = ThreadCount();
    usbscan::WebServer server;
    server.Get("/x", [](const usbscan::Request&, usbscan::Response& response) { response.Text(200, "x\n"); });
    std::string error;
    ASSERT_TRUE(server.Listen(usbscan::ServeAddress(), &error)) << error;
    server.Start();
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) {
        clients.push_back(AskedOnce(server.Port()));
        ASSERT_GE(clients.back(), 0);
    }
    // Kept alive: a thread for each.
    EXPECT_GE(ThreadCount(), before + 21);
    for (int fd : clients) ::close(fd);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ThreadCount() > before + 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ThreadCount(), before + 1);
    server.Stop();
    EXPECT_EQ(ThreadCount(), before);
}

}  // namespace
#endif
