// What a scan costs as topologies grow: time and platform requests per port,
// and peak heap per node, from one controller with four ports up to the
// largest trees USB allows (127 devices per controller, seven tiers) on
// several controllers. The platform is the simulated one, answering from
// memory, so the figures are the library's own work plus the simulation's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "manager/usb_device_manager.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "text/text_convert.h"

// Every heap allocation of the process goes through here, so a scan's peak
// can be read off: live bytes now, and the most live since the last reset.
namespace {
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_allocations{0};

void* Allocate(std::size_t bytes) {
    // The size sits in front of the block so delete can take it off again.
    void* raw = std::malloc(bytes + sizeof(std::max_align_t));
    if (!raw) throw std::bad_alloc();
    *static_cast<std::size_t*>(raw) = bytes;
    const std::size_t live = g_live += bytes;
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    ++g_allocations;
    return static_cast<char*>(raw) + sizeof(std::max_align_t);
}

void Release(void* block) {
    if (!block) return;
    void* raw = static_cast<char*>(block) - sizeof(std::max_align_t);
    g_live -= *static_cast<std::size_t*>(raw);
    std::free(raw);
}
}  // namespace

void* operator new(std::size_t bytes) { return Allocate(bytes); }
void* operator new[](std::size_t bytes) { return Allocate(bytes); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }

namespace {

using namespace vorn;
using namespace vorn::sim;

class NullLogger : public IUSBLogger {
public:
    void Log(int, const USB_WCHAR*, ...) override {}
};

// USB's limits: 127 addresses per controller (hubs included), hubs five
// deep below the root hub, so devices sit on at most the seventh tier.
constexpr int kMaxTier = 7;

struct Shape {
    int devices = 0;  // addresses used: external hubs and functions
    int ports = 0;    // every port the scan examines
    int nodes = 0;    // every node the tree holds
    int tiers = 1;
};

// Fills a hub depth first: its first two ports lead to 4-port hubs while
// tiers are left and the budget of addresses is more than the hub's other
// ports can take; every other port holds a function (every second one a
// burning-mode device) until the budget is spent; later ports stay empty.
void Fill(Topology& t, Hub& hub, int tier, int& budget, Shape& shape, int& names) {
    for (uint32_t i = 0; i < hub.portCount; ++i) {
        Port port;
        ++shape.ports;
        ++shape.nodes;
        if (budget > 0) {
            --budget;
            ++shape.devices;
            port.status = kDeviceConnected;
            shape.tiers = std::max(shape.tiers, tier + 1);
            if (i < 2 && tier + 1 < kMaxTier && budget > static_cast<int>(hub.portCount - i - 1)) {
                port.isHub = true;
                port.hub.reset(new Hub);
                port.hub->name = Utf8ToUtf16("USB#VID_05E3&PID_0610#" + std::to_string(++names));
                port.hub->driverKey = Utf8ToUtf16("{36FC9E60-C465-11CF-8056-444553540000}\\h" + std::to_string(names));
                port.hub->portCount = 4;
                Fill(t, *port.hub, tier + 1, budget, shape, names);
            } else {
                Device device;
                const bool burn = t.devices.size() % 2 == 0;
                device.driverKey = Utf8ToUtf16("{36FC9E60-C465-11CF-8056-444553540000}\\" + std::to_string(t.devices.size()));
                device.hardwareIdProperty = MultiString(
                    {Utf8ToUtf16(burn ? "USB\\VID_5A17&PID_C003&REV_0100" : "USB\\VID_046D&PID_C077&REV_7200")});
                device.interfacePath = Utf8ToUtf16("\\\\?\\usb#vid_5a17&pid_c003#" + std::to_string(t.devices.size()) +
                                                   "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
                device.classGuid = kGuidClassUsb;
                port.config = 1;
                port.device = static_cast<int>(t.devices.size());
                t.devices.push_back(std::move(device));
            }
        }
        hub.ports.push_back(std::move(port));
    }
}

Topology Generate(int controllers, int devicesPerController, Shape& shape) {
    Topology t;
    int names = 0;
    shape.nodes = 1;  // the root
    for (int c = 0; c < controllers; ++c) {
        HostController hc;
        hc.hasDescription = true;
        hc.description = Utf8ToUtf16("Intel(R) USB 3.0 eXtensible Host Controller #" + std::to_string(c));
        hc.interfacePath = Utf8ToUtf16("\\\\?\\pci#ven_8086&dev_a12f#" + std::to_string(c) +
                                       "#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}");
        hc.rootHub.reset(new Hub);
        hc.rootHub->name = Utf8ToUtf16("USB#ROOT_HUB30#" + std::to_string(c));
        hc.rootHub->portCount = 4;
        shape.nodes += 2;
        int budget = devicesPerController;
        Fill(t, *hc.rootHub, 1, budget, shape, names);
        t.hostControllers.push_back(std::move(hc));
    }
    return t;
}

void Scan(benchmark::State& state) {
    const int controllers = static_cast<int>(state.range(0));
    const int devices = static_cast<int>(state.range(1));
    Shape shape;
    SimPlatform platform(Generate(controllers, devices, shape));
    NullLogger logger;
    CUSBDeviceManager manager(&platform);
    manager.Initialize(&logger);
    HubMap map;

    // One scan first, so the simulation's own tables have grown already.
    manager.ScanDevices(&map);
    map.clear();
    manager.ReleaseDevices();

    platform.ResetCalls();
    const std::size_t before = g_live.load();
    g_peak = before;
    const std::size_t allocationsBefore = g_allocations.load();
    int32_t hubs = manager.ScanDevices(&map);
    const std::size_t peak = g_peak.load() - before;
    const std::size_t allocations = g_allocations.load() - allocationsBefore;
    const uint64_t calls = platform.CallCount();
    map.clear();
    manager.ReleaseDevices();

    for (auto _ : state) {
        platform.ResetCalls();
        benchmark::DoNotOptimize(manager.ScanDevices(&map));
        state.PauseTiming();
        map.clear();
        manager.ReleaseDevices();
        state.ResumeTiming();
    }
    state.counters["devices"] = controllers * devices;
    state.counters["ports"] = shape.ports;
    state.counters["tiers"] = shape.tiers;
    state.counters["hubs"] = hubs;
    state.counters["calls_per_port"] = static_cast<double>(calls) / shape.ports;
    state.counters["time_per_port"] =
        benchmark::Counter(shape.ports, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["peak_bytes_per_node"] = static_cast<double>(peak) / shape.nodes;
    state.counters["allocs_per_node"] = static_cast<double>(allocations) / shape.nodes;
}

// {controllers, devices per controller}: one controller's four ports, then
// trees growing to the 127 addresses of one controller, then up to eight
// controllers at the limit.
BENCHMARK(Scan)
    ->Args({1, 4})
    ->Args({1, 16})
    ->Args({1, 32})
    ->Args({1, 64})
    ->Args({1, 127})
    ->Args({2, 127})
    ->Args({4, 127})
    ->Args({8, 127})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
