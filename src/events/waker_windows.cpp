// The waker on Windows: a flag and a manual-reset event.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "events/waker.h"

namespace vorn {
namespace events {

Waker::Waker() : m_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

Waker::~Waker() {
    if (m_event) ::CloseHandle(static_cast<HANDLE>(m_event));
}

void Waker::Raise() {
    m_raised = true;
    if (m_event) ::SetEvent(static_cast<HANDLE>(m_event));
}

}  // namespace events
}  // namespace vorn
