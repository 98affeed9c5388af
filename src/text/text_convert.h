// Conversion between the platform's wide texts and the tree's narrow texts
// (the ANSI code page on Windows, UTF-8 elsewhere), and the global blocks
// that carry converted texts to their receivers.
#ifndef VORN_TEXT_TEXT_CONVERT_H
#define VORN_TEXT_TEXT_CONVERT_H

#include <cstddef>
#include <string>

#include "VornUsbScanX3.h"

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

// A new terminated narrow text in a zero-filled global block of n + 1 bytes
// (n: the narrow size with terminator), or null when there is no text.
// The receiver frees it with GlobalFreeBlock.
char* WideToAnsi(const USB_WCHAR* wide);

// Converts a terminated narrow text into buffer, which holds capacity wide
// characters and which the caller has zeroed. No terminator is written, and
// the last character of the buffer is never written, so the buffer always
// stays terminated; a longer text is cut there (never inside a surrogate
// pair). Returns buffer in every case.
USB_WCHAR* AnsiToWide(const char* ansi, USB_WCHAR* buffer, std::size_t capacity);

// Owns a block from WideToAnsi or GlobalAllocZeroed for the scope of one step.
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

// Helpers for code outside the scan (tools, tests, platforms): UTF-16 and
// UTF-8 both ways, with unpaired surrogates and bad bytes as U+FFFD.
std::string Utf16ToUtf8(const USB_WCHAR* text, std::size_t length);
std::string Utf16ToUtf8(const std::basic_string<USB_WCHAR>& text);
std::basic_string<USB_WCHAR> Utf8ToUtf16(const std::string& text);

// Length of a terminated wide text.
std::size_t WideLength(const USB_WCHAR* text);

}  // namespace vorn

#endif  // VORN_TEXT_TEXT_CONVERT_H
