// What a wait of the watch's event sources wakes on besides its events: one
// per watch, raised by whoever wants that watch to end (usbscan's stop
// signal raises usbscan's, vornusb_watch_close the C watch's). It installs no handler of any kind, so a host
// that embeds a watch keeps its signals to itself (waker_posix.cpp,
// waker_windows.cpp).
#ifndef VORN_EVENTS_WAKER_H
#define VORN_EVENTS_WAKER_H

#include <atomic>

namespace vorn {
namespace events {

class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Raises it for good and wakes every wait on it. Safe from a signal
    // handler (a flag and one write) and from any thread.
    void Raise();
    bool Raised() const { return m_raised.load(); }

#if defined(_WIN32)
    // A manual-reset event (a HANDLE) that stays set once raised; null when
    // none could be made, and the waits then see Raised() at their ends.
    void* Event() const { return m_event; }
#else
    // The read end of a pipe that has a byte once raised, for poll() beside
    // what a wait waits for; -1 when no pipe could be made.
    int Fd() const { return m_pipe[0]; }
#endif

private:
    std::atomic<bool> m_raised{false};
#if defined(_WIN32)
    void* m_event = nullptr;
#else
    int m_pipe[2] = {-1, -1};
#endif
};

#if !defined(_WIN32)
// Sets the descriptor not to block; false when it cannot be.
bool SetNonBlocking(int fd);
#endif

}  // namespace events
}  // namespace vorn

#endif  // VORN_EVENTS_WAKER_H
