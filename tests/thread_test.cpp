// A host with more than one thread: a UI thread and a polling thread that
// both scan, one that releases while another scans, threads that race for
// the one manager. The library takes the calls one at a time; every scan
// must come out whole, as if it had run alone. A host's own rule, that scan,
// read, clear and release run as one unit on one thread at a time, is kept
// by some of these and broken on purpose by others, which then own the trees
// the library forgot. Built on its own so that the ThreadSanitizer stage
// runs just these.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "device/usb_device_details.h"
#include "manager/usb_device_manager.h"
#include "log_collector.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "sim_scan.h"
#include "tree_check.h"

namespace {

using vorn::LogCollector;
using vorn::testing::LogLines;
using vorn::testing::SimScan;

// Two controllers, hubs two deep, burning devices, other devices, empty
// ports and a failing port: enough requests that unserialised scans would
// meet in the scratch buffer and the log.
const char kStation[] = R"({"hostControllers": [
  {"description": "C0", "rootHub": {"name": "RH0", "ports": [
    {"hub": {"name": "H1", "ports": [
      {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0100"]}},
      {"hub": {"name": "H2", "ports": [null,
        {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0100"]}}]}},
      {"device": {"hardwareIds": ["USB\\VID_046D&PID_C077"]}}]}},
    null,
    {"status": 2},
    {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003"]}, "config": 0}]}},
  {"description": "C1", "rootHub": {"name": "RH1", "ports": [
    {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0200"]}},
    {"fail": {"connectionInfo": 31}}]}}]})";

struct Reference {
    int32_t result = 0;
    std::string tree;
    std::vector<std::string> log;
};

Reference ScanAlone() {
    SimScan scan(kStation);
    Reference reference;
    reference.result = scan.Scan();
    reference.tree = vorn::testing::RenderTree(scan.Root());
    reference.log = scan.Log();
    return reference;
}

// The root of the tree that a host's map points into.
CUSBDevice* RootOf(const HubMap& map) {
    if (map.empty()) return nullptr;
    CUSBDevice* node = static_cast<CUSBDevice*>(map.begin()->second);
    while (node->GetParent() != nullptr) node = node->GetParent();
    return node;
}

std::vector<std::string> Repeated(const std::vector<std::string>& lines, int times) {
    std::vector<std::string> all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), lines.begin(), lines.end());
    return all;
}

TEST(Threads, ScansFromSeveralThreadsEachComeOutWhole) {
    const Reference reference = ScanAlone();
    vorn::sim::SimPlatform platform(vorn::sim::ParseTopology(kStation, "test"));
    CUSBDeviceManager manager(&platform);
    LogCollector logger;
    manager.Initialize(&logger);

    constexpr int kThreads = 3;
    constexpr int kScans = 15;
    struct Outcome {
        std::vector<CUSBDevice*> roots;
        std::vector<std::string> faults;
    };
    std::vector<Outcome> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kScans; ++i) {
                // Nobody releases here, so each thread may read its own
                // trees while the others scan.
                HubMap map;
                const int32_t result = manager.ScanDevices(&map);
                CUSBDevice* root = RootOf(map);
                if (!root) {
                    outcomes[t].faults.push_back("a scan filled no map");
                    continue;
                }
                outcomes[t].roots.push_back(root);
                std::string fault = vorn::testing::CheckScan(root, map, result);
                if (fault.empty() && result != reference.result) fault = "result " + std::to_string(result);
                if (fault.empty() && vorn::testing::RenderTree(root) != reference.tree) fault = "a different tree";
                if (!fault.empty()) outcomes[t].faults.push_back(fault);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    // Each scan's lines in one piece: the log is the lone scan's, repeated.
    EXPECT_EQ(LogLines(logger.Entries()), Repeated(reference.log, kThreads * kScans));

    // Every scan but the last was forgotten by the next one, and no call of
    // the library destroys those: the test, a host that broke the order on
    // purpose, owns them.
    CUSBDevice* held = manager.RootDevice();
    std::set<CUSBDevice*> roots;
    for (const Outcome& outcome : outcomes) {
        for (const std::string& fault : outcome.faults) ADD_FAILURE() << fault;
        roots.insert(outcome.roots.begin(), outcome.roots.end());
    }
    EXPECT_EQ(roots.size(), static_cast<std::size_t>(kThreads * kScans));
    EXPECT_EQ(roots.count(held), 1u);
    manager.ReleaseDevices();
    for (CUSBDevice* root : roots) {
        if (root != held) delete root;
    }
    EXPECT_TRUE(platform.GetAccount().Clean()) << platform.GetAccount().Describe();
}

TEST(Threads, ReleaseAndInitializeFromOtherThreadsWaitForTheScan) {
    const Reference reference = ScanAlone();
    vorn::sim::SimPlatform platform(vorn::sim::ParseTopology(kStation, "test"));
    CUSBDeviceManager manager(&platform);
    LogCollector logger;
    manager.Initialize(&logger);

    constexpr int kScans = 30;
    std::atomic<bool> done{false};
    std::vector<int32_t> results;
    std::thread scanner([&] {
        for (int i = 0; i < kScans; ++i) {
            // The other thread may release this tree at any time after the
            // scan returns: the map is emptied unread.
            HubMap map;
            results.push_back(manager.ScanDevices(&map));
            map.clear();
            manager.ReleaseDevices();
        }
        done = true;
    });
    std::thread releaser([&] {
        while (!done) manager.ReleaseDevices();
    });
    std::thread initializer([&] {
        while (!done) manager.Initialize(&logger);
    });
    scanner.join();
    releaser.join();
    initializer.join();

    EXPECT_EQ(results, std::vector<int32_t>(kScans, reference.result));
    EXPECT_EQ(LogLines(logger.Entries()), Repeated(reference.log, kScans));
    EXPECT_EQ(manager.RootDevice(), nullptr);
    EXPECT_TRUE(platform.GetAccount().Clean()) << platform.GetAccount().Describe();
}

TEST(Threads, DestroyingTheManagerWaitsForTheScanInProgress) {
    vorn::sim::SimPlatform platform(vorn::sim::ParseTopology(kStation, "test"));
    const std::size_t before = CUSBDetailedDevice::LiveCount();
    CUSBDeviceManager* manager = new CUSBDeviceManager(&platform);
    LogCollector logger;
    std::atomic<bool> scanning{false};
    logger.onLine = [&](const vorn::LogEntry&) {
        if (scanning.exchange(true)) return;
        // Only widens the window in which the other thread comes to destroy
        // the manager; the outcome does not depend on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    manager->Initialize(&logger);

    HubMap map;
    int32_t result = -1;
    std::thread scanner([&] { result = manager->ScanDevices(&map); });
    std::thread destroyer([&] {
        while (!scanning) std::this_thread::yield();
        delete manager;
    });
    scanner.join();
    destroyer.join();

    // The scan ran to its end; the manager went after it and left the tree
    // whole, for the host to read.
    EXPECT_EQ(result, ScanAlone().result);
    CUSBDevice* root = RootOf(map);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(vorn::testing::CheckScan(root, map, result), "");
    map.clear();
    delete root;  // the destroyed manager destroyed nothing of it
    EXPECT_EQ(CUSBDetailedDevice::LiveCount(), before);
    EXPECT_TRUE(platform.GetAccount().Clean()) << platform.GetAccount().Describe();
}

// The C++ host's rule: scan, read, clear and release as one unit, on one
// thread at a time. Threads that hold the host's own lock around the unit
// each read their own tree whole and leave no tree behind.
TEST(Threads, ScanReadAndReleaseAsOneUnitPerThreadLeaveNoTree) {
    const Reference reference = ScanAlone();
    vorn::sim::SimPlatform platform(vorn::sim::ParseTopology(kStation, "test"));
    const std::size_t before = CUSBDetailedDevice::LiveCount();
    {
        CUSBDeviceManager manager(&platform);
        std::mutex unit;
        std::vector<std::string> faults[2];
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 50; ++i) {
                    std::lock_guard<std::mutex> hold(unit);
                    HubMap map;
                    const int32_t result = manager.ScanDevices(&map);
                    std::string fault = vorn::testing::CheckScan(RootOf(map), map, result);
                    if (fault.empty() && vorn::testing::RenderTree(RootOf(map)) != reference.tree)
                        fault = "a different tree";
                    if (!fault.empty()) faults[t].push_back(fault);
                    map.clear();
                    manager.ReleaseDevices();
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (const auto& list : faults) {
            for (const std::string& fault : list) ADD_FAILURE() << fault;
        }
        EXPECT_EQ(manager.RootDevice(), nullptr);
    }
    EXPECT_EQ(CUSBDetailedDevice::LiveCount(), before);
    EXPECT_TRUE(platform.GetAccount().Clean()) << platform.GetAccount().Describe();
}

// Two threads that break the unit: the second scan forgets the first one's
// tree, and the first thread's release destroys the second's tree, not its
// own, which stays readable and which no later call destroys. The order the
// rule forbids; the tree left over is the leak the host chose, so this test
// ends it itself.
TEST(Threads, ABrokenUnitLeavesTheForgottenTreeToTheHost) {
    vorn::sim::SimPlatform platform(vorn::sim::ParseTopology(kStation, "test"));
    const std::size_t before = CUSBDetailedDevice::LiveCount();
    CUSBDevice* first = nullptr;
    {
        CUSBDeviceManager manager(&platform);
        HubMap firstMap, secondMap;
        int32_t firstResult = 0;
        std::thread([&] {
            firstResult = manager.ScanDevices(&firstMap);
            first = manager.RootDevice();
        }).join();
        const std::size_t oneTree = CUSBDetailedDevice::LiveCount() - before;
        std::thread([&] { manager.ScanDevices(&secondMap); }).join();
        std::thread([&] { manager.ReleaseDevices(); }).join();
        secondMap.clear();  // its tree is gone: emptied unread
        EXPECT_EQ(CUSBDetailedDevice::LiveCount(), before + oneTree);
        EXPECT_EQ(vorn::testing::CheckScan(first, firstMap, firstResult), "");
        std::thread([&] { manager.ReleaseDevices(); }).join();  // nothing held
        firstMap.clear();
    }
    EXPECT_NE(CUSBDetailedDevice::LiveCount(), before);
    delete first;
    EXPECT_EQ(CUSBDetailedDevice::LiveCount(), before);
    EXPECT_TRUE(platform.GetAccount().Clean()) << platform.GetAccount().Describe();
}

TEST(Threads, InstanceAndExitRaceForTheOneManager) {
    constexpr int kThreads = 4;
    // All at once on the first call: one manager, and all see it.
    {
        std::atomic<int> ready{0};
        std::vector<IUSBDeviceManager*> seen(kThreads, nullptr);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                ++ready;
                while (ready < kThreads) std::this_thread::yield();
                seen[t] = IUSBDeviceManager::Instance();
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (IUSBDeviceManager* manager : seen) EXPECT_EQ(manager, seen[0]);
        ASSERT_NE(seen[0], nullptr);
        seen[0]->Exit();
    }
    // Creation and destruction interleaved: every manager made is destroyed
    // exactly once (the sanitizers see a double or a lost one). Exit acts
    // on the one manager whatever object it is called on; the pointers
    // Instance returns are not used, as another thread may have ended that
    // manager already, which a host must not do.
    {
        vorn::sim::SimPlatform platform(vorn::sim::ParseTopology(kStation, "test"));
        CUSBDeviceManager anchor(&platform);
        std::atomic<int> made{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    if (IUSBDeviceManager::Instance() != nullptr) ++made;
                    anchor.Exit();
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(made, kThreads * 50);
        anchor.Exit();
    }
}

}  // namespace
