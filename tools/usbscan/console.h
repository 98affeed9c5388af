// The little that differs between a POSIX terminal and a Windows console:
// whether a stream is a terminal, how UTF-8 text reaches it, and whether it
// understands colour sequences.
#ifndef VORN_USBSCAN_CONSOLE_H
#define VORN_USBSCAN_CONSOLE_H

#include <cstdio>
#include <string>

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
    // stream is a terminal that shows colour sequences.
    bool ShowsColour(std::FILE* stream) const;
    // Writes UTF-8 text: to a Windows console as 16-bit text, everywhere
    // else as the bytes given. False when the write failed.
    bool Write(std::FILE* stream, const std::string& utf8) const;

private:
    struct State;
    [[maybe_unused]] State* m_state;  // only Windows keeps state
};

// The value of an environment variable, and whether it is set at all.
bool GetEnvironment(const char* name, std::string* value);

}  // namespace usbscan

#endif  // VORN_USBSCAN_CONSOLE_H
