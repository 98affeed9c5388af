// The waker on POSIX systems: a flag and a non-blocking pipe.
#include <fcntl.h>
#include <unistd.h>

#include "events/waker.h"

namespace vorn {
namespace events {

bool SetNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

Waker::Waker() {
    if (::pipe(m_pipe) != 0) {
        m_pipe[0] = m_pipe[1] = -1;
        return;
    }
    for (int fd : m_pipe) {
        SetNonBlocking(fd);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

Waker::~Waker() {
    for (int fd : m_pipe) {
        if (fd >= 0) ::close(fd);
    }
}

void Waker::Raise() {
    m_raised = true;
    if (m_pipe[1] < 0) return;
    const char byte = 1;
    // Full pipe: a byte is already waiting, which is all a waiter needs.
    ssize_t ignored = ::write(m_pipe[1], &byte, 1);
    (void)ignored;
}

}  // namespace events
}  // namespace vorn
