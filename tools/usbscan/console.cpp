/*
 * Writes text to the standard streams, with one implementation for Windows and one for POSIX. On
 * Windows the constructor finds out what stdout and stderr are connected to, and Write uses that
 * to choose between 16-bit console output and plain bytes. The POSIX version holds no state and
 * asks the system at each call.
 */
#include "console.h"

#include <cstdlib>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "text/text_convert.h"
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#else
#include <unistd.h>
#endif

namespace usbscan {

#if defined(_WIN32)

struct Console::State {
    struct Stream {
        HANDLE handle = INVALID_HANDLE_VALUE;
        bool console = false;
        bool colour = false;
        DWORD savedMode = 0;
    };
    Stream out, err;

    static void Open(Stream& s, std::FILE* file, DWORD which) {
        _setmode(_fileno(file), _O_BINARY);
        s.handle = ::GetStdHandle(which);
        DWORD mode = 0;
        // GetConsoleMode fails for a file or a pipe, which is how redirection is noticed; the
        // stream then keeps its defaults and Close leaves it alone.
        if (s.handle == INVALID_HANDLE_VALUE || s.handle == nullptr || !::GetConsoleMode(s.handle, &mode)) return;
        s.console = true;
        s.savedMode = mode;
        // A console that refuses the mode is still written to as a console, only without colour.
        s.colour = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
                   ::SetConsoleMode(s.handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }
    static void Close(Stream& s) {
        if (s.console) ::SetConsoleMode(s.handle, s.savedMode);
    }
    const Stream* Of(std::FILE* file) const {
        if (file == stdout) return &out;
        if (file == stderr) return &err;
        return nullptr;
    }
};

Console::Console() : m_state(new State) {
    State::Open(m_state->out, stdout, STD_OUTPUT_HANDLE);
    State::Open(m_state->err, stderr, STD_ERROR_HANDLE);
}

Console::~Console() {
    // Buffered text may hold colour sequences, so it goes out before the console modes change.
    std::fflush(stdout);
    std::fflush(stderr);
    State::Close(m_state->out);
    State::Close(m_state->err);
    delete m_state;
}

bool Console::IsTerminal(std::FILE* stream) const {
    const State::Stream* s = m_state->Of(stream);
    return s ? s->console : _isatty(_fileno(stream)) != 0;
}

bool Console::ShowsColour(std::FILE* stream) const {
    const State::Stream* s = m_state->Of(stream);
    return s && s->colour;
}

bool Console::Write(std::FILE* stream, const std::string& utf8) const {
    const State::Stream* s = m_state->Of(stream);
    if (!s || !s->console) {
        return std::fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size() && std::fflush(stream) == 0;
    }
    // What stdio still buffers must come out first, because WriteConsoleW bypasses that buffer.
    std::fflush(stream);
    std::basic_string<USB_WCHAR> wide = vorn::Utf8ToUtf16(utf8);
    const wchar_t* p = wide.c_str();
    std::size_t left = wide.size();
    while (left > 0) {
        // 20000 units go out as 8192, 8192 and 3616 if each call takes its whole chunk; a shorter
        // write just moves p less far.
        DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
        DWORD written = 0;
        // Zero units written counts as a failure, or the loop would never end.
        if (!::WriteConsoleW(s->handle, p, chunk, &written, nullptr) || written == 0) return false;
        p += written;
        left -= written;
    }
    return true;
}

#else

struct Console::State {};

Console::Console() : m_state(nullptr) {}

Console::~Console() {
    std::fflush(stdout);
    std::fflush(stderr);
}

bool Console::IsTerminal(std::FILE* stream) const { return ::isatty(::fileno(stream)) != 0; }

bool Console::ShowsColour(std::FILE* stream) const { return IsTerminal(stream); }

bool Console::Write(std::FILE* stream, const std::string& utf8) const {
    // fwrite may only fill the buffer; the flush brings a full disk or closed pipe to light.
    return std::fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size() && std::fflush(stream) == 0;
}

#endif

// A variable set to nothing gives true and an empty string; an unset one leaves *value untouched.
// value may be null to ask only whether it is set.
bool GetEnvironment(const char* name, std::string* value) {
    const char* text = std::getenv(name);
    if (!text) return false;
    if (value) *value = text;
    return true;
}

}  // namespace usbscan
