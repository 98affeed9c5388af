// The stop signal on POSIX systems: SIGINT, SIGTERM and SIGHUP raise the
// flag and write a byte to a pipe whose read end every wait of the watch
// polls beside what it waits for.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/stop_signal.h"

namespace usbscan {
namespace {

// The handler may only touch these: a flag, a counter and the write end
// of a pipe whose read end every wait polls.
std::atomic<bool> g_stopRequested{false};
std::atomic<int> g_signalsSeen{0};
int g_stopPipe[2] = {-1, -1};
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3];

void WakeWaiters() {
    if (g_stopPipe[1] < 0) return;
    const char byte = 1;
    // Full pipe: a byte is already waiting, which is all a waiter needs.
    ssize_t ignored = ::write(g_stopPipe[1], &byte, 1);
    (void)ignored;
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

bool SetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int StopPipe() { return g_stopPipe[0]; }

StopSignal::StopSignal() {
    g_stopRequested = false;
    g_signalsSeen = 0;
    if (::pipe(g_stopPipe) == 0) {
        SetNonBlocking(g_stopPipe[0]);
        SetNonBlocking(g_stopPipe[1]);
        ::fcntl(g_stopPipe[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(g_stopPipe[1], F_SETFD, FD_CLOEXEC);
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a wait that the signal interrupts returns at once.
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &action, &g_previous[i]);
}

StopSignal::~StopSignal() {
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    for (int& fd : g_stopPipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

bool StopSignal::Requested() const { return g_stopRequested; }

bool StopWasRequested() { return g_stopRequested; }

void StopSignal::Request() {
    g_stopRequested = true;
    WakeWaiters();
}

void StopSignal::Finished() {}

}  // namespace usbscan
