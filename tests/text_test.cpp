// Wide to narrow and back, and the global blocks that carry the results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sim_scan.h"
#include "text/text_convert.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using vorn::testing::NarrowIsUtf8;

// On Windows the narrow form is the system's ANSI code page; the cases
// below also know the western one (1252).
#if defined(_WIN32)
bool NarrowIsWestern() { return GetACP() == 1252; }
#else
bool NarrowIsWestern() { return false; }
#endif

using WideString = std::basic_string<USB_WCHAR>;

WideString W(std::initializer_list<unsigned> units) {
    WideString s;
    for (unsigned u : units) s += static_cast<USB_WCHAR>(u);
    return s;
}

std::string Narrow(const WideString& wide) {
    char* block = vorn::WideToAnsi(wide.c_str());
    EXPECT_NE(block, nullptr);
    std::string text = block ? block : "";
    vorn::GlobalFreeBlock(block);
    return text;
}

TEST(WideToAnsi, EmptyTextIsAnEmptyTextNotNull) {
    long before = vorn::GlobalBlocksOutstanding();
    char* block = vorn::WideToAnsi(USB_WTEXT(""));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 0);  // n + 1 bytes, all zero
    EXPECT_EQ(vorn::GlobalBlocksOutstanding(), before + 1);
    vorn::GlobalFreeBlock(block);
    EXPECT_EQ(vorn::GlobalBlocksOutstanding(), before);
    EXPECT_EQ(vorn::WideToAnsi(nullptr), nullptr);
}

TEST(WideToAnsi, ConvertsAsTheNarrowCodePage) {
    EXPECT_EQ(Narrow(USB_WTEXT("USB#ROOT_HUB30#4&2a1c9c5e&0")), "USB#ROOT_HUB30#4&2a1c9c5e&0");
    if (NarrowIsWestern()) {
        EXPECT_EQ(Narrow(W({0x00E9, 0x20AC})), "\xE9\x80");  // é €
        EXPECT_EQ(Narrow(W({0x4E2D})), "?");               // 中 has no byte there
    }
    if (!NarrowIsUtf8()) return;
    EXPECT_EQ(Narrow(W({0x00E9, 0x4E2D})), "\xC3\xA9\xE4\xB8\xAD");             // é 中
    EXPECT_EQ(Narrow(W({0xD83D, 0xDE00})), "\xF0\x9F\x98\x80");                 // a pair
    EXPECT_EQ(Narrow(W({'a', 0xD800, 'b'})), "a\xEF\xBF\xBD" "b");              // lone high
    EXPECT_EQ(Narrow(W({0xDC00})), "\xEF\xBF\xBD");                            // lone low
    EXPECT_EQ(Narrow(W({0xDBFF})), "\xEF\xBF\xBD");                            // high at the end
}

TEST(WideToAnsi, BlockHoldsTheTextTerminatorAndOneMoreZero) {
    if (!NarrowIsUtf8() && !NarrowIsWestern()) GTEST_SKIP() << "no known narrow form of e-acute";
    char* block = vorn::WideToAnsi(W({0x00E9}).c_str());
    ASSERT_NE(block, nullptr);
    if (NarrowIsUtf8()) {
        EXPECT_EQ(std::memcmp(block, "\xC3\xA9\0\0", 4), 0);
    } else {
        EXPECT_EQ(std::memcmp(block, "\xE9\0\0", 3), 0);
    }
    vorn::GlobalFreeBlock(block);
}

TEST(WideToAnsi, AFailedAllocationGivesNoText) {
    vorn::SetGlobalAllocFailHook([](void*, std::size_t) { return true; }, nullptr);
    EXPECT_EQ(vorn::WideToAnsi(USB_WTEXT("x")), nullptr);
    vorn::SetGlobalAllocFailHook(nullptr, nullptr);
}

TEST(WideToAnsi, UnitsWhereTheyLieGiveTheSameBlock) {
    // A text inside a reply buffer: at an odd address, with no terminator
    // after it. ASCII takes the fast path, the rest the full conversion, and
    // both give what WideToAnsi gives for the terminated text.
    const WideString texts[] = {W({}), USB_WTEXT("{36FC9E60-C465-11CF-8056-444553540000}\\0012"),
                                W({'a', 'b', 0x00E9, 'c', 'd', 0xD83D, 0xDE00, 'e', 0xD800}), W({0x7F, 0x80}),
                                W({0x4E2D})};
    for (const WideString& text : texts) {
        unsigned char buffer[1 + 64 * sizeof(USB_WCHAR)];
        std::memset(buffer, 0x41, sizeof buffer);  // 'A' 'A' after the text: no terminator
        std::memcpy(buffer + 1, text.data(), text.size() * sizeof(USB_WCHAR));
        char* expected = vorn::WideToAnsi(text.c_str());
        char* got = vorn::WideUnitsToAnsi(buffer + 1, text.size());
        ASSERT_NE(expected, nullptr);
        ASSERT_NE(got, nullptr);
        // The text, its terminator and one zero more.
        EXPECT_EQ(std::memcmp(got, expected, std::strlen(expected) + 2), 0) << expected;
        vorn::GlobalFreeBlock(expected);
        vorn::GlobalFreeBlock(got);
    }
    vorn::SetGlobalAllocFailHook([](void*, std::size_t) { return true; }, nullptr);
    EXPECT_EQ(vorn::WideUnitsToAnsi(USB_WTEXT("x"), 1), nullptr);
    EXPECT_EQ(vorn::WideUnitsToAnsi(W({0x00E9}).c_str(), 1), nullptr);
    vorn::SetGlobalAllocFailHook(nullptr, nullptr);
}

TEST(AnsiToWide, WritesTheCharactersAndNoTerminator) {
    USB_WCHAR buffer[256];
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(vorn::AnsiToWide("0123456789", buffer, 256), buffer);
    EXPECT_EQ(WideString(buffer), USB_WTEXT("0123456789"));
    EXPECT_EQ(buffer[10], 0);

    // Nothing to convert leaves the buffer as it was, marker included.
    for (auto& unit : buffer) unit = 0x55;
    EXPECT_EQ(vorn::AnsiToWide("", buffer, 256), buffer);
    EXPECT_EQ(buffer[0], 0x55);
    EXPECT_EQ(vorn::AnsiToWide(nullptr, buffer, 256), buffer);
    EXPECT_EQ(buffer[0], 0x55);
}

TEST(AnsiToWide, NeverWritesPastTheBufferAndKeepsItTerminated) {
    struct Case {
        std::size_t chars;  // of the narrow text
        std::size_t written;
    };
    for (Case c : {Case{254, 254}, Case{255, 255}, Case{256, 255}, Case{1000, 255}}) {
        USB_WCHAR buffer[256 + 4];
        std::memset(buffer, 0, sizeof buffer);
        for (std::size_t i = 256; i < 260; ++i) buffer[i] = 0x7777;  // guard after the buffer
        std::string text(c.chars, 'x');
        vorn::AnsiToWide(text.c_str(), buffer, 256);
        EXPECT_EQ(vorn::WideLength(buffer), c.written) << c.chars;
        EXPECT_EQ(buffer[255], 0) << c.chars;
        for (std::size_t i = 256; i < 260; ++i) EXPECT_EQ(buffer[i], 0x7777) << c.chars;
    }
}

TEST(AnsiToWide, CutNeverSplitsASurrogatePair) {
    if (!NarrowIsUtf8()) GTEST_SKIP() << "the narrow code page has no characters beyond 16 bits";
    USB_WCHAR buffer[4];
    std::memset(buffer, 0, sizeof buffer);
    vorn::AnsiToWide("ab\xF0\x9F\x98\x80", buffer, 4);  // a, b, then a pair that does not fit
    EXPECT_EQ(WideString(buffer), USB_WTEXT("ab"));
}

TEST(TextConversion, RoundTripsAndBadBytes) {
    for (const char* text : {"", "plain", "\\\\.\\USB#VID_5A17&PID_C003", "\xC3\xA9t\xC3\xA9 \xE4\xB8\xAD",
                             "\xF0\x9F\x98\x80", "ab\xC3\xA9" "cd\xF0\x9F\x98\x80" "ef"}) {
        USB_WCHAR buffer[64];
        std::memset(buffer, 0, sizeof buffer);
        vorn::AnsiToWide(text, buffer, 64);
        EXPECT_EQ(Narrow(buffer), text);
    }
    // Bytes that are not UTF-8 arrive as replacement characters, never as a crash.
    EXPECT_EQ(vorn::Utf8ToUtf16("a\xFF" "b"), W({'a', 0xFFFD, 'b'}));
    EXPECT_EQ(vorn::Utf8ToUtf16("\xE4\xB8"), W({0xFFFD}));
    EXPECT_EQ(vorn::Utf8ToUtf16("\xED\xA0\x80"), W({0xFFFD}));  // an encoded surrogate
    EXPECT_EQ(vorn::Utf8ToUtf16("\xC0\xAF"), W({0xFFFD, 0xFFFD}));  // overlong
}

}  // namespace
