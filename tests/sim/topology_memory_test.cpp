// What reading a topology file costs at most: the files that cost the most
// per byte, each read by a child process whose peak resident size the
// kernel reports when it ends. The reading must stay under the bound that
// docs/topology.md gives, and its message on one readable line.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include "sim/sim_topology.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define VORN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORN_TEST_ASAN 1
#endif
#endif

// The documented bound. AddressSanitizer keeps freed blocks aside and
// shadows every byte: its builds get room for that.
#if defined(VORN_TEST_ASAN)
constexpr long kMostKiB = 700L * 1024;
#else
constexpr long kMostKiB = 160L * 1024;
#endif
constexpr std::size_t kLongestMessage = 600;
constexpr rlim_t kCapBytes = rlim_t{1} << 30;

struct MemoryCase {
    const char* label;
    std::function<std::string()> make;
    const char* says;  // in the message
};
// Names the case where GoogleTest would print its bytes (ctest -N, failures).
void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.label; }

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

const MemoryCase kCases[] = {
    // Lists 999 deep around 998,000 zeros: a path per value was 999 levels
    // long.
    {"deep lists of zeros",
     [] { return Repeat("[", 999) + "0" + Repeat(",0", 997999) + Repeat("]", 999); }, "expected an object"},
    // Objects 999 deep under keys of 10,000 characters, the last key twice:
    // a path per level was every key above it.
    {"deep long keys, one repeated",
     [] {
         const std::string key = "\"" + std::string(10000, 'k') + "\"";
         return Repeat("{" + key + ":", 998) + "{" + key + ":0," + key + ":0}" + Repeat("}", 998);
     },
     "duplicate key"},
    // As many empty objects as a file may hold values: the most each byte
    // of a file within the limits costs.
    {"a million empty objects", [] { return "[{}" + Repeat(",{}", 999998) + "]"; }, "expected an object"},
    // As many texts, each as long as a file within the limits lets them be.
    {"a million texts",
     [] {
         const std::string text = "\"" + std::string(13, 't') + "\"";
         return "[" + text + Repeat("," + text, 999998) + "]";
     },
     "expected an object"},
};

class TopologyMemory : public ::testing::TestWithParam<MemoryCase> {};

TEST_P(TopologyMemory, ReadingStaysWithinTheBoundAndSaysWhyOnOneLine) {
    const MemoryCase& c = GetParam();
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("vorn-topology-memory-" + std::to_string(::getpid()) + ".json");
    {
        const std::string text = c.make();
        ASSERT_LE(text.size(), vorn::sim::kMaxTopologyFileBytes);
        std::ofstream(file, std::ios::binary) << text;
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
#if !defined(VORN_TEST_ASAN)
        // A reader that has gone wrong ends in an allocation failure here
        // instead of taking the machine's memory (one took 19 GB). The
        // sanitizer reserves far more address space than it uses.
        const struct rlimit cap = {kCapBytes, kCapBytes};
        ::setrlimit(RLIMIT_AS, &cap);
#endif
        std::string message = "read without a refusal";
        try {
            vorn::sim::LoadTopologyFile(file.string());
        } catch (const vorn::sim::TopologyError& e) {
            message = e.what();
        } catch (const std::bad_alloc&) {
            message = "out of memory";
        }
        ssize_t ignored = ::write(fds[1], message.data(), message.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string message;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
    std::filesystem::remove(file);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_LE(usage.ru_maxrss, kMostKiB) << c.label << ": peak " << usage.ru_maxrss / 1024 << " MiB";
    EXPECT_NE(message.find(c.says), std::string::npos) << message.substr(0, 300);
    EXPECT_LE(message.size(), kLongestMessage) << message.substr(0, 300);
    std::printf("%s: peak %ld MiB\n", c.label, static_cast<long>(usage.ru_maxrss / 1024));
}

INSTANTIATE_TEST_SUITE_P(Files, TopologyMemory, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MemoryCase>& param) {
                             std::string name;
                             for (const char* p = param.param.label; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

}  // namespace
