// Between the shared event-source code and each system's own file.
#ifndef VORN_EVENTS_EVENT_SOURCES_PLATFORM_H
#define VORN_EVENTS_EVENT_SOURCES_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "events/event_sources.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <cfgmgr32.h>
#endif

namespace vorn {
namespace events {

// What a file looks like from outside: a rewrite changes its size or time,
// a replacement or removal at least one of the three.
struct FileStamp {
    bool exists = false;
    std::uintmax_t size = 0;
    long long time = 0;

    static FileStamp Of(const std::string& path);
    bool operator==(const FileStamp& o) const { return exists == o.exists && size == o.size && time == o.time; }
    bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// A source of type Source, opened (its Open() returns why it cannot be
// had, or nothing); null, with *why set, when it cannot.
template <typename Source, typename... Args>
std::unique_ptr<EventSource> TryOpen(std::string* why, Args&&... args) {
    auto source = std::make_unique<Source>(std::forward<Args>(args)...);
    *why = source->Open();
    if (!why->empty()) return nullptr;
    return source;
}

#if defined(_WIN32)
// CM_Register_Notification and CM_Unregister_Notification (cfgmgr32.dll,
// Windows 8 and later), as the device events call them. A test puts its
// own in place before it opens the events; null gives back the system's.
struct ConfigManagerNotifications {
    CONFIGRET(WINAPI* registerNotification)(PCM_NOTIFY_FILTER filter, PVOID context, PCM_NOTIFY_CALLBACK callback,
                                            PHCMNOTIFICATION handle) = nullptr;
    CONFIGRET(WINAPI* unregisterNotification)(HCMNOTIFICATION handle) = nullptr;
};
void UseConfigManagerNotifications(const ConfigManagerNotifications* calls);
#endif

#if defined(__linux__)
// A message of the uevent socket, in the kernel's form or in libudev's, that
// announces a USB device or interface (SUBSYSTEM=usb).
bool IsUsbUevent(const char* data, std::size_t size);
#endif

}  // namespace events
}  // namespace vorn

#endif  // VORN_EVENTS_EVENT_SOURCES_PLATFORM_H
