// Eight hosts' threads scanning through the C interface at once, each with
// a manager and platform of its own, then reading one another's scans:
// every scan must be the one a lone thread makes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vornusbscan.h"

namespace {

std::string Render(const vornusb_node* node) {
    std::string out = std::to_string(vornusb_node_type(node)) + " " + vornusb_node_port_key(node) + " " +
                      vornusb_node_location(node) + " " + vornusb_node_name(node) + " " +
                      std::to_string(vornusb_node_hub_number(node)) + "\n";
    for (size_t i = 0; i < vornusb_node_child_count(node); ++i) out += Render(vornusb_node_child(node, i));
    return out;
}

extern "C" void CountLine(void* context, int, const char*) { ++*static_cast<int*>(context); }

TEST(CInterfaceThreads, EightThreadsScanningAtOnceAgree) {
    const std::string topology = VORN_EXAMPLES_DIR "/burn-station.json";
    vornusb_scan* alone = nullptr;
    int aloneLines = 0;
    ASSERT_EQ(vornusb_scan_topology(topology.c_str(), CountLine, &aloneLines, &alone), VORNUSB_OK);
    const std::string expected = Render(vornusb_scan_root(alone));

    constexpr int kThreads = 8;
    std::vector<vornusb_scan*> scans(kThreads, nullptr);
    std::vector<int> status(kThreads, -1);
    std::vector<int> lines(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Half of them let the library keep their lines, each in a
            // keeper of its own.
            for (int round = 0; round < 5; ++round) {
                vornusb_scan_free(scans[t]);
                lines[t] = 0;
                if (t % 2 == 0) {
                    status[t] = vornusb_scan_topology(topology.c_str(), CountLine, &lines[t], &scans[t]);
                    continue;
                }
                vornusb_log_lines* kept = vornusb_log_lines_new(VORNUSB_LOG_INFO);
                status[t] = vornusb_scan_topology(topology.c_str(), vornusb_log_keep, kept, &scans[t]);
                lines[t] = static_cast<int>(vornusb_log_lines_count(kept));
                vornusb_log_lines_free(kept);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    // Read from other threads than the ones that made them, all at once.
    std::vector<std::string> seen(kThreads);
    threads.clear();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] { seen[t] = Render(vornusb_scan_root(scans[(t + 1) % kThreads])); });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(status[t], VORNUSB_OK);
        EXPECT_EQ(lines[t], aloneLines);
        EXPECT_EQ(seen[t], expected);
        vornusb_scan_free(scans[t]);
    }
    vornusb_scan_free(alone);
}

}  // namespace
