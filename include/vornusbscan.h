/*
 * vornusbscan - the C interface of VornUsbScanX3, for hosts in any language
 * and built with any compiler (MSVC, MinGW, clang; C#, Python, Delphi).
 *
 * One call scans the machine (or a topology file) and hands back a scan: an
 * immutable snapshot of the tree that the caller owns and frees with
 * vornusb_scan_free. Everything in it was copied out of the library's own
 * tree, so:
 *
 *   - independent scans may run at the same time in different threads;
 *   - a scan, its nodes and its texts may be read from any thread, also
 *     from several at once, until vornusb_scan_free;
 *   - texts are UTF-8, terminated, never NULL ("" when unknown), and stay
 *     valid until vornusb_scan_free of their scan;
 *   - every function takes NULL for a scan or node and answers 0, -1, ""
 *     or NULL (as each one says) instead of crashing.
 *
 * Nothing but the C names below is exported, no exception ever leaves the
 * library, and no C++ type crosses it.
 *
 *   vornusb_scan* scan = NULL;
 *   int status = vornusb_scan_machine(NULL, NULL, &scan);
 *   if (status == VORNUSB_OK || status == VORNUSB_ERROR_MODULE_PATH) {
 *       for (size_t i = 0; i < vornusb_scan_burn_device_count(scan); ++i) {
 *           const vornusb_node* port = vornusb_scan_burn_device(scan, i);
 *           printf("%s %s\n", vornusb_node_port_key(port), vornusb_node_location(port));
 *       }
 *       vornusb_scan_free(scan);
 *   } else {
 *       fprintf(stderr, "%s\n", vornusb_status_text(status));
 *   }
 */
#ifndef VORNUSBSCAN_H
#define VORNUSBSCAN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(VORNUSBSCAN_BUILDING)
#define VORNUSB_API __declspec(dllexport)
#else
#define VORNUSB_API __declspec(dllimport)
#endif
/* Every function and the log callback use the C calling convention, also
 * for hosts that make another one their default (MSVC /Gz, P/Invoke). */
#define VORNUSB_CALL __cdecl
#else
#if defined(VORNUSBSCAN_BUILDING) && defined(__GNUC__)
#define VORNUSB_API __attribute__((visibility("default")))
#else
#define VORNUSB_API
#endif
#define VORNUSB_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status of a scan call. */
enum {
    VORNUSB_OK = 0,
    VORNUSB_ERROR_INVALID_ARGUMENT = 1, /* out (or path) is NULL */
    VORNUSB_ERROR_NO_MEMORY = 2,        /* the heap ran out; no scan */
    VORNUSB_ERROR_TOPOLOGY = 3,         /* the topology file cannot be read or is not valid; no scan */
    /* The library could not read its own module path in full (as the
     * manager's Initialize reports it). The scan is made all the same and
     * returned in *out, which the caller frees. */
    VORNUSB_ERROR_MODULE_PATH = 4,
    VORNUSB_ERROR_INTERNAL = 5          /* any other failure inside the library; no scan */
};

/* Node types: the values of the C++ interface's USB_DEVICE_TYPE. 8 is not used. */
enum {
    VORNUSB_TYPE_UNCLASSIFIED = 0,    /* a port whose connection could not be read */
    VORNUSB_TYPE_ROOT = 1,            /* the root; its children are the host controllers */
    VORNUSB_TYPE_NO_DEVICE = 2,       /* a port with nothing connected */
    VORNUSB_TYPE_HOST_CONTROLLER = 3, /* its child is its root hub */
    VORNUSB_TYPE_HUB = 4,             /* a port with an external hub; its children are the hub's ports */
    VORNUSB_TYPE_ROOT_HUB = 5,        /* its children are its ports */
    VORNUSB_TYPE_BURN_DEVICE = 6,     /* a port with a burning-mode device, configured */
    VORNUSB_TYPE_OTHER_DEVICE = 7,
    VORNUSB_TYPE_ERROR = 9
};

/* The flag bit the library sets on a hub whose port holds a burning-mode
 * device directly. */
#define VORNUSB_FLAG_BURN_DEVICE_ATTACHED 0x1u

/* Log levels: the C++ interface's LOG_INFO and LOG_ERROR, named here so
 * that they do not clash with <syslog.h>. */
enum {
    VORNUSB_LOG_INFO = 0,
    VORNUSB_LOG_ERROR = 2
};

/* Why a port or hub is not what it seems (the C++ interface's
 * USB_DEVICE_CAUSE); vornusb_node_cause_detail gives the error code or
 * status that goes with it. */
enum {
    VORNUSB_CAUSE_NONE = 0,
    VORNUSB_CAUSE_CONNECTION_UNREADABLE = 1, /* detail: error code */
    VORNUSB_CAUSE_CONNECTION_STATUS = 2,     /* neither connected nor empty; detail: the status */
    VORNUSB_CAUSE_DRIVER_KEY_UNREADABLE = 3, /* detail: error code */
    VORNUSB_CAUSE_HUB_NAME_UNREADABLE = 4,
    VORNUSB_CAUSE_NOT_CONFIGURED = 5,        /* a burning-mode device without a configuration */
    VORNUSB_CAUSE_HUB_OPEN_FAILED = 6,       /* detail: error code (5: not run as administrator) */
    VORNUSB_CAUSE_HUB_INFO_UNREADABLE = 7,   /* detail: error code */
    VORNUSB_CAUSE_HUB_NOT_SCANNED = 8,       /* nested too deep, or too many hubs below one controller */
    VORNUSB_CAUSE_DEVICE_LIST_UNAVAILABLE = 9,
    VORNUSB_CAUSE_DRIVER_KEY_UNCONVERTIBLE = 10,
    VORNUSB_CAUSE_DEVICE_NOT_FOUND = 11
};

/* What a port holds, in usbscan's words (its --json "state"): a root hub
 * or external hub, a board in burning mode, one of the maker's boards in
 * its normal mode, a burning-mode board without a configuration, another
 * device, a port in error, one that could not be read. */
enum {
    VORNUSB_STATE_EMPTY = 0,
    VORNUSB_STATE_HUB = 1,
    VORNUSB_STATE_BURNING = 2,
    VORNUSB_STATE_NOT_BURNING = 3,
    VORNUSB_STATE_NOT_CONFIGURED = 4,
    VORNUSB_STATE_DEVICE = 5,
    VORNUSB_STATE_ERROR = 6,
    VORNUSB_STATE_UNREADABLE = 7
};

typedef struct vornusb_scan vornusb_scan;
typedef struct vornusb_node vornusb_node;

/* Called on the scanning thread with each line the library logs during the
 * scan, formatted, as UTF-8 with its line end; level is VORNUSB_LOG_INFO or
 * VORNUSB_LOG_ERROR. line is valid only during the call. When a topology
 * file is refused, one VORNUSB_LOG_ERROR line says why. */
typedef void(VORNUSB_CALL* vornusb_log_fn)(void* context, int level, const char* line);

/* Log lines kept inside the library, for a host that reads them after the
 * scan instead of being called during it (a host whose callbacks are dear:
 * Python's take its interpreter lock for every line). Pass
 * vornusb_log_keep as the scan's log and the keeper as its context:
 *
 *   vornusb_log_lines* lines = vornusb_log_lines_new(VORNUSB_LOG_ERROR);
 *   int status = vornusb_scan_topology(path, vornusb_log_keep, lines, &scan);
 *   for (size_t i = 0; i < vornusb_log_lines_count(lines); ++i)
 *       fputs(vornusb_log_lines_text(lines, i), stderr);
 *   vornusb_log_lines_free(lines);
 *
 * A keeper holds the lines of level min_level and above in the order
 * logged (VORNUSB_LOG_INFO: all of them; VORNUSB_LOG_ERROR: the errors
 * alone, and the other lines are not even formatted), at most
 * VORNUSB_LOG_LINES_MAX of them; further lines are dropped. One scan at a
 * time may keep into a keeper; several scans in several threads each use
 * their own. Lines accumulate over scans until the keeper is freed. NULL
 * from vornusb_log_lines_new: no memory. */
typedef struct vornusb_log_lines vornusb_log_lines;
#define VORNUSB_LOG_LINES_MAX 65536u
VORNUSB_API vornusb_log_lines* VORNUSB_CALL vornusb_log_lines_new(int min_level);
/* The log function that keeps: context is a vornusb_log_lines (NULL does
 * nothing). Never fails: a line that finds no memory is dropped. */
VORNUSB_API void VORNUSB_CALL vornusb_log_keep(void* context, int level, const char* line);
/* vornusb_log_keep's address, for a host whose foreign-function interface
 * cannot take the address of a C function (P/Invoke). */
VORNUSB_API vornusb_log_fn VORNUSB_CALL vornusb_log_keeper(void);
/* The lines kept; 0 for NULL. */
VORNUSB_API size_t VORNUSB_CALL vornusb_log_lines_count(const vornusb_log_lines* lines);
/* A kept line's level; -1 for NULL and past the end. */
VORNUSB_API int32_t VORNUSB_CALL vornusb_log_lines_level(const vornusb_log_lines* lines, size_t index);
/* A kept line, UTF-8 with its line end, valid until the keeper is freed;
 * "" for NULL and past the end. */
VORNUSB_API const char* VORNUSB_CALL vornusb_log_lines_text(const vornusb_log_lines* lines, size_t index);
/* Frees the keeper and its lines. NULL does nothing. */
VORNUSB_API void VORNUSB_CALL vornusb_log_lines_free(vornusb_log_lines* lines);

/* Scans the machine's own platform (SetupAPI on Windows, sysfs on Linux).
 * log may be NULL. On VORNUSB_OK and VORNUSB_ERROR_MODULE_PATH, *out is the
 * new scan; on any other status *out is NULL. A machine without USB host
 * controllers gives a scan whose root has no children. */
VORNUSB_API int VORNUSB_CALL vornusb_scan_machine(vornusb_log_fn log, void* context, vornusb_scan** out);

/* Scans the machine described in a topology file (path in UTF-8) through
 * the simulated platform; otherwise as vornusb_scan_machine. */
VORNUSB_API int VORNUSB_CALL vornusb_scan_topology(const char* path, vornusb_log_fn log, void* context,
                                                   vornusb_scan** out);

/* Frees a scan with all its nodes and texts. NULL does nothing. */
VORNUSB_API void VORNUSB_CALL vornusb_scan_free(vornusb_scan* scan);

/* A status in words ("topology file cannot be read or is not valid"); an
 * unknown status gives "unknown status". Never NULL, never freed. */
VORNUSB_API const char* VORNUSB_CALL vornusb_status_text(int status);

/* The library's version, "MAJOR.MINOR.PATCH". */
VORNUSB_API const char* VORNUSB_CALL vornusb_version(void);

/* What the scan found. */
/* The number of root hubs and external hubs the scan numbered; 0 for NULL. */
VORNUSB_API int32_t VORNUSB_CALL vornusb_scan_hub_count(const vornusb_scan* scan);
/* The root (VORNUSB_TYPE_ROOT); NULL for NULL. */
VORNUSB_API const vornusb_node* VORNUSB_CALL vornusb_scan_root(const vornusb_scan* scan);
/* The ports that hold a burning-mode device, in tree order (host
 * controllers in order, depth first, ports in order); 0 and NULL for NULL
 * and past the end. The nodes are those of the tree. */
VORNUSB_API size_t VORNUSB_CALL vornusb_scan_burn_device_count(const vornusb_scan* scan);
VORNUSB_API const vornusb_node* VORNUSB_CALL vornusb_scan_burn_device(const vornusb_scan* scan, size_t index);

/* One node: the root, a host controller, a root hub, or a port (which, with
 * an external hub on it, is that hub). The facts are those usbscan --json
 * gives for the node. */
/* VORNUSB_TYPE_*; -1 for NULL. */
VORNUSB_API int32_t VORNUSB_CALL vornusb_node_type(const vornusb_node* node);
/* Children in order (a hub's ports by connection index); 0 and NULL for
 * NULL and past the end. The parent of the root is NULL. */
VORNUSB_API size_t VORNUSB_CALL vornusb_node_child_count(const vornusb_node* node);
VORNUSB_API const vornusb_node* VORNUSB_CALL vornusb_node_child(const vornusb_node* node, size_t index);
VORNUSB_API const vornusb_node* VORNUSB_CALL vornusb_node_parent(const vornusb_node* node);
/* A hub's symbolic name, a burning-mode device's hardware ID, a host
 * controller's description; "" for the other ports. */
VORNUSB_API const char* VORNUSB_CALL vornusb_node_name(const vornusb_node* node);
/* The host controller's description, then "/P" and a port index per level:
 * "Intel(R) USB 3.0 eXtensible Host Controller/P0/P2/P1". */
VORNUSB_API const char* VORNUSB_CALL vornusb_node_location(const vornusb_node* node);
/* A hub's path ("\\.\" and its name); a burning-mode device's interface
 * path (Linux: its device node, /dev/bus/usb/BBB/DDD). */
VORNUSB_API const char* VORNUSB_CALL vornusb_node_device_path(const vornusb_node* node);
/* A key for the port, unique on the machine and the same in every scan
 * while the hardware stays: the root hub's key, then "-" and the port
 * numbers on the way down joined by "." ("5-2.3" on Linux). A root hub's
 * key is the root key alone; "" for the root and host controllers, and
 * below a root hub that shares its device path with an earlier hub. */
VORNUSB_API const char* VORNUSB_CALL vornusb_node_port_key(const vornusb_node* node);
/* The same key with a root key that no shell splits: a root key of
 * letters, digits and "_" stays ("5-2.3"), any other becomes "r" and eight
 * hex digits of a hash of it ("re361747b-3"), what usbscan --hub takes
 * unquoted; "" where the port key is. */
VORNUSB_API const char* VORNUSB_CALL vornusb_node_short_key(const vornusb_node* node);
/* A hub's own number (1, 2, ... depth first); for a port, the number of the
 * last hub numbered before it; 0 for NULL. */
VORNUSB_API int32_t VORNUSB_CALL vornusb_node_hub_number(const vornusb_node* node);
/* The own number of the hub the port is on; 0 for a root hub and above. */
VORNUSB_API int32_t VORNUSB_CALL vornusb_node_parent_hub_number(const vornusb_node* node);
/* That hub's device path; "" for a root hub and above. */
VORNUSB_API const char* VORNUSB_CALL vornusb_node_parent_hub_path(const vornusb_node* node);
/* The port's number as printed on its hub, from 1; 0 where the node is no
 * port (root, host controller, root hub). */
VORNUSB_API int32_t VORNUSB_CALL vornusb_node_port_number(const vornusb_node* node);
/* The port's index among its hub's ports, from 0 (the C++ GetPortIndex). */
VORNUSB_API int32_t VORNUSB_CALL vornusb_node_port_index(const vornusb_node* node);
/* The node's flag word (VORNUSB_FLAG_BURN_DEVICE_ATTACHED); 0 for NULL. */
VORNUSB_API uint32_t VORNUSB_CALL vornusb_node_flags(const vornusb_node* node);
/* idVendor and idProduct of the device or hub on the port; -1 when unknown. */
VORNUSB_API int32_t VORNUSB_CALL vornusb_node_vendor_id(const vornusb_node* node);
VORNUSB_API int32_t VORNUSB_CALL vornusb_node_product_id(const vornusb_node* node);
/* The first hardware ID of the device on the port, whatever its type. */
VORNUSB_API const char* VORNUSB_CALL vornusb_node_hardware_id(const vornusb_node* node);
/* What the device reports of itself, where the platform has it. */
VORNUSB_API const char* VORNUSB_CALL vornusb_node_manufacturer(const vornusb_node* node);
VORNUSB_API const char* VORNUSB_CALL vornusb_node_product(const vornusb_node* node);
VORNUSB_API const char* VORNUSB_CALL vornusb_node_serial_number(const vornusb_node* node);
/* The setup class GUID, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper
 * case (all zeros for most nodes but burning-mode devices). */
VORNUSB_API const char* VORNUSB_CALL vornusb_node_class_guid(const vornusb_node* node);
/* VORNUSB_CAUSE_*, and the error code or status that goes with it; 0 for
 * NULL. */
VORNUSB_API int32_t VORNUSB_CALL vornusb_node_cause(const vornusb_node* node);
VORNUSB_API int32_t VORNUSB_CALL vornusb_node_cause_detail(const vornusb_node* node);
/* The two for a person, as usbscan words them: "hub could not be opened:
 * error 5 (access denied)"; "" when there is no cause. */
VORNUSB_API const char* VORNUSB_CALL vornusb_node_cause_text(const vornusb_node* node);
/* VORNUSB_STATE_* of a root hub or port; -1 for the root, host controllers
 * and NULL. */
VORNUSB_API int32_t VORNUSB_CALL vornusb_node_state(const vornusb_node* node);
/* The link's speed in kbit/s (12000, 480000, 5000000, ...); 0 when the
 * platform told none. */
VORNUSB_API int32_t VORNUSB_CALL vornusb_node_link_speed_kbps(const vornusb_node* node);

/* Watches: a change at a port as a call returns, instead of a poll.
 *
 *   vornusb_watch* watch = NULL;
 *   if (vornusb_watch_open(VORNUSB_EVENTS_AUTO, NULL, 0, 0, &watch) == VORNUSB_OK) {
 *       vornusb_event* event = NULL;
 *       while (vornusb_watch_next(watch, -1, &event) == VORNUSB_OK) {
 *           if (vornusb_event_kind(event) == VORNUSB_EVENT_CHANGE)
 *               printf("%s %s\n", vornusb_event_change(event), vornusb_event_port_key(event));
 *           vornusb_event_free(event);
 *       }
 *       vornusb_watch_close(watch);
 *   }
 *
 * A watch scans once when it opens and hands that scan over as its first
 * event, a VORNUSB_EVENT_SNAPSHOT. After that, each call waits for the
 * system to say that something changed (or for the file to be rewritten,
 * or for the interval to pass), lets a burst of events settle (250 ms),
 * rescans, and returns the changes from the scan before, one per call, in
 * the order and with the names of usbscan --watch --json.
 *
 * A watch has no thread of its own: it waits and scans inside
 * vornusb_watch_next. A host that reads slowly therefore never makes it
 * hold more than one rescan's changes: what changed in between is found by
 * the next rescan as the difference from the last scan reported (a board
 * that came and went between two calls is not seen). A rescan with more
 * than max_changes changes is handed over as one VORNUSB_EVENT_SNAPSHOT of
 * the new scan in their place.
 *
 * Several threads may call vornusb_watch_next on one watch at once: one of
 * them waits for the system, the others for the changes it finds; each
 * change goes to one caller. Events are the caller's, readable from any
 * thread until vornusb_event_free. */
typedef struct vornusb_watch vornusb_watch;
typedef struct vornusb_event vornusb_event;

/* Where a watch of the machine hears of changes (with a topology file: its
 * notifications, or with VORNUSB_EVENTS_POLL its size and time compared at
 * every interval). A source the system does not have is replaced by a
 * rescan at every interval; vornusb_watch_source says which it got. */
enum {
    VORNUSB_EVENTS_AUTO = 0,    /* the best there is: udev, else the kernel's uevents (Linux); device notifications (Windows) */
    VORNUSB_EVENTS_POLL = 1,    /* a rescan at every interval */
    VORNUSB_EVENTS_UDEV = 2,    /* udevd's events through libudev, loaded when asked for (Linux) */
    VORNUSB_EVENTS_KERNEL = 3,  /* the kernel's uevent socket (Linux) */
    VORNUSB_EVENTS_WINDOWS = 4  /* the configuration manager's device-instance notifications (Windows 8 and later) */
};

/* What vornusb_watch_next returns besides VORNUSB_OK and
 * VORNUSB_ERROR_INVALID_ARGUMENT. */
enum {
    VORNUSB_WATCH_TIMEOUT = 6, /* the time given passed without a change; *out is NULL */
    VORNUSB_WATCH_CLOSED = 7   /* vornusb_watch_close was called; *out is NULL */
};

/* Event kinds. */
enum {
    VORNUSB_EVENT_CHANGE = 1,  /* one change at one port */
    VORNUSB_EVENT_SNAPSHOT = 2 /* a whole scan: the first one, or one in place of too many changes */
};

#define VORNUSB_WATCH_CHANGES_MAX 1024u

/* Opens a watch of the machine (topology_path NULL) or of a topology file
 * (UTF-8), and scans once. events is VORNUSB_EVENTS_*; interval_ms is the
 * polling interval (0: 1000 ms); max_changes the most changes one rescan
 * may hand over one by one (0: VORNUSB_WATCH_CHANGES_MAX, and never more).
 * On VORNUSB_OK (and VORNUSB_ERROR_MODULE_PATH, as for a scan) *out is the
 * new watch; else NULL, with the status of the first scan
 * (VORNUSB_ERROR_TOPOLOGY) or VORNUSB_ERROR_INVALID_ARGUMENT. A later scan
 * that fails (a file caught while being rewritten) is skipped: the watch
 * waits on from the last scan. No signal handler is installed. */
VORNUSB_API int VORNUSB_CALL vornusb_watch_open(int events, const char* topology_path, int32_t interval_ms,
                                                size_t max_changes, vornusb_watch** out);
/* What the watch listens to, and why it polls when it does: "a rescan every
 * 1000 ms (Windows device notifications exist only on Windows)". "" for
 * NULL; valid until vornusb_watch_close. */
VORNUSB_API const char* VORNUSB_CALL vornusb_watch_source(const vornusb_watch* watch);
/* The next event: waits at most timeout_ms milliseconds (negative: without
 * a limit). VORNUSB_OK with the event in *out, VORNUSB_WATCH_TIMEOUT,
 * VORNUSB_WATCH_CLOSED, or VORNUSB_ERROR_INVALID_ARGUMENT for NULL. */
VORNUSB_API int VORNUSB_CALL vornusb_watch_next(vornusb_watch* watch, int32_t timeout_ms, vornusb_event** out);
/* Wakes every thread waiting in vornusb_watch_next on it, and makes that
 * call and every later one return VORNUSB_WATCH_CLOSED; the watch stays
 * until vornusb_watch_close. For a host that must know its own threads are
 * out before it closes (a binding). NULL does nothing. */
VORNUSB_API void VORNUSB_CALL vornusb_watch_stop(vornusb_watch* watch);
/* Stops the watch (vornusb_watch_stop), waits until every thread has left
 * vornusb_watch_next, and frees it. No call on the watch may start once
 * this one has. Events already handed out stay valid. NULL does nothing. */
VORNUSB_API void VORNUSB_CALL vornusb_watch_close(vornusb_watch* watch);

/* VORNUSB_EVENT_*; 0 for NULL. */
VORNUSB_API int32_t VORNUSB_CALL vornusb_event_kind(const vornusb_event* event);
/* The change as usbscan --watch --json names it: "burn-arrived",
 * "burn-left", "burn-changed", "device-arrived", "device-left",
 * "device-changed", "hub-arrived", "hub-left", "hub-changed"; "" for a
 * snapshot and NULL. */
VORNUSB_API const char* VORNUSB_CALL vornusb_event_change(const vornusb_event* event);
/* The port's key (its location where it has none); "" for a snapshot. */
VORNUSB_API const char* VORNUSB_CALL vornusb_event_port_key(const vornusb_event* event);
/* VORNUSB_STATE_* of the port before and after the change, as usbscan
 * --watch --json's previousState and state: VORNUSB_STATE_EMPTY for an
 * empty port (an arrival's before, a departure's after); -1 where the port
 * itself was not there (below a hub that arrived or left), for a snapshot
 * and NULL. */
VORNUSB_API int32_t VORNUSB_CALL vornusb_event_state_before(const vornusb_event* event);
VORNUSB_API int32_t VORNUSB_CALL vornusb_event_state_after(const vornusb_event* event);
/* The key of the hub that arrived or left with the port; "" otherwise. */
VORNUSB_API const char* VORNUSB_CALL vornusb_event_under_hub(const vornusb_event* event);
/* The port as it is after the change (as it was, for one that left), with
 * all its facts and links; the root of the scan for a snapshot. Valid until
 * vornusb_event_free. */
VORNUSB_API const vornusb_node* VORNUSB_CALL vornusb_event_node(const vornusb_event* event);
/* The scan after the change, or the snapshot; read it as any scan, but do
 * not free it: it is the event's, until vornusb_event_free. */
VORNUSB_API const vornusb_scan* VORNUSB_CALL vornusb_event_scan(const vornusb_event* event);
/* Frees the event. NULL does nothing. */
VORNUSB_API void VORNUSB_CALL vornusb_event_free(vornusb_event* event);

#ifdef __cplusplus
}
#endif

#endif /* VORNUSBSCAN_H */
