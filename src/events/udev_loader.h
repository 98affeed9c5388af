// libudev, loaded the first time a host needs it: for usbscan's hardware
// database names and for the udev monitor of a watch (usbscan's or the C
// interface's). Neither links it. A scan that needs
// neither (the JSON, a tree of devices that name themselves, --record)
// starts without it, so the loader neither maps nor relocates it.
//
// The prototypes are libudev's own header's: each pointer has the type of
// the function it stands for, so a call through it is checked as a direct
// call would be.
#ifndef VORN_EVENTS_UDEV_LOADER_H
#define VORN_EVENTS_UDEV_LOADER_H

#include <libudev.h>

#include <string>

namespace vorn {
namespace events {

// The functions the hosts call, each once here.
#define USBSCAN_UDEV_FUNCTIONS(X)                    \
    X(udev_new)                                      \
    X(udev_unref)                                    \
    X(udev_hwdb_new)                                 \
    X(udev_hwdb_unref)                               \
    X(udev_hwdb_get_properties_list_entry)           \
    X(udev_list_entry_get_next)                      \
    X(udev_list_entry_get_name)                      \
    X(udev_list_entry_get_value)                     \
    X(udev_monitor_new_from_netlink)                 \
    X(udev_monitor_filter_add_match_subsystem_devtype) \
    X(udev_monitor_enable_receiving)                 \
    X(udev_monitor_get_fd)                           \
    X(udev_monitor_receive_device)                   \
    X(udev_monitor_unref)                            \
    X(udev_device_unref)

struct UdevFunctions {
#define USBSCAN_UDEV_POINTER(name) decltype(&::name) name = nullptr;
    USBSCAN_UDEV_FUNCTIONS(USBSCAN_UDEV_POINTER)
#undef USBSCAN_UDEV_POINTER
};

// libudev.so.1's functions, loaded on the first call (from any thread) and
// kept until the process ends; nullptr, with *why set, when the library
// cannot be loaded or lacks one of them (then every later call says the
// same).
const UdevFunctions* Udev(std::string* why);

}  // namespace events
}  // namespace vorn

#endif
