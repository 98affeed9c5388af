// The watch's event sources, shared with the C interface's watch
// (events/event_sources.h), under usbscan's own names.
#ifndef VORN_USBSCAN_WATCH_EVENTS_H
#define VORN_USBSCAN_WATCH_EVENTS_H

#include "events/event_sources.h"
#include "events/waker.h"

namespace usbscan {

using vorn::events::BurstClock;
using vorn::events::BurstCutMs;
using vorn::events::EventKind;
using vorn::events::EventKindMissing;
using vorn::events::EventKindsBuiltIn;
using vorn::events::EventSource;
using vorn::events::kMaxBurstMs;
using vorn::events::kMaxBurstSettles;
using vorn::events::OpenDeviceEvents;
using vorn::events::OpenFileEvents;
using vorn::events::OpenFilePolling;
using vorn::events::OpenPolling;
using vorn::events::ParseEventKind;
using vorn::events::SleepUnlessStopped;
using vorn::events::WaitForChange;
using vorn::events::Wake;
using vorn::events::Waker;

}  // namespace usbscan

#endif  // VORN_USBSCAN_WATCH_EVENTS_H
