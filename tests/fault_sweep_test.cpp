// Every platform request of a scan fails once, then from that request on,
// and every global-block allocation fails once; each scan must still end
// with a sound tree, a right result, a map of this tree's hubs and nothing
// left open.
//
// The oracle for a failed request is the same topology with that failure
// declared on the entity the request was about (the port whose connection
// information was asked for, the hub that was opened, ...): the scan must
// give exactly the tree, result, map and log of that topology, which the
// scan tests pin down line by line. So a failure changes the scan where it
// hit and nowhere else.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "sim/sim_topology.h"
#include "sim_scan.h"
#include "tree_check.h"

namespace {

using namespace vorn::sim;
using vorn::testing::CheckScan;
using vorn::testing::RenderTree;
using vorn::testing::SimScan;

// Where a request's subject sits in a topology, independent of any one
// parse of it.
struct Site {
    Request request;
    int hostController = -1;
    int device = -1;
    bool hasHub = false;
    int hubController = -1;
    std::vector<int> hubPorts;  // port indices from the root hub down
    uint32_t connectionIndex = 0;
    vorn::DevInfoList list = 0;
    bool failed = false;
};

struct Outcome {
    int32_t result = 0;
    std::vector<std::string> log;
    std::vector<uint64_t> callsAtLine;  // requests made when each line was logged
    std::string tree;
    std::vector<std::string> mapKeys;
    std::string soundness;
    Account account;
    std::vector<Site> calls;
    uint64_t allocations = 0;
    std::vector<uint64_t> allocationCalls;  // requests made before each allocation
};

void IndexHubs(const Hub* hub, int controller, std::vector<int>& path,
               std::map<const Hub*, std::pair<int, std::vector<int>>>& out) {
    out[hub] = {controller, path};
    for (std::size_t i = 0; i < hub->ports.size(); ++i) {
        if (!hub->ports[i].hub) continue;
        path.push_back(static_cast<int>(i));
        IndexHubs(hub->ports[i].hub.get(), controller, path, out);
        path.pop_back();
    }
}

Hub* HubAt(Topology& t, int controller, const std::vector<int>& ports) {
    Hub* hub = t.hostControllers.at(controller).rootHub.get();
    for (int i : ports) hub = hub->ports.at(i).hub.get();
    return hub;
}

Outcome ScanWith(const std::string& json, const std::function<void(Topology&)>& declare,
            const std::function<void(SimPlatform&)>& inject) {
    Topology topology = ParseTopology(json, "sweep");
    if (declare) declare(topology);
    SimScan scan(std::move(topology));
    Outcome out;
    scan.logger.onLine = [&](const vorn::LogEntry&) { out.callsAtLine.push_back(scan.platform.CallCount()); };
    scan.platform.KeepCallRecord(true);
    if (inject) inject(scan.platform);
    out.result = scan.Scan();
    out.log = scan.Log();
    out.tree = RenderTree(scan.Root());
    out.soundness = CheckScan(scan.Root(), scan.map, out.result);
    for (const auto& entry : scan.map) out.mapKeys.push_back(entry.first);
    out.allocations = scan.platform.AllocationCount();
    out.allocationCalls = scan.platform.AllocationCalls();

    std::map<const Hub*, std::pair<int, std::vector<int>>> hubs;
    const Topology& served = scan.platform.topology();
    for (std::size_t i = 0; i < served.hostControllers.size(); ++i) {
        std::vector<int> path;
        if (served.hostControllers[i].rootHub) IndexHubs(served.hostControllers[i].rootHub.get(), static_cast<int>(i), path, hubs);
    }
    for (const CallRecord& call : scan.platform.Calls()) {
        Site site;
        site.request = call.request;
        site.hostController = call.subject.hostController;
        site.device = call.subject.device;
        site.connectionIndex = call.subject.connectionIndex;
        site.list = call.subject.list;
        site.failed = call.failed;
        if (call.subject.hub) {
            site.hasHub = true;
            site.hubController = hubs.at(call.subject.hub).first;
            site.hubPorts = hubs.at(call.subject.hub).second;
        }
        out.calls.push_back(site);
    }
    out.account = scan.Release();
    return out;
}

// A realistic code for each kind of request.
uint32_t ErrorFor(Request request) {
    switch (request) {
        case Request::HostControllerList:
        case Request::DeviceList: return 8;  // ERROR_NOT_ENOUGH_MEMORY
        case Request::EnumDeviceInterfaces:
        case Request::EnumDeviceInfo: return 259;  // ERROR_NO_MORE_ITEMS
        case Request::InterfaceDetailSize:
        case Request::InterfaceDetail: return 1168;  // ERROR_NOT_FOUND: the device went away
        case Request::PropertyDeviceDesc:
        case Request::PropertyHardwareId:
        case Request::PropertyDriver: return 13;  // ERROR_INVALID_DATA
        case Request::CreateFile: return 5;  // ERROR_ACCESS_DENIED
        case Request::ConnectionInformation:
        case Request::DriverKeyName: return 1167;  // ERROR_DEVICE_NOT_CONNECTED
        default: return 31;  // ERROR_GEN_FAILURE
    }
}

// The topology that declares on its entities what failing request k (and,
// when persistent, every later request of its kind) does.
struct Prescription {
    std::function<void(Topology&)> declare;
    bool deviceListLines = false;  // lookups whose list failed add their own line
};

Prescription Prescribe(const Outcome& base, std::size_t k, bool persistent) {
    const Site& failing = base.calls[k - 1];
    const uint32_t error = ErrorFor(failing.request);
    // The device each lookup's list found, by the list the lookup made.
    std::map<vorn::DevInfoList, int> matched;
    for (const Site& call : base.calls) {
        if (call.request == Request::PropertyHardwareId) matched[call.list] = call.device;
    }
    std::vector<Site> affected;
    for (std::size_t i = k - 1; i < base.calls.size(); ++i) {
        if (i == k - 1 || (persistent && base.calls[i].request == failing.request)) affected.push_back(base.calls[i]);
    }
    Prescription p;
    p.deviceListLines = failing.request == Request::DeviceList;
    p.declare = [affected, matched, error](Topology& t) {
        std::size_t keep = t.hostControllers.size();
        auto lookupFindsNothing = [&](vorn::DevInfoList list) {
            auto found = matched.find(list);
            if (found != matched.end()) t.devices.at(found->second).listed = false;
        };
        for (const Site& c : affected) {
            Port* port = nullptr;
            Hub* hub = c.hasHub ? HubAt(t, c.hubController, c.hubPorts) : nullptr;
            if (hub && c.connectionIndex >= 1) {
                if (hub->ports.size() < c.connectionIndex) hub->ports.resize(c.connectionIndex);
                port = &hub->ports[c.connectionIndex - 1];
            }
            switch (c.request) {
                case Request::HostControllerList: t.failHostControllerList.Set(error); break;
                case Request::DeviceList: lookupFindsNothing(c.list); break;
                case Request::EnumDeviceInterfaces:
                    if (c.device >= 0) t.devices.at(c.device).hasInterface = false;
                    else if (c.hostController >= 0) keep = std::min(keep, static_cast<std::size_t>(c.hostController));
                    break;
                case Request::EnumDeviceInfo:
                    if (c.hostController >= 0) t.hostControllers.at(c.hostController).hasDescription = false;
                    else lookupFindsNothing(c.list);
                    break;
                case Request::InterfaceDetailSize:
                    t.devices.at(c.device).hasReportedDetailSize = true;
                    t.devices.at(c.device).reportedDetailSize = 0;
                    break;
                case Request::InterfaceDetail:
                    if (c.hostController >= 0) t.hostControllers.at(c.hostController).failInterfaceDetail.Set(error);
                    else t.devices.at(c.device).failInterfaceDetail.Set(error);
                    break;
                case Request::PropertyDeviceDesc: t.hostControllers.at(c.hostController).hasDescription = false; break;
                case Request::PropertyHardwareId: t.devices.at(c.device).failHardwareId.Set(error); break;
                case Request::PropertyDriver: {
                    auto found = matched.find(c.list);
                    if (found != matched.end() && found->second == c.device) lookupFindsNothing(c.list);
                    break;
                }
                case Request::CreateFile:
                    if (c.hostController >= 0) t.hostControllers.at(c.hostController).failOpen.Set(error);
                    else if (hub) hub->failOpen.Set(error);
                    break;
                case Request::RootHubName: t.hostControllers.at(c.hostController).failRootHubName.Set(error); break;
                case Request::NodeInformation: hub->failNodeInfo.Set(error); break;
                case Request::ConnectionInformation: port->failConnectionInfo.Set(error); break;
                case Request::DriverKeyName: port->failDriverKey.Set(error); break;
                case Request::ConnectionName: port->failConnectionName.Set(error); break;
                case Request::OtherList:
                case Request::PropertyOther:
                case Request::OtherIoctl: break;
            }
        }
        t.hostControllers.resize(keep);
    };
    return p;
}

// The line a failed request must log first, when it logs one.
std::string FirstLine(const Site& c, uint32_t e) {
    const std::string code = std::to_string(static_cast<int32_t>(e));
    switch (c.request) {
        case Request::HostControllerList: return "E Can not find any host controller, " + code + "\n";
        case Request::DeviceList: return "E Can not find  USB connect device\n";
        case Request::EnumDeviceInterfaces:
            return c.device < 0 ? "I Scan USB host controller complete\n" : "";
        case Request::InterfaceDetail: return c.hostController >= 0 ? "E Get host interface detail failed, " + code + "\n" : "";
        case Request::PropertyHardwareId: return "E SetupDiGetDeviceRegistryProperty, can not device describe\n";
        case Request::CreateFile:
            return c.hostController >= 0 ? "E open host controller failed, " + code + "\n" : "E Open Roothub failed, " + code + "\n";
        case Request::RootHubName: return "E Get root hub name failed\n";
        case Request::NodeInformation: return "E Get hub info failed, " + code + "\n";
        case Request::ConnectionInformation: return "E Unable to get device connection information, " + code + "\n";
        case Request::DriverKeyName:
            return "[Port" + std::to_string(c.connectionIndex - 1) + "]Unable to get driver key, " + code + "\n";
        case Request::ConnectionName:
            return "[Port" + std::to_string(c.connectionIndex - 1) + "]Unable to get hub symbolic link name\n";
        default: return "";
    }
}

std::size_t LinesBefore(const Outcome& base, uint64_t call) {
    std::size_t n = 0;
    while (n < base.callsAtLine.size() && base.callsAtLine[n] < call) ++n;
    return n;
}

void ExpectSound(const Outcome& o) {
    EXPECT_EQ(o.soundness, "");
    EXPECT_TRUE(o.account.Clean()) << o.account.Describe();
}

struct SweepCase {
    const char* name;
    std::function<std::string()> json;
};
// Names the case where GoogleTest would print its bytes (ctest -N, failures).
void PrintTo(const SweepCase& c, std::ostream* out) { *out << c.name; }

std::string ReadExample(const char* file) {
    std::ifstream in(std::string(VORN_EXAMPLES_DIR) + "/" + file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const char kBurn[] = R"("hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0100", "USB\\VID_5A17&PID_C003"])";

// Three controllers, hubs two deep, every kind of port, devices that are not
// on any port, an unlisted device and one without a device interface.
std::string Station() {
    const std::string burn = std::string("{\"device\": {") + kBurn + "}}";
    return std::string(R"({"hostControllers": [
      {"description": "Intel(R) USB 3.0 eXtensible Host Controller", "rootHub": {"name": "RH0", "ports": [
        null,
        )") + burn + R"(,
        {"hub": {"name": "H1", "ports": [
          {"device": {"hardwareIds": ["USB\\VID_046D&PID_C077&REV_7200"]}},
          )" + burn + R"(,
          {"status": 2},
          {"hub": {"name": "H2", "portCount": 4, "ports": [
            {"config": 0, "device": {)" + kBurn + R"(}},
            null,
            {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003"], "listed": false}}]}}]}},
        {"device": {)" + kBurn + R"(, "noInterface": true}},
        {"status": 1}]}},
      {"rootHub": {"name": "RH1", "ports": [)" + burn + R"(, {"hub": {"name": "H3", "portCount": 0}}]}},
      {"description": "AMD USB 3.10 eXtensible Host Controller", "rootHub": {"name": "RH2", "portCount": 6, "ports": [
        {"hub": {"name": "H4", "ports": [{"hub": {"name": "H5", "ports": [)" + burn + R"(]}}]}}]}}],
      "devices": [{"hardwareIds": ["USB\\VID_8087&PID_0029"]}, {"hardwareIds": ["USB\\VID_0BDA&PID_8153"]}]})";
}

// Seven tiers: a chain of hubs with a burning device beside each.
std::string Chain() {
    std::string hub = std::string("{\"device\": {") + kBurn + "}}";
    for (int level = 6; level >= 1; --level) {
        hub = "{\"hub\": {\"name\": \"T" + std::to_string(level) + "\", \"ports\": [" + hub + ", {\"device\": {" + kBurn +
              "}}]}}";
    }
    return R"({"hostControllers": [{"description": "D", "rootHub": {"name": "RH", "ports": [)" + hub + "]}}]}";
}

const SweepCase kSweeps[] = {
    {"Station", Station},
    {"SevenTiers", Chain},
    {"TwoControllersExample", [] { return ReadExample("two-controllers.json"); }},
    {"FailuresExample", [] { return ReadExample("failures.json"); }},
};

class FaultSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FaultSweep, EveryRequestFailingOnceOrFromThenOn) {
    const std::string json = GetParam().json();
    const Outcome base = ScanWith(json, nullptr, nullptr);
    ExpectSound(base);
    const std::size_t points = base.calls.size();
    ASSERT_GT(points, 0u);

    std::size_t reached = 0;
    for (bool persistent : {false, true}) {
        for (std::size_t k = 1; k <= points; ++k) {
            const Site& site = base.calls[k - 1];
            const uint32_t error = ErrorFor(site.request);
            SCOPED_TRACE(std::string(persistent ? "persistent" : "transient") + " failure of request " +
                         std::to_string(k) + ", " + RequestName(site.request));
            const Outcome failed =
                ScanWith(json, nullptr, [&](SimPlatform& p) { p.FailCall(k, error, persistent); });
            ExpectSound(failed);
            ASSERT_GE(failed.calls.size(), k);
            EXPECT_TRUE(failed.calls[k - 1].failed);
            reached += failed.calls[k - 1].failed;

            const Prescription prescription = Prescribe(base, k, persistent);
            const Outcome declared = ScanWith(json, prescription.declare, nullptr);
            ExpectSound(declared);
            std::vector<std::string> expectedLog = declared.log;
            const std::size_t before = LinesBefore(base, k);
            if (prescription.deviceListLines) {
                // A lookup whose list cannot be had says so, then the port
                // is another device; a declared topology has no such line.
                std::vector<std::string> withLines(expectedLog.begin(), expectedLog.begin() + before);
                bool first = true;
                for (std::size_t i = before; i < expectedLog.size(); ++i) {
                    const std::string& line = expectedLog[i];
                    const bool other = line.size() > 14 && line.compare(line.size() - 14, 14, "]Other device\n") == 0;
                    if (other && (first || persistent)) withLines.push_back("E Can not find  USB connect device\n");
                    first = first && !other;
                    withLines.push_back(line);
                }
                expectedLog = withLines;
            }
            EXPECT_EQ(failed.result, declared.result);
            EXPECT_EQ(failed.tree, declared.tree);
            EXPECT_EQ(failed.mapKeys, declared.mapKeys);
            EXPECT_EQ(failed.log, expectedLog);

            // Up to the failure the scan is the unfailed one; then comes the
            // failure's own line, if it has one.
            ASSERT_GE(failed.log.size(), before);
            EXPECT_TRUE(std::equal(base.log.begin(), base.log.begin() + before, failed.log.begin()));
            const std::string first = FirstLine(site, error);
            if (!first.empty()) {
                ASSERT_GT(failed.log.size(), before);
                const std::string& line = failed.log[before];
                EXPECT_TRUE(line.size() >= first.size() && line.compare(line.size() - first.size(), first.size(), first) == 0)
                    << line << " does not end in " << first;
            }
        }
    }
    // One request past the last reaches nothing: the sweep covered the scan.
    const Outcome past = ScanWith(json, nullptr, [&](SimPlatform& p) { p.FailCall(points + 1, 31, true); });
    EXPECT_EQ(past.tree, base.tree);
    EXPECT_EQ(past.log, base.log);

    EXPECT_EQ(reached, 2 * points);
    RecordProperty("injection_points", static_cast<int>(points));
    std::cout << "[ sweep    ] " << GetParam().name << ": " << points << " requests, each failed transient and "
              << "persistent (" << reached << " runs)\n";
}

TEST_P(FaultSweep, EveryGlobalBlockAllocationFailing) {
    const std::string json = GetParam().json();
    const Outcome base = ScanWith(json, nullptr, [](SimPlatform& p) { p.FailAllocation(~uint64_t(0)); });
    ExpectSound(base);
    const uint64_t blocks = base.allocations;
    ASSERT_GT(blocks, 0u);
    for (uint64_t n = 1; n <= blocks; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const Outcome failed = ScanWith(json, nullptr, [n](SimPlatform& p) { p.FailAllocation(n); });
        ExpectSound(failed);
        // A text that cannot be had is no text: it can only blank or prune.
        EXPECT_LE(std::count(failed.tree.begin(), failed.tree.end(), '\n'),
                  std::count(base.tree.begin(), base.tree.end(), '\n'));
        // Up to the step that wanted the block, the scan is the unfailed one:
        // the same requests about the same things, the same lines.
        const uint64_t made = base.allocationCalls.at(n - 1);
        ASSERT_GE(failed.calls.size(), made);
        for (uint64_t i = 0; i < made; ++i) {
            EXPECT_EQ(failed.calls[i].request, base.calls[i].request);
            EXPECT_EQ(failed.calls[i].hostController, base.calls[i].hostController);
            EXPECT_EQ(failed.calls[i].device, base.calls[i].device);
            EXPECT_EQ(failed.calls[i].hubPorts, base.calls[i].hubPorts);
            EXPECT_EQ(failed.calls[i].connectionIndex, base.calls[i].connectionIndex);
        }
        const std::size_t before = LinesBefore(base, made);
        ASSERT_GE(failed.log.size(), before);
        EXPECT_TRUE(std::equal(base.log.begin(), base.log.begin() + before, failed.log.begin()));
        // A root hub whose name cannot be had has no name to be opened by.
        if (made > 0 && base.calls[made - 1].request == Request::RootHubName) {
            ASSERT_GT(failed.log.size(), before + 1);
            EXPECT_EQ(failed.log[before + 1], "E Open Roothub failed, 2\n");
        }
    }
    RecordProperty("allocation_points", static_cast<int>(blocks));
    std::cout << "[ sweep    ] " << GetParam().name << ": " << blocks << " global-block allocations, each failed\n";
}

INSTANTIATE_TEST_SUITE_P(Topologies, FaultSweep, ::testing::ValuesIn(kSweeps),
                         [](const ::testing::TestParamInfo<SweepCase>& p) { return p.param.name; });

}  // namespace
