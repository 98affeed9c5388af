// How usbscan is asked to stop: the one flag that the watch, the line view
// and the console's writes look at, and what the waits of the watch's event
// sources wake on (stop_signal_posix.cpp, stop_signal_windows.cpp).
#ifndef VORN_USBSCAN_STOP_SIGNAL_H
#define VORN_USBSCAN_STOP_SIGNAL_H

namespace vorn {
namespace events {
class Waker;
}  // namespace events
}  // namespace vorn

namespace usbscan {

// Ctrl-C, SIGTERM and SIGHUP (a console's close on Windows) end a watch
// cleanly: the handler only raises this flag and wakes whatever waits on
// it; the watch loop sees it, releases the library and returns. A second
// signal while the first is still being handled ends the process the
// default way, so a hung scan can always be interrupted.
class StopSignal {
public:
    // Installs the handlers for the lifetime of the object (one at a time).
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool Requested() const;
    // What a handler does; also for tests.
    void Request();
    // The watch has released everything: on Windows a console close waits
    // for this before it lets the system end the process.
    void Finished();
    // usbscan's waker, which a stop raises: what the watch's event sources
    // wait on beside their events.
    vorn::events::Waker& waker();
};

// Whether a stop was asked for (a signal, or Request) since the current
// StopSignal was installed; false when there is none.
bool StopWasRequested();

#if defined(_WIN32)
// The console handler that StopSignal installs, as the system calls it (on
// a thread of its own) with CTRL_C_EVENT, CTRL_CLOSE_EVENT and the rest.
int __stdcall HandleConsoleEvent(unsigned long type);
#endif

}  // namespace usbscan

#endif  // VORN_USBSCAN_STOP_SIGNAL_H
