#include "common/console.h"

#include <cstdlib>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cwchar>

#include "text/text_convert.h"
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#else
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/stop_signal.h"
#endif
#include <filesystem>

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
        if (s.handle == INVALID_HANDLE_VALUE || s.handle == nullptr || !::GetConsoleMode(s.handle, &mode)) return;
        s.console = true;
        s.savedMode = mode;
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

std::size_t Console::Width(std::FILE* stream) const {
    const State::Stream* s = m_state->Of(stream);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!s || !s->console || !::GetConsoleScreenBufferInfo(s->handle, &info)) return 0;
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<std::size_t>(columns) : 0;
}

std::size_t Console::Rows(std::FILE* stream) const {
    const State::Stream* s = m_state->Of(stream);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!s || !s->console || !::GetConsoleScreenBufferInfo(s->handle, &info)) return 0;
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return rows > 0 ? static_cast<std::size_t>(rows) : 0;
}

bool LocaleShowsGlyphs() { return true; }

// The system gives every program its standard handles, or none it could
// be confused by.
void OpenClosedStandardDescriptors() {}

std::string ProgramPath() {
    wchar_t path[4096];
    DWORD n = ::GetModuleFileNameW(nullptr, path, 4096);
    if (n == 0 || n >= 4096) return std::string();
    return std::filesystem::path(std::wstring(path, n)).u8string();
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    std::vector<std::string> args;
    for (int i = 1; i < count; ++i) {
        args.push_back(vorn::Utf16ToUtf8(reinterpret_cast<const USB_WCHAR*>(wide[i]), std::wcslen(wide[i])));
    }
    ::LocalFree(wide);
    return args;
}

bool Console::Write(std::FILE* stream, const std::string& utf8) const {
    const State::Stream* s = m_state->Of(stream);
    if (!s || !s->console) {
        return std::fwrite(utf8.data(), 1, utf8.size(), stream) == utf8.size() && std::fflush(stream) == 0;
    }
    std::fflush(stream);
    std::basic_string<USB_WCHAR> wide = vorn::Utf8ToUtf16(utf8);
    const wchar_t* p = wide.c_str();
    std::size_t left = wide.size();
    while (left > 0) {
        DWORD chunk = left > 8192 ? 8192 : static_cast<DWORD>(left);
        DWORD written = 0;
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

std::size_t Console::Width(std::FILE* stream) const {
    struct winsize size;
    if (!IsTerminal(stream) || ::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::size_t Console::Rows(std::FILE* stream) const {
    struct winsize size;
    if (!IsTerminal(stream) || ::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_row;
}

bool LocaleShowsGlyphs() {
    std::string value;
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        if (!GetEnvironment(name, &value) || value.empty()) continue;
        std::string lower;
        for (char c : value) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
    }
    return false;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
}

std::string ProgramPath() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

bool Console::Write(std::FILE* stream, const std::string& utf8) const {
    // Whatever stdio still holds goes first.
    if (std::fflush(stream) != 0) return false;
    const int fd = ::fileno(stream);
    const char* at = utf8.data();
    std::size_t left = utf8.size();
    while (left > 0) {
        std::size_t piece = left;
        if (StopWasRequested()) {
            // A reader gets a moment to take the rest; one that takes
            // nothing must not hold the process. Where it has room, a pipe
            // has room for PIPE_BUF bytes at least: no more are written at
            // once, so the write cannot block.
            struct pollfd ready = {fd, POLLOUT, 0};
            if (::poll(&ready, 1, 200) <= 0 || !(ready.revents & POLLOUT)) return false;
            if (piece > PIPE_BUF) piece = PIPE_BUF;
        }
        const ssize_t n = ::write(fd, at, piece);
        if (n < 0) {
            if (errno == EINTR) continue;  // given up above if it was a stop
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                struct pollfd ready = {fd, POLLOUT, 0};
                ::poll(&ready, 1, 1000);
                continue;
            }
            return false;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void OpenClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: this one, as those below are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

#endif

bool GetEnvironment(const char* name, std::string* value) {
    const char* text = std::getenv(name);
    if (!text) return false;
    if (value) *value = text;
    return true;
}

std::size_t OutputWidth(const Console& console, std::FILE* stream) {
    std::size_t width = console.Width(stream);
    if (width > 0) return width;
    std::string columns;
    if (GetEnvironment("COLUMNS", &columns) && !columns.empty() && columns.size() <= 5 &&
        columns.find_first_not_of("0123456789") == std::string::npos) {
        width = static_cast<std::size_t>(std::stoul(columns));
        if (width > 0) return width;
    }
    return 80;
}

}  // namespace usbscan
