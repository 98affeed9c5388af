// The global allocator on Windows: GlobalAlloc and GlobalFree.
#include <windows.h>

#include "text/global_alloc_platform.h"

namespace vorn {

void* PlatformGlobalAllocZeroed(std::size_t bytes) {
    // GMEM_ZEROINIT alone is GMEM_FIXED | GMEM_ZEROINIT: the handle is the
    // block's address.
    return reinterpret_cast<void*>(::GlobalAlloc(GMEM_ZEROINIT, bytes));
}

void PlatformGlobalFree(void* block) { ::GlobalFree(reinterpret_cast<HGLOBAL>(block)); }

}  // namespace vorn
