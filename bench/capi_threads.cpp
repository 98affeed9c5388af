// Scans per second of the C interface at 1 and N threads: each thread
// scans the topology file over and over and reads the burning-mode devices'
// port keys, as bench/capi_threads.py does from Python.
//
//   capi_threads TOPOLOGY [THREADS,...] [SECONDS] [none|keep|callback]
//
// The log: none (NULL), keep (the library keeps the errors,
// vornusb_log_keep) or callback (a host function called with every line).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vornusbscan.h"

namespace {

// The context is the `seen` of the ScanOnce call that passed it, so each thread adds to its own
// count and needs no lock.
extern "C" void CountLine(void* context, int, const char* line) {
    *static_cast<std::size_t*>(context) += std::strlen(line);
}

enum class Log { None, Keep, Callback };

// Returns the bytes of the port keys it read, plus those of the log lines when `log` is Callback.
std::size_t ScanOnce(const char* topology, Log log) {
    vornusb_scan* scan = nullptr;
    std::size_t seen = 0;
    vornusb_log_lines* lines = nullptr;
    // Made anew for each scan, so keep mode's figure includes making and freeing the holder.
    if (log == Log::Keep) lines = vornusb_log_lines_new(VORNUSB_LOG_ERROR);
    switch (log) {
        case Log::None: vornusb_scan_topology(topology, nullptr, nullptr, &scan); break;
        case Log::Keep: vornusb_scan_topology(topology, vornusb_log_keep, lines, &scan); break;
        case Log::Callback: vornusb_scan_topology(topology, CountLine, &seen, &scan); break;
    }
    vornusb_log_lines_free(lines);
    // The keys are measured while the scan is still held; only their summed length outlives
    // vornusb_scan_free.
    for (std::size_t i = 0; i < vornusb_scan_burn_device_count(scan); ++i) {
        seen += std::strlen(vornusb_node_port_key(vornusb_scan_burn_device(scan, i)));
    }
    vornusb_scan_free(scan);
    return seen;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: capi_threads TOPOLOGY [THREADS,...] [SECONDS] [none|keep|callback]\n");
        return 2;
    }
    const char* topology = argv[1];
    const std::string counts = argc > 2 ? argv[2] : "1,8";
    const double seconds = argc > 3 ? std::atof(argv[3]) : 2.0;
    const std::string logName = argc > 4 ? argv[4] : "keep";
    // Any word other than none or callback selects Keep.
    const Log log = logName == "none" ? Log::None : logName == "callback" ? Log::Callback : Log::Keep;
    std::size_t from = 0;
    while (from < counts.size()) {
        // With "1,8" the first pass takes "1" and moves `from` to 2; the second finds no comma,
        // takes "8" and sets `from` to 4, past the end.
        std::size_t comma = counts.find(',', from);
        if (comma == std::string::npos) comma = counts.size();
        const int threads = std::atoi(counts.substr(from, comma - from).c_str());
        from = comma + 1;
        // atoi gives 0 for an empty or non-numeric item, so "1,,8" runs just 1 and 8.
        if (threads < 1) continue;
        // The workers hold these by reference, so all must be joined before the loop body ends.
        std::atomic<bool> stop{false};
        std::atomic<long> scans{0};
        std::atomic<std::size_t> sink{0};
        std::vector<std::thread> workers;
        const auto began = std::chrono::steady_clock::now();
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                // Counted locally and added once at the end, so the threads don't contend for a
                // shared counter while being timed.
                long own = 0;
                std::size_t seen = 0;
                while (!stop.load(std::memory_order_relaxed)) {
                    seen += ScanOnce(topology, log);
                    ++own;
                }
                scans += own;
                sink += seen;
            });
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
        for (std::thread& worker : workers) worker.join();
        // Taken after the joins: scans still running when `stop` was set count in both the total
        // and the time.
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::printf("c log=%s threads=%d scans=%ld seconds=%.2f scans_per_second=%.0f\n", logName.c_str(), threads,
                    scans.load(), elapsed, static_cast<double>(scans.load()) / elapsed);
        std::fflush(stdout);
        if (sink.load() == 0) std::fprintf(stderr, "no burning-mode device seen\n");
    }
    return 0;
}
