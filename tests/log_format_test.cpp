// The log formatter hosts get with the header: formats and arguments against
// the exact UTF-8 and wide texts, the limits of a result, and arguments that
// are missing or must never be read.
#include <VornUsbScanX3Log.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

using VornUsbScanX3::FormatLogLine;
using VornUsbScanX3::FormatLogLineWide;
using VornUsbScanX3::kMaxLogLine;
using VornUsbScanX3::LogArg;
using VornUsbScanX3::LogArgs;

namespace {

LogArg Text(const USB_WCHAR* text) { return LogArg{LogArg::kText, text, 0}; }
LogArg Number(int32_t number) { return LogArg{LogArg::kNumber, nullptr, number}; }

// An address that faults if it is ever read as a text.
const USB_WCHAR* const kNeverRead = reinterpret_cast<const USB_WCHAR*>(static_cast<uintptr_t>(1));

struct Case {
    const char* what;
    const USB_WCHAR* format;
    LogArgs args;
    const char* utf8;
    const wchar_t* wide;
};

// U+00E9, U+20AC, U+1F600 (a surrogate pair), a lone high and a lone low
// surrogate.
const USB_WCHAR kMixed[] = {'a', 0xE9, 0x20AC, 0xD83D, 0xDE00, 0};
const USB_WCHAR kLoneHigh[] = {'x', 0xD800, 'y', 0};
const USB_WCHAR kLoneLow[] = {0xDC00, 'z', 0};
const USB_WCHAR kHighAtEnd[] = {'q', 0xDBFF, 0};
const USB_WCHAR kFormatNonAscii[] = {0xC4, ' ', '%', 's', 0xD83D, 0xDE00, '\n', 0};

const Case kCases[] = {
    {"plain line", USB_WTEXT("Scan usb device\n"), {0, {}}, "Scan usb device\n", L"Scan usb device\n"},
    {"library line with all three kinds", USB_WTEXT("--> Port %d: %s (%d)\n"),
     {3, {Number(5), Text(USB_WTEXT("hub")), Number(-31)}}, "--> Port 5: hub (-31)\n", L"--> Port 5: hub (-31)\n"},
    {"int32 extremes", USB_WTEXT("%d %d %d"), {3, {Number(INT32_MIN), Number(INT32_MAX), Number(0)}},
     "-2147483648 2147483647 0", L"-2147483648 2147483647 0"},
    {"non-ASCII and a surrogate pair", USB_WTEXT("<%s>"), {1, {Text(kMixed)}}, "<a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80>",
     L"<a\u00E9\u20AC\U0001F600>"},
    {"non-ASCII in the format itself", kFormatNonAscii, {1, {Text(USB_WTEXT("T"))}},
     "\xC3\x84 T\xF0\x9F\x98\x80\n", L"\u00C4 T\U0001F600\n"},
    {"lone high surrogate", USB_WTEXT("%s"), {1, {Text(kLoneHigh)}}, "x\xEF\xBF\xBDy", L"x\uFFFDy"},
    {"lone low surrogate", USB_WTEXT("%s"), {1, {Text(kLoneLow)}}, "\xEF\xBF\xBDz", L"\uFFFDz"},
    {"high surrogate before the terminator", USB_WTEXT("%s|"), {1, {Text(kHighAtEnd)}}, "q\xEF\xBF\xBD|",
     L"q\uFFFD|"},
    {"null text", USB_WTEXT("name %s.\n"), {1, {Text(nullptr)}}, "name (null).\n", L"name (null).\n"},
    {"empty text", USB_WTEXT("[%s]"), {1, {Text(USB_WTEXT(""))}}, "[]", L"[]"},
    {"percent signs", USB_WTEXT("100%% %%s %%%d"), {1, {Number(7)}}, "100% %s %7", L"100% %s %7"},
    {"unknown conversions as written", USB_WTEXT("%x %ls %5d %"), {1, {Number(1)}},
     "%x %ls %5d %", L"%x %ls %5d %"},
    {"more conversions than arguments", USB_WTEXT("%s and %d and %s\n"), {1, {Text(USB_WTEXT("one")), Text(kNeverRead)}},
     "one and %d and %s\n", L"one and %d and %s\n"},
    {"no arguments at all", USB_WTEXT("%s%d"), {0, {Text(kNeverRead)}}, "%s%d", L"%s%d"},
    {"argument of the other kind", USB_WTEXT("%s %d"), {2, {Number(3), Text(kNeverRead)}}, "%s %d", L"%s %d"},
    {"count past the three slots", USB_WTEXT("%d%d%d%d"), {99, {Number(1), Number(2), Number(3)}}, "123%d",
     L"123%d"},
    {"null format", nullptr, {1, {Text(kNeverRead)}}, "", L""},
};

TEST(LogFormat, FormatsAndArgumentsGiveTheExactTexts) {
    for (const Case& c : kCases) {
        EXPECT_EQ(FormatLogLine(c.format, c.args), c.utf8) << c.what;
        EXPECT_EQ(FormatLogLineWide(c.format, c.args), c.wide) << c.what;
    }
}

std::string FromVaList(const USB_WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = FormatLogLine(format, args);
    va_end(args);
    return line;
}

std::wstring WideFromVaList(const USB_WCHAR* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring line = FormatLogLineWide(format, args);
    va_end(args);
    return line;
}

// As a logger receives them: the arguments follow the format's conversions,
// and a fourth conversion has no argument to read.
TEST(LogFormat, VaListTakesWhatTheConversionsAskForAndNoMoreThanThree) {
    EXPECT_EQ(FromVaList(USB_WTEXT("%s: %d%% of %s\n"), USB_WTEXT("hub"), int32_t{-4}, kMixed),
              "hub: -4% of a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n");
    EXPECT_EQ(WideFromVaList(USB_WTEXT("%d/%s\n"), int32_t{12}, static_cast<const USB_WCHAR*>(nullptr)),
              L"12/(null)\n");
    EXPECT_EQ(FromVaList(USB_WTEXT("%x%%s%d %d %s %s\n"), int32_t{1}, int32_t{2}, USB_WTEXT("3")),
              "%x%s1 2 3 %s\n");
    EXPECT_EQ(FromVaList(USB_WTEXT("no conversions\n")), "no conversions\n");
}

// Results at and past the limit: the cut falls after a whole character and
// "...\n" ends the line; a text is read no further than the result takes it.
TEST(LogFormat, LongResultsAreCutAfterAWholeCharacter) {
    const std::size_t room = kMaxLogLine - 4;  // before the "...\n"
    struct LongCase {
        const char* what;
        std::u16string text;  // formatted as "%s\n"
        std::string utf8;
    };
    const std::string eAcute = "\xC3\xA9";
    std::string eAcutes;
    for (std::size_t i = 0; i < room / 2; ++i) eAcutes += eAcute;
    std::string emojis;
    for (std::size_t i = 0; i < room / 4; ++i) emojis += "\xF0\x9F\x98\x80";
    std::u16string emojiText;
    for (std::size_t i = 0; i < kMaxLogLine; ++i) emojiText += u"\U0001F600";
    const LongCase cases[] = {
        {"exactly the limit", std::u16string(kMaxLogLine - 1, u'a'), std::string(kMaxLogLine - 1, 'a') + "\n"},
        {"one past the limit", std::u16string(kMaxLogLine, u'a'), std::string(room, 'a') + "...\n"},
        // room is even: a two-byte character would straddle room + 1.
        {"two-byte characters", u"x" + std::u16string(kMaxLogLine, u'\u00E9'), "x" + eAcutes.substr(2) + "...\n"},
        {"four-byte characters", emojiText, emojis + "...\n"},
    };
    for (const LongCase& c : cases) {
        LogArgs args{1, {LogArg{LogArg::kText, reinterpret_cast<const USB_WCHAR*>(c.text.c_str()), 0}}};
        std::string line = FormatLogLine(USB_WTEXT("%s\n"), args);
        EXPECT_LE(line.size(), kMaxLogLine) << c.what;
        EXPECT_EQ(line, c.utf8) << c.what;
        // Wide results count elements, not bytes: only the limit and the
        // line end are common to both.
        std::wstring wide = FormatLogLineWide(USB_WTEXT("%s\n"), args);
        EXPECT_LE(wide.size(), kMaxLogLine) << c.what;
        EXPECT_EQ(wide.back(), L'\n') << c.what;
    }

    // No terminator anywhere: only what fits is read (ASan builds catch
    // a read past the block).
    std::vector<USB_WCHAR> unterminated(kMaxLogLine + 100, 'u');
    LogArgs args{1, {LogArg{LogArg::kText, unterminated.data(), 0}}};
    EXPECT_EQ(FormatLogLine(USB_WTEXT("%s"), args), std::string(room, 'u') + "...\n");
}

// A caller's buffer: terminated and within its capacity, whatever it is.
TEST(LogFormat, CallersBufferIsNeverOverrun) {
    LogArgs args{2, {LogArg{LogArg::kText, USB_WTEXT("\u00E9\u00E9\u00E9"), 0}, LogArg{LogArg::kNumber, nullptr, 42}}};
    const USB_WCHAR* format = USB_WTEXT("%s=%d\n");  // "\xC3\xA9\xC3\xA9\xC3\xA9=42\n": 10 bytes
    struct BufferCase {
        std::size_t capacity;
        std::string text;
    };
    const std::string e = "\xC3\xA9";
    const BufferCase cases[] = {
        {1, ""},                      // the terminator alone
        {2, "."},                     // the tail, cut
        {4, "..."},
        {5, "...\n"},                 // the tail, no character before it
        {7, e + "...\n"},
        {8, e + "...\n"},             // the second character would end at 4
        {10, e + e + "...\n"},
        {11, e + e + e + "=42\n"},    // exactly fits
        {64, e + e + e + "=42\n"},
    };
    for (const BufferCase& c : cases) {
        std::vector<char> buffer(c.capacity + 8, '#');
        std::size_t length = FormatLogLine(buffer.data(), c.capacity, format, args);
        EXPECT_EQ(std::string(buffer.data(), length), c.text) << c.capacity;
        EXPECT_EQ(buffer[length], '\0') << c.capacity;
        EXPECT_EQ(buffer[c.capacity], '#') << c.capacity;
    }
    char untouched = '#';
    EXPECT_EQ(FormatLogLine(&untouched, 0, format, args), 0u);
    EXPECT_EQ(untouched, '#');

    wchar_t wide[6];
    EXPECT_EQ(FormatLogLineWide(wide, 6, format, args), 5u);
    EXPECT_EQ(std::wstring(wide), L"\u00E9...\n");
}

}  // namespace
