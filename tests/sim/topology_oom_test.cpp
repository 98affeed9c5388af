// Reading a topology file while the heap runs out: whichever allocation
// fails first, and every one after it, the reader ends with the standard
// allocation failure, never by terminating the process, and leaks nothing.
// A program of its own: it replaces the global allocation functions.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "sim/sim_topology.h"

namespace {

// From the n-th allocation on (counted from 1 once armed) every one fails,
// as when memory is exhausted: 0 is disarmed.
std::atomic<long> g_failFrom{0};
std::atomic<long> g_allocations{0};

void* Allocate(std::size_t bytes) {
    if (g_failFrom > 0 && ++g_allocations >= g_failFrom) throw std::bad_alloc();
    void* block = std::malloc(bytes ? bytes : 1);
    if (!block) throw std::bad_alloc();
    return block;
}

}  // namespace

void* operator new(std::size_t bytes) { return Allocate(bytes); }
void* operator new[](std::size_t bytes) { return Allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return Allocate(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& tag) noexcept { return operator new(bytes, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

TEST(TopologyOutOfMemory, EveryExhaustionEndsInTheAllocationFailure) {
    // Every kind of value and every part of the reader: texts and units,
    // nesting, failures, shapes, defaults.
    const std::string path = std::string(VORN_EXAMPLES_DIR) + "/failures.json";
    const std::string inline_text = R"({"comment": "c", "hostControllers": [{"description": {"units": [72, 0]},
        "rootHub": {"ports": [{"hub": {"ports": [null, {"device": {"hardwareIds": ["a", "b"]}}]}},
        {"device": {}, "shortReply": {"connectionInfo": 3}, "unterminated": ["driverKey"]}]}}],
        "devices": [{"listed": false}], "fail": {"deviceList": 5}})";
    for (int source = 0; source < 2; ++source) {
        SCOPED_TRACE(source == 0 ? path : "inline");
        long reached = 0;
        for (long n = 1;; ++n) {
            bool failed = false;
            g_allocations = 0;
            g_failFrom = n;
            try {
                vorn::sim::Topology topology = source == 0 ? vorn::sim::LoadTopologyFile(path)
                                                           : vorn::sim::ParseTopology(inline_text, "inline");
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            g_failFrom = 0;
            if (!failed) break;  // read before the n-th allocation
            reached = n;
            ASSERT_LT(n, 1000000);
        }
        EXPECT_GT(reached, 100);  // the reader allocates, so this ran
    }
}

}  // namespace
