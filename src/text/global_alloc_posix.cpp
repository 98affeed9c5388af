// The global allocator outside Windows: the C heap.
#include <cstdlib>

#include "text/global_alloc_platform.h"

namespace vorn {

// A 32-bit process could never be given more than this in one block; a
// larger request (a hostile size reported by a platform) fails as it would
// there, instead of asking the host's heap for gigabytes.
constexpr std::size_t kLargestGlobalBlock = std::size_t(256) << 20;

void* PlatformGlobalAllocZeroed(std::size_t bytes) {
    if (bytes > kLargestGlobalBlock) return nullptr;
    return std::calloc(bytes == 0 ? 1 : bytes, 1);
}

void PlatformGlobalFree(void* block) { std::free(block); }

}  // namespace vorn
