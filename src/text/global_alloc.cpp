// The counting and failure-hook layer over the per-build global allocator.
#include <atomic>

#include "text/global_alloc_platform.h"
#include "text/global_block.h"

namespace vorn {
namespace {
std::atomic<long> g_outstanding{0};
GlobalAllocFailHook g_failHook = nullptr;
void* g_failContext = nullptr;
}  // namespace

void* GlobalAllocZeroed(std::size_t bytes) {
    if (g_failHook && g_failHook(g_failContext, bytes)) return nullptr;
    void* block = PlatformGlobalAllocZeroed(bytes);
    // Only a block really obtained counts, so a failed request needs no matching release.
    if (block) ++g_outstanding;
    return block;
}

void GlobalFreeBlock(void* block) {
    // An empty GlobalBlock passes null here; it was never counted, so decrementing would leave the
    // count too low.
    if (!block) return;
    PlatformGlobalFree(block);
    --g_outstanding;
}

long GlobalBlocksOutstanding() { return g_outstanding.load(); }

// Hook and context are two plain variables: change them only while no other thread allocates.
void SetGlobalAllocFailHook(GlobalAllocFailHook hook, void* context) {
    g_failHook = hook;
    g_failContext = context;
}

}  // namespace vorn
