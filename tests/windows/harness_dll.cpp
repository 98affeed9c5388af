// The shipped DLL, scanned through its real imports: before the first scan
// through them, the DLL's import address table is rewritten so that its
// system calls land in the shims of harness_shims.cpp, which answer from the
// simulated platform of each case.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "harness_cases.h"
#include "harness_shims.h"

namespace {

using namespace vorn;
using namespace vorn::harness;

class DllSide : public Side {
public:
    explicit DllSide(IUSBDeviceManager* manager) : m_manager(manager) {}

    Outcome Scan(Stack& stack, const Injection& injection) override {
        InjectRequests(*stack.sim, injection);
        BeginShimmedScan(stack, injection);
        Outcome outcome;
        LogCollector logger;
        m_manager->Initialize(&logger);
        HubMap map;
        outcome.result = m_manager->ScanDevices(&map);
        outcome.requests = stack.sim->CallCount();
        outcome.allocations = ShimmedAllocations();
        Render(map, &outcome);
        map.clear();
        m_manager->ReleaseDevices();
        m_manager->Initialize(nullptr);
        const sim::Account account = stack.sim->GetAccount();
        outcome.log = logger.Entries();
        outcome.lists = account.lists;
        outcome.handles = account.handles;
        outcome.misuses = account.misuses;
        EndShimmedScan(account, &outcome);
        return outcome;
    }

private:
    IUSBDeviceManager* m_manager;
};

// --host-orders FILE: the calling orders a careless host breaks, through
// the DLL on a machine with hubs. The first of two scans into one map is
// read after the release (which destroys the second tree only), and a tree
// held at Exit is read after it: both must read as the lone scan did.
int HostOrders(IUSBDeviceManager* manager, const char* file) {
    std::FILE* in = std::fopen(file, "rb");
    if (!in) {
        std::fprintf(stderr, "dll harness: %s cannot be read\n", file);
        return 2;
    }
    Source source;
    source.name = file;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) source.json.append(chunk, n);
    std::fclose(in);
    Stack stack = source.Make();
    BeginShimmedScan(stack, Injection());
    LogCollector logger;
    manager->Initialize(&logger);
    auto read = [](const HubMap& map) {
        Outcome outcome;
        Render(map, &outcome);
        return outcome.tree + outcome.map;
    };
    HubMap twice;
    const int32_t hubs = manager->ScanDevices(&twice);
    const std::string lone = read(twice);
    manager->ScanDevices(&twice);
    manager->ReleaseDevices();
    const std::string first = read(twice);
    twice.clear();  // the first tree is the host's leak now
    HubMap kept;
    manager->ScanDevices(&kept);
    manager->Initialize(nullptr);
    manager->Exit();
    const std::string held = read(kept);
    kept.clear();
    StopShimming();
    int failures = 0;
    if (hubs < 2) ++failures;
    if (first != lone) {
        std::fprintf(stderr, "dll harness: the first tree after the second one's release:\n%s\nalone:\n%s\n",
                     first.c_str(), lone.c_str());
        ++failures;
    }
    if (held != lone) {
        std::fprintf(stderr, "dll harness: the tree after Exit:\n%s\nalone:\n%s\n", held.c_str(), lone.c_str());
        ++failures;
    }
    std::printf("dll harness: %d hubs; the trees read alike after the release and after Exit: %s\n",
                static_cast<int>(hubs), failures == 0 ? "yes" : "no");
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    HMODULE module = ::GetModuleHandleW(L"VornUsbScanX3.dll");
    if (!module) {
        std::fprintf(stderr, "dll harness: VornUsbScanX3.dll is not loaded\n");
        return 2;
    }
    IUSBDeviceManager* manager = IUSBDeviceManager::Instance();
    if (!manager || !InModule(module, *reinterpret_cast<void**>(manager))) {
        std::fprintf(stderr, "dll harness: the manager is not the DLL's\n");
        return 2;
    }
    std::fprintf(stderr, "dll harness: code page %u\n", ::GetACP());

    // The control run: the real platform underneath, which under Wine has
    // no USB host controller.
    {
        LogCollector logger;
        manager->Initialize(&logger);
        HubMap map;
        const int32_t result = manager->ScanDevices(&map);
        const bool empty = result == 0 && map.empty() && logger.Text().find("Host:") == std::string::npos;
        map.clear();
        manager->ReleaseDevices();
        manager->Initialize(nullptr);
        if (!empty) {
            std::fprintf(stderr, "dll harness: the control run without the patch found controllers:\n%s",
                         logger.Text().c_str());
            return 2;
        }
    }

    // --withhold NAME: the harness acts as if it did not serve NAME, to show
    // that such an import stops it.
    std::set<std::string> withheld;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--withhold") == 0 && i + 1 < argc) {
            withheld.insert(argv[++i]);
        } else {
            args.push_back(argv[i]);
        }
    }
    std::string unserved;
    int patched = 0;
    if (!PatchImports(module, withheld, &unserved, &patched)) {
        std::fprintf(stderr, "dll harness: the DLL imports what the harness does not serve:%s\n", unserved.c_str());
        return 2;
    }
    std::fprintf(stderr, "dll harness: %d import slots patched\n", patched);
    if (args.size() == 3 && std::strcmp(args[1], "--host-orders") == 0) return HostOrders(manager, args[2]);
    DllSide side(manager);
    const int code = Run(static_cast<int>(args.size()), args.data(), side, "dll");
    manager->Exit();
    return code;
}
