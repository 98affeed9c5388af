// The cases the DLL harness and its native twin both run, and the report of
// one scan as a host sees it. Each side scans every case its own way (the
// DLL through its patched imports, the twin with the scan linked in and the
// simulated platform underneath) and prints one line per case with a digest
// of its report; any difference between the two outputs is a fault.
#ifndef VORN_TESTS_WINDOWS_HARNESS_CASES_H
#define VORN_TESTS_WINDOWS_HARNESS_CASES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "VornUsbScanX3.h"
#include "log_collector.h"
#include "scan/platform.h"
#include "sim/sim_platform.h"

namespace vorn {
namespace harness {

// What a case does to the requests or the global blocks of its scan.
struct Injection {
    enum Kind { None, FailOnce, FailFrom, FailBlock } kind = None;
    uint64_t n = 0;  // the request or block, counted from 1
};

// A platform stack for one scan: the simulated platform and, for a fuzz
// input, the layer that answers as the input decides.
struct Stack {
    std::unique_ptr<sim::SimPlatform> sim;
    std::vector<uint8_t> input;  // the fuzz input the layer reads
    std::unique_ptr<UsbPlatform> layer;
    UsbPlatform& platform() { return layer ? *layer : *sim; }
};

// One source of topologies: a file, a topology text, or a fuzz input.
struct Source {
    std::string name;
    std::string json;              // a topology document, or
    std::vector<uint8_t> fuzz;     // a fuzz input
    bool isFuzz = false;
    uint64_t budget = 0;  // 0: every failure point; else see Run
    Stack Make() const;
};

// What one scan left for the report, whichever side made it.
struct Outcome {
    int32_t result = -1;
    std::vector<LogEntry> log;
    std::string tree;       // rendered through IUSBDevice and IUSBDeviceDetails
    std::string map;        // keys and the nodes they point to
    long lists = 0, handles = 0, blocks = 0;
    std::vector<std::string> misuses;
    uint64_t requests = 0;  // made by the scan
    uint64_t allocations = 0;  // global blocks asked for by the scan
};

// Sets up the request failure of an injection, if it has one.
void InjectRequests(sim::SimPlatform& sim, const Injection& injection);

// Renders the tree as a host reaches it (every hub of the map, in key
// order, with everything below it) and the map (keys and the nodes they
// point to) into the outcome.
void Render(const HubMap& map, Outcome* outcome);
std::string Report(const Outcome& outcome);

// One side: scans a case's stack with the injection applied.
class Side {
public:
    virtual ~Side() = default;
    virtual Outcome Scan(Stack& stack, const Injection& injection) = 0;
};

// Reads the sources named on the command line (topology files, folders of
// them, fuzz-input folders after --fuzz) and runs every case of each: plain,
// every request failed once and from then on, every block failed (for the
// sources after --budget N: spread over the scan, about N requests' worth
// of scans for each kind of failure). With --expect FILE (the other side's
// output) fails on the first case that differs, showing its report. Prints
// "case digest" lines to out; with --case NAME prints that case's whole
// report instead. Returns the process's exit code.
int Run(int argc, char** argv, Side& side, const char* sideName);

}  // namespace harness
}  // namespace vorn

#endif  // VORN_TESTS_WINDOWS_HARNESS_CASES_H
