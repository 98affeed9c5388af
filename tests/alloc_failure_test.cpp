// The heap running out in the middle of a scan: the host sees bad_alloc,
// and nothing the library made may be lost with it. A replaced operator new
// fails the n-th allocation from a chosen point, for every n in turn, and
// counts the blocks made from that point that are still live once the
// tree, the manager and the platform are gone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <new>

#include "device/location_path.h"
#include "device/usb_device.h"
#include "sim_scan.h"
#include "tree_check.h"
#if defined(VORN_HAVE_CAPI)
#include "vornusbscan.h"
#endif

namespace {

std::atomic<long> g_failCountdown{0};  // 0: nothing fails
std::atomic<bool> g_tracking{false};
std::atomic<long> g_trackedLive{0};

// Every block carries a header telling whether it was made while tracking.
constexpr std::size_t kHeader = sizeof(std::max_align_t);

void* Allocate(std::size_t bytes) {
    if (g_failCountdown > 0 && --g_failCountdown == 0) throw std::bad_alloc();
    unsigned char* raw = static_cast<unsigned char*>(std::malloc(bytes + kHeader));
    if (!raw) throw std::bad_alloc();
    const bool tracked = g_tracking;
    raw[0] = tracked ? 1 : 0;
    if (tracked) ++g_trackedLive;
    return raw + kHeader;
}

void Release(void* block) noexcept {
    if (!block) return;
    unsigned char* raw = static_cast<unsigned char*>(block) - kHeader;
    if (raw[0]) --g_trackedLive;
    std::free(raw);
}

void* AllocateNoThrow(std::size_t bytes) noexcept {
    try {
        return Allocate(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace

void* operator new(std::size_t bytes) { return Allocate(bytes); }
void* operator new[](std::size_t bytes) { return Allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return AllocateNoThrow(bytes); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return AllocateNoThrow(bytes); }
void operator delete(void* block) noexcept { Release(block); }
void operator delete[](void* block) noexcept { Release(block); }
void operator delete(void* block, std::size_t) noexcept { Release(block); }
void operator delete[](void* block, std::size_t) noexcept { Release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Release(block); }

namespace {

using vorn::testing::SimScan;

// Tracks the blocks made from construction on and fails the n-th of them.
class FailNth {
public:
    explicit FailNth(long n) {
        g_trackedLive = 0;
        g_tracking = true;
        g_failCountdown = n;
    }
    ~FailNth() { Stop(); }
    void Stop() {
        g_failCountdown = 0;
        g_tracking = false;
    }
    static long Lost() { return g_trackedLive; }
};

// Runs `step` failing its 1st, 2nd, ... allocation until it completes;
// `after` checks what the failed step left (true: sound) before the blocks
// made during it are counted. Returns the allocations the step makes.
long Sweep(const std::function<void()>& step, const std::function<void(long, bool)>& after) {
    for (long n = 1;; ++n) {
        bool threw = false;
        {
            FailNth fail(n);
            try {
                step();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            fail.Stop();
            after(n, threw);
        }
        EXPECT_EQ(FailNth::Lost(), 0) << "allocation " << n << " failing loses blocks";
        if (!threw || n > 100000) return n - 1;
    }
}

// Hubs three deep, ports of every kind, two controllers: nodes attached at
// every level, location paths copied and extended, map entries made.
const char kStation[] = R"({"hostControllers": [
  {"description": "C0", "rootHub": {"name": "RH0", "ports": [
    {"hub": {"name": "H1", "ports": [
      {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0100"]}},
      {"hub": {"name": "H2", "ports": [null,
        {"hub": {"name": "H3", "ports": [null, null, null, null, null,
          {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0100"]}}]}}]}},
      {"device": {"hardwareIds": ["USB\\VID_046D&PID_C077"]}}]}},
    null,
    {"status": 2},
    {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003"]}, "config": 0}]}},
  {"description": "C1", "rootHub": {"name": "RH1", "ports": [
    {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0200"]}},
    {"fail": {"connectionInfo": 31}}, null, null, null]}}]})";

TEST(AllocationFailure, EveryAllocationOfAScanFailingLosesNothing) {
    { SimScan warmUp(kStation); warmUp.Scan(); }  // the library's one-time statics

    long allocations = 0;
    for (long n = 1;; ++n) {
        // Made before the tracking and destroyed within it, so the blocks
        // that the platform and the logger make during the scan count too.
        std::unique_ptr<SimScan> scan(new SimScan(kStation));
        bool threw = false;
        {
            FailNth fail(n);
            try {
                scan->Scan();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            fail.Stop();
            // What a host does after any scan: empty its map, release.
            vorn::sim::Account account = scan->Release();
            EXPECT_EQ(scan->Root(), nullptr) << "allocation " << n;
            EXPECT_EQ(account.lists + account.handles + account.blocks, 0)
                << "allocation " << n << ": " << account.Describe();
            scan.reset();
        }
        EXPECT_EQ(FailNth::Lost(), 0) << "allocation " << n << " failing loses blocks";
        if (!threw) break;
        allocations = n;
    }
    std::cout << "[ sweep    ] " << allocations << " allocations of one scan each failed in turn\n";
    EXPECT_GT(allocations, 100);
}

TEST(AllocationFailure, NodesAndLocationPathsKeepWhatTheyHeld) {
    // A child with a subtree of its own, added when growing the children
    // fails: destroyed with its subtree, not lost.
    std::unique_ptr<CUSBDevice> parent(new CUSBDevice(USB_TYPE_HUB));
    for (int i = 0; i < 4; ++i) parent->AddChild(new CUSBDevice(USB_TYPE_NO_DEVICE));
    Sweep(
        [&] {
            std::unique_ptr<CUSBDevice> child(new CUSBDevice(USB_TYPE_HUB));
            child->AddChild(new CUSBDevice(USB_TYPE_OTHER_DEVICE));
            child->GetLocationPath()->ResetToText("a text too long for the string's own room");
            parent->AddChild(child.release());
        },
        [&](long n, bool threw) {
            EXPECT_EQ(parent->GetChildCount(), threw ? 4u : 5u) << "allocation " << n;
            if (!threw) parent.reset();
        });

    struct PathCase {
        const char* label;
        std::function<void(vorn::LocationPath&, vorn::LocationPath&)> change;
        std::string after;
    };
    const PathCase cases[] = {
        {"reset to text", [](vorn::LocationPath& p, vorn::LocationPath&) {
             p.ResetToText("Intel(R) USB 3.0 eXtensible Host Controller - 1.0 (Microsoft)");
         }, "Intel(R) USB 3.0 eXtensible Host Controller - 1.0 (Microsoft)"},
        {"append a number", [](vorn::LocationPath& p, vorn::LocationPath&) { p.AppendNumber(12); },
         "A long enough host controller description/P3/P5/P12"},
        {"copy another path", [](vorn::LocationPath& p, vorn::LocationPath& other) { p.CopyFrom(other); },
         "Another long host controller description/P7"},
    };
    const std::string before = "A long enough host controller description/P3/P5";
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::unique_ptr<vorn::LocationPath> path, other;
        // Both made and rendered outside the tracking, and destroyed within
        // it, after every run.
        auto make = [&] {
            path.reset(new vorn::LocationPath);
            path->ResetToText("A long enough host controller description");
            path->AppendNumber(3);
            path->AppendNumber(5);
            path->Render();
            other.reset(new vorn::LocationPath);
            other->ResetToText("Another long host controller description");
            other->AppendNumber(7);
            other->Render();
        };
        make();
        Sweep([&] { c.change(*path, *other); },
              [&](long n, bool threw) {
                  // A failed change leaves the path as it was; a done one
                  // renders the new way.
                  EXPECT_EQ(path->Render(), threw ? before : c.after) << "allocation " << n;
                  path.reset();
                  other.reset();
                  make();
              });
    }
}

}  // namespace

#if defined(VORN_HAVE_CAPI) && !defined(_WIN32)
// The C interface, whose library takes its allocations from this operator
// new too: every allocation of a scan failing in turn gives
// VORNUSB_ERROR_NO_MEMORY and no scan, never an exception, and loses
// nothing. (A Windows DLL has its own run-time and heap functions.)
TEST(AllocationFailure, TheCInterfaceAnswersNoMemoryAndLosesNothing) {
    const std::string station = VORN_EXAMPLES_DIR "/burn-station.json";
    long allocations = 0;
    for (long n = 1;; ++n) {
        vornusb_scan* scan = nullptr;
        int status;
        {
            FailNth fail(n);
            status = vornusb_scan_topology(station.c_str(), nullptr, nullptr, &scan);
            fail.Stop();
            vornusb_scan_free(scan);
        }
        EXPECT_EQ(FailNth::Lost(), 0) << "allocation " << n << " failing loses blocks";
        if (status == VORNUSB_OK) break;
        EXPECT_EQ(status, VORNUSB_ERROR_NO_MEMORY) << "allocation " << n;
        EXPECT_EQ(scan, nullptr) << "allocation " << n;
        allocations = n;
        if (n > 100000) break;
    }
    std::cout << "[ sweep    ] " << allocations << " allocations of one C interface scan each failed in turn\n";
    EXPECT_GT(allocations, 100);
}
#endif
