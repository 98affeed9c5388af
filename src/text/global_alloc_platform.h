// The per-build global allocator: GlobalAlloc/GlobalFree on Windows, the C
// heap elsewhere.
#ifndef VORN_TEXT_GLOBAL_ALLOC_IMPL_H
#define VORN_TEXT_GLOBAL_ALLOC_IMPL_H

#include <cstddef>

namespace vorn {
void* PlatformGlobalAllocZeroed(std::size_t bytes);
void PlatformGlobalFree(void* block);
}  // namespace vorn

#endif  // VORN_TEXT_GLOBAL_ALLOC_IMPL_H
