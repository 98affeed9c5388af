// The little that differs between a POSIX terminal and a Windows console:
// whether a stream is a terminal, how UTF-8 text reaches it, and whether it
// understands colour sequences.
#ifndef VORN_USBSCAN_CONSOLE_H
#define VORN_USBSCAN_CONSOLE_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace usbscan {

// Sets the standard streams up for the whole run and puts them back when
// it ends: on Windows, stdout and stderr are switched to binary mode (the
// output is byte for byte the same as elsewhere: "\n" line ends), and a
// console gets colour sequences where it can take them.
class Console {
public:
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // stream is a terminal (a console on Windows).
    bool IsTerminal(std::FILE* stream) const;
    // The columns of the terminal stream writes to; 0 when it is not one or
    // does not tell.
    std::size_t Width(std::FILE* stream) const;
    // Its lines (the visible window's on Windows); 0 the same way.
    std::size_t Rows(std::FILE* stream) const;
    // stream is a terminal that shows colour sequences.
    bool ShowsColour(std::FILE* stream) const;
    // Writes UTF-8 text: to a Windows console as 16-bit text, everywhere
    // else as the bytes given. False when the write failed. Elsewhere than
    // on Windows straight to the descriptor: once a stop is asked for
    // (StopSignal), a write that is interrupted, or that cannot go on
    // within a moment (a reader that never reads), gives up.
    bool Write(std::FILE* stream, const std::string& utf8) const;

private:
    struct State;
    [[maybe_unused]] State* m_state;  // only Windows keeps state
};

// Opens the null device onto any of the standard descriptors 0, 1 and 2
// that is closed, so that nothing opened later takes its number and gets
// what was meant for standard output. First thing in main.
void OpenClosedStandardDescriptors();

// The value of an environment variable, and whether it is set at all.
bool GetEnvironment(const char* name, std::string* value);

// The width to lay the tree out for: the terminal's, else COLUMNS (a whole
// number from 1 up), else 80.
std::size_t OutputWidth(const Console& console, std::FILE* stream);

// The locale's character set is UTF-8 (LC_ALL, else LC_CTYPE, else LANG),
// so line-drawing glyphs show; a Windows console always takes them.
bool LocaleShowsGlyphs();

// Where this program's file is, or empty when the system does not say.
std::string ProgramPath();

// The program's arguments (without its name) in UTF-8. On Windows they are
// read from the wide command line, so a topology path or a filter that the
// ANSI code page lacks arrives whole whatever the code page; elsewhere they
// are argv as given.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

}  // namespace usbscan

#endif  // VORN_USBSCAN_CONSOLE_H
