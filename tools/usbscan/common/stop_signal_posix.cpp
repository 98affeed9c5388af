// The stop signal on POSIX systems: SIGINT, SIGTERM and SIGHUP raise the
// flag and usbscan's waker, whose pipe every wait of the watch polls beside
// what it waits for.
#include <errno.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "common/stop_signal.h"
#include "events/waker.h"

namespace usbscan {

using vorn::events::Waker;

namespace {

// The handler may only touch these: a flag, a counter and the waker (a
// flag and a write).
std::atomic<bool> g_stopRequested{false};
std::atomic<int> g_signalsSeen{0};
std::unique_ptr<Waker> g_waker;
std::atomic<Waker*> g_handlerWaker{nullptr};
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];

void WakeWaiters() {
    if (Waker* waker = g_handlerWaker.load()) waker->Raise();
}

void OnSignal(int signal) {
    int saved = errno;
    if (g_signalsSeen.fetch_add(1) > 0) {
        // The first one is still being handled: this one ends the process.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
    }
    g_stopRequested = true;
    WakeWaiters();
    errno = saved;
}

}  // namespace

StopSignal::StopSignal() {
    g_stopRequested = false;
    g_signalsSeen = 0;
    g_waker = std::make_unique<Waker>();
    g_handlerWaker = g_waker.get();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait that the signal interrupts returns at once.
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
}

StopSignal::~StopSignal() {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_handlerWaker = nullptr;
    g_waker.reset();
}

Waker& StopSignal::waker() { return *g_waker; }

bool StopSignal::Requested() const { return g_stopRequested; }

bool StopWasRequested() { return g_stopRequested; }

void StopSignal::Request() {
    g_stopRequested = true;
    WakeWaiters();
}

void StopSignal::Finished() {}

}  // namespace usbscan
