// The stop signal on Windows: the console's Ctrl-C, Ctrl-Break, close,
// logoff and shutdown raise the flag and set an event that every wait of
// the watch waits on beside what it waits for.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>

#include "common/stop_signal.h"
#include "events/waker.h"

namespace usbscan {

using vorn::events::Waker;

namespace {

std::atomic<bool> g_stopRequested{false};
std::atomic<int> g_signalsSeen{0};
// usbscan's waker. The handler may still run on its own thread after a
// StopSignal is gone, so a waker, once made, stays until the process ends.
std::atomic<Waker*> g_waker{nullptr};
HANDLE g_finishedEvent = nullptr;  // the watch has released everything

// The system gives a close, logoff or shutdown handler a few seconds, and
// ends the process when it returns; it waits for the watch to finish first.
constexpr DWORD kCloseGraceMs = 4000;

}  // namespace

BOOL WINAPI HandleConsoleEvent(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            // A second Ctrl-C while the first is handled: the default
            // handler ends the process.
            if (g_signalsSeen.fetch_add(1) > 0) return FALSE;
            g_stopRequested = true;
            if (Waker* waker = g_waker.load()) waker->Raise();
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            g_signalsSeen.fetch_add(1);
            g_stopRequested = true;
            if (Waker* waker = g_waker.load()) waker->Raise();
            if (g_finishedEvent) ::WaitForSingleObject(g_finishedEvent, kCloseGraceMs);
            return TRUE;
        default: return FALSE;
    }
}

StopSignal::StopSignal() {
    g_stopRequested = false;
    g_signalsSeen = 0;
    g_waker = new Waker();  // never deleted: see above
    g_finishedEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(HandleConsoleEvent, TRUE);
}

StopSignal::~StopSignal() {
    Finished();
    ::SetConsoleCtrlHandler(HandleConsoleEvent, FALSE);
    // The handler may still run on its own thread; the events stay until the
    // process ends.
}

Waker& StopSignal::waker() { return *g_waker.load(); }

bool StopSignal::Requested() const { return g_stopRequested; }

bool StopWasRequested() { return g_stopRequested; }

void StopSignal::Request() {
    g_stopRequested = true;
    if (Waker* waker = g_waker.load()) waker->Raise();
}

void StopSignal::Finished() {
    if (g_finishedEvent) ::SetEvent(g_finishedEvent);
}

}  // namespace usbscan
