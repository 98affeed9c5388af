// The per-build half of the global allocator (global_alloc_win.cpp,
// global_alloc_posix.cpp): GlobalAlloc/GlobalFree on Windows, the C heap
// elsewhere. global_alloc.cpp counts and fails blocks over it.
#ifndef VORN_TEXT_GLOBAL_ALLOC_PLATFORM_H
#define VORN_TEXT_GLOBAL_ALLOC_PLATFORM_H

#include <cstddef>

namespace vorn {
void* PlatformGlobalAllocZeroed(std::size_t bytes);
void PlatformGlobalFree(void* block);
}  // namespace vorn

#endif  // VORN_TEXT_GLOBAL_ALLOC_PLATFORM_H
