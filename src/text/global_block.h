// The global blocks that carry converted texts to their receivers: the
// allocation (GlobalAlloc on Windows), the owner that releases a block on
// every path, and the account that lets a test see what is left.
#ifndef VORN_TEXT_GLOBAL_BLOCK_H
#define VORN_TEXT_GLOBAL_BLOCK_H

#include <cstddef>

namespace vorn {

// A zero-filled block of the global allocator (GlobalAlloc(GMEM_ZEROINIT)
// on Windows), or null when it cannot be had. Release with GlobalFreeBlock.
void* GlobalAllocZeroed(std::size_t bytes);
void GlobalFreeBlock(void* block);

// Blocks handed out and not yet released, over the whole process. Lets a
// test assert that a scan released every block it obtained.
long GlobalBlocksOutstanding();

// Lets a test make a chosen allocation fail: the hook is asked before every
// allocation and a true answer fails it. Null removes the hook.
using GlobalAllocFailHook = bool (*)(void* context, std::size_t bytes);
void SetGlobalAllocFailHook(GlobalAllocFailHook hook, void* context);

// Owns a block from WideToAnsi (text_convert.h) or GlobalAllocZeroed for
// the scope of one step.
class GlobalBlock {
public:
    explicit GlobalBlock(void* block = nullptr) : m_block(block) {}
    ~GlobalBlock() { GlobalFreeBlock(m_block); }
    GlobalBlock(const GlobalBlock&) = delete;
    GlobalBlock& operator=(const GlobalBlock&) = delete;

    void* get() const { return m_block; }
    const char* text() const { return static_cast<const char*>(m_block); }
    explicit operator bool() const { return m_block != nullptr; }

private:
    void* m_block;
};

}  // namespace vorn

#endif  // VORN_TEXT_GLOBAL_BLOCK_H
