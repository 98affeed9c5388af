// vornusbscan.dll, the C interface as it ships (32 or 64-bit), scanned
// through its real imports: its import slots go to the shims of
// harness_shims.cpp, so that a scan of the machine (vornusb_scan_machine:
// the DLL's own Windows platform, SetupAPI and DeviceIoControl) runs on the
// simulated platform of a topology file. For every file it must give the
// very tree, status and log lines that the DLL's scan of the file itself
// gives (vornusb_scan_topology: the simulated platform inside the DLL, no
// Windows call at all). Then every request failed once and from then on,
// and every global block failed, spread over the scan: each scan must end
// with a status and leave no list, handle or block open.
//
// Arguments: topology files or folders of them; --points N: at most N
// failure points per kind and file (default 200).
#include <vornusbscan.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness_cases.h"
#include "harness_shims.h"

namespace {

using namespace vorn;
using namespace vorn::harness;

// What a hub tells of itself beside its name (IDs, texts) is left out: the
// simulated platform answers it straight, the Windows backend reads only
// its descriptors through the parent's port (src/sim/windows_view.h is
// the same view of the platform).
void Node(std::ostringstream& out, const vornusb_node* node, int depth) {
    const int32_t type = vornusb_node_type(node);
    const bool hub = type == VORNUSB_TYPE_HUB || type == VORNUSB_TYPE_ROOT_HUB;
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << type << " [" << vornusb_node_name(node) << "] ["
        << vornusb_node_location(node) << "] [" << vornusb_node_device_path(node) << "] key ["
        << vornusb_node_port_key(node) << "] hub " << vornusb_node_hub_number(node) << " of "
        << vornusb_node_parent_hub_number(node) << " port " << vornusb_node_port_number(node) << "/"
        << vornusb_node_port_index(node) << " flags " << vornusb_node_flags(node) << " [" << vornusb_node_hardware_id(node)
        << "] " << vornusb_node_class_guid(node) << " cause " << vornusb_node_cause(node) << "/"
        << vornusb_node_cause_detail(node);
    if (!hub) {
        out << " ids " << vornusb_node_vendor_id(node) << ":" << vornusb_node_product_id(node) << " ["
            << vornusb_node_manufacturer(node) << "] [" << vornusb_node_product(node) << "] ["
            << vornusb_node_serial_number(node) << "]";
    }
    out << "\n";
    for (std::size_t i = 0; i < vornusb_node_child_count(node); ++i) {
        const vornusb_node* child = vornusb_node_child(node, i);
        if (vornusb_node_parent(child) != node) out << "(a child whose parent is another node)\n";
        Node(out, child, depth + 1);
    }
}

void CollectLine(void* context, int level, const char* line) {
    *static_cast<std::string*>(context) += std::to_string(level) + " " + line;
}

// A scan's status, hub count, tree, burning-mode devices and log lines.
std::string Report(int status, vornusb_scan* scan, const std::string& log) {
    std::ostringstream out;
    out << "status " << status << "\n";
    if (scan) {
        out << "hubs " << vornusb_scan_hub_count(scan) << "\n";
        Node(out, vornusb_scan_root(scan), 0);
        for (std::size_t i = 0; i < vornusb_scan_burn_device_count(scan); ++i) {
            out << "burning " << vornusb_node_location(vornusb_scan_burn_device(scan, i)) << "\n";
        }
        vornusb_scan_free(scan);
    }
    return out.str() + log;
}

bool Scanned(int status) { return status == VORNUSB_OK || status == VORNUSB_ERROR_MODULE_PATH; }

std::vector<std::filesystem::path> Files(const std::string& where) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(where)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(where)) {
            if (entry.is_regular_file() && entry.path().extension() == ".json") files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
    } else {
        files.push_back(where);
    }
    return files;
}

// At most most points from 1 to total, spread evenly, both ends included.
std::vector<uint64_t> Points(uint64_t total, uint64_t most) {
    std::vector<uint64_t> points;
    if (total == 0) return points;
    if (total <= most) {
        for (uint64_t i = 1; i <= total; ++i) points.push_back(i);
        return points;
    }
    for (uint64_t i = 0; i < most; ++i) points.push_back(1 + (most == 1 ? 0 : i * (total - 1) / (most - 1)));
    return points;
}

struct File {
    std::string path;
    std::string json;
    std::string expected;  // the DLL's own scan of the file
};

// The machine scan through the shims, on the file's simulated platform with
// the injection; what it left open goes into *left.
std::string ScanThroughImports(const File& file, const Injection& injection, int* status, uint64_t* requests,
                               uint64_t* allocations, std::string* left) {
    Source source;
    source.name = file.path;
    source.json = file.json;
    Stack stack = source.Make();
    InjectRequests(*stack.sim, injection);
    BeginShimmedScan(stack, injection);
    std::string log;
    vornusb_scan* scan = nullptr;
    *status = vornusb_scan_machine(CollectLine, &log, &scan);
    *requests = stack.sim->CallCount();
    *allocations = ShimmedAllocations();
    const std::string report = Report(*status, scan, log);
    const sim::Account account = stack.sim->GetAccount();
    Outcome outcome;
    outcome.misuses = account.misuses;
    EndShimmedScan(account, &outcome);
    std::ostringstream open;
    if (account.lists || account.handles || outcome.blocks) {
        open << " open: " << account.lists << " lists, " << account.handles << " handles, " << outcome.blocks
             << " blocks";
    }
    for (const std::string& misuse : outcome.misuses) open << " misuse: " << misuse;
    *left = open.str();
    return report;
}

}  // namespace

int main(int argc, char** argv) {
    HMODULE module = ::GetModuleHandleW(L"vornusbscan.dll");
    if (!module || !InModule(module, reinterpret_cast<const void*>(&vornusb_scan_machine))) {
        // The import slot's target, not a copy linked in: the address of an
        // imported function is its slot's value, which lies in the DLL.
        std::fprintf(stderr, "capi harness: vornusbscan.dll is not loaded, or its scan is not the DLL's\n");
        return 2;
    }
    uint64_t most = 200;
    std::vector<File> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--points") == 0 && i + 1 < argc) {
            most = std::stoull(argv[++i]);
            continue;
        }
        for (const auto& path : Files(argv[i])) {
            File file;
            file.path = path.string();
            std::ifstream in(path, std::ios::binary);
            file.json.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            std::string log;
            vornusb_scan* scan = nullptr;
            const int status = vornusb_scan_topology(file.path.c_str(), CollectLine, &log, &scan);
            // Files the reader refuses are its own tests' business.
            if (!Scanned(status)) continue;
            file.expected = Report(status, scan, log);
            files.push_back(std::move(file));
        }
    }

    // The control run: Wine's own SetupAPI, which has no host controller.
    {
        vornusb_scan* scan = nullptr;
        const int status = vornusb_scan_machine(nullptr, nullptr, &scan);
        const bool empty = Scanned(status) && vornusb_node_child_count(vornusb_scan_root(scan)) == 0;
        vornusb_scan_free(scan);
        if (!empty) {
            std::fprintf(stderr, "capi harness: the control run without the patch found controllers\n");
            return 2;
        }
    }
    std::string unserved;
    int patched = 0;
    // The topology reader's file calls (std::filesystem), which only
    // vornusb_scan_topology makes: the machine scan never reaches them.
    // And the watch's (vornusb_watch_*): its waits, clocks and
    // notifications, which no scan makes.
    const std::set<std::string> reader = {
        "CreateHardLinkW", "DeleteFileW", "FindFirstVolumeW", "FindNextVolumeW", "FindVolumeClose",
        "GetDiskFreeSpaceExW", "GetFileAttributesW", "GetFileInformationByHandle", "GetFileSizeEx", "GetFileType",
        "GetFullPathNameW", "GetTempPathW", "GetVolumeInformationW", "MoveFileExW", "RemoveDirectoryW",
        "SetEndOfFile", "SetFilePointer",
        "CreateEventW", "FileTimeToSystemTime", "FindCloseChangeNotification", "FindFirstChangeNotificationW",
        "FindNextChangeNotification", "GetProcessTimes", "GetSystemTimeAdjustment", "GetThreadTimes",
        "QueryPerformanceCounter", "QueryPerformanceFrequency", "SetSystemTime",
        "user32.dll:CreateWindowExW", "user32.dll:DefWindowProcW", "user32.dll:DestroyWindow",
        "user32.dll:DispatchMessageW", "user32.dll:MsgWaitForMultipleObjects", "user32.dll:PeekMessageW",
        "user32.dll:RegisterClassExW", "user32.dll:RegisterDeviceNotificationW", "user32.dll:TranslateMessage",
        "user32.dll:UnregisterDeviceNotification"};
    if (!PatchImports(module, std::set<std::string>(), &unserved, &patched, reader)) {
        std::fprintf(stderr, "capi harness: vornusbscan.dll imports what the harness does not serve:%s\n",
                     unserved.c_str());
        return 2;
    }
    std::fprintf(stderr, "capi harness: %d import slots of vornusbscan.dll patched, code page %u\n", patched,
                 ::GetACP());

    int failures = 0;
    uint64_t scans = 0;
    for (const File& file : files) {
        int status = 0;
        uint64_t requests = 0, allocations = 0;
        std::string left;
        const std::string got = ScanThroughImports(file, Injection(), &status, &requests, &allocations, &left);
        ++scans;
        if (got != file.expected || !left.empty()) {
            std::fprintf(stderr, "capi harness: %s: the scan through the imports differs from the file's%s\n"
                         "---- through the imports:\n%s---- of the file:\n%s",
                         file.path.c_str(), left.c_str(), got.c_str(), file.expected.c_str());
            if (++failures >= 3) return 1;
            continue;
        }
        const struct {
            Injection::Kind kind;
            uint64_t total;
        } kinds[] = {{Injection::FailOnce, requests}, {Injection::FailFrom, requests}, {Injection::FailBlock, allocations}};
        for (const auto& kind : kinds) {
            for (uint64_t n : Points(kind.total, most)) {
                Injection injection;
                injection.kind = kind.kind;
                injection.n = n;
                uint64_t unusedRequests = 0, unusedAllocations = 0;
                const std::string report =
                    ScanThroughImports(file, injection, &status, &unusedRequests, &unusedAllocations, &left);
                ++scans;
                if (!Scanned(status) || !left.empty()) {
                    std::fprintf(stderr, "capi harness: %s, failure %d at %llu: status %d%s\n%s", file.path.c_str(),
                                 static_cast<int>(kind.kind), static_cast<unsigned long long>(n), status,
                                 left.c_str(), report.c_str());
                    if (++failures >= 3) return 1;
                }
            }
        }
    }
    std::fprintf(stderr, "capi harness: %zu files, %llu scans through the imports, %d failed\n", files.size(),
                 static_cast<unsigned long long>(scans), failures);
    return failures == 0 && !files.empty() ? 0 : 1;
}
