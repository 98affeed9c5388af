/*
 * VornUsbScanX3 - USB topology scanner for firmware-burning hosts.
 *
 * The whole public surface of the library: the manager and device-node
 * interfaces, the logger a host hands in, the hub map it owns, and the type
 * and flag values it reads back.
 *
 * Calling order of a host:
 *   IUSBDeviceManager* m = IUSBDeviceManager::Instance();
 *   m->Initialize(&logger);
 *   int hubs = m->ScanDevices(&map);     // map: HubMap owned by the host
 *   ... read the tree through map's IUSBDevice values and GetChild ...
 *   map.clear();                          // its values point into the tree
 *   m->ReleaseDevices();
 *   m->Exit();
 *
 * Threads: a host runs scan, read, clear and release (ScanDevices, reading
 * the tree, emptying the map, ReleaseDevices) as one unit, on one thread at
 * a time; a host that scans from several threads holds its own lock around
 * that unit, or scans through the C interface (vornusbscan.h), whose scans
 * are independent snapshots that threads may take in parallel. Each call
 * is safe from any thread: the library runs Instance, Exit, Initialize,
 * ScanDevices and ReleaseDevices one at a time (a second caller waits), so
 * no two scans share the manager's state. Still with the host: a tree may
 * not be read while another thread releases it, a map may not be touched
 * while a scan fills it, and no call may reach a manager once Exit has
 * begun.
 *
 * Trees: a tree lives from ScanDevices to the ReleaseDevices after it, which
 * destroys the tree the manager holds and nothing else. When the order is
 * broken: ScanDevices while a tree is held takes the new tree and forgets
 * the earlier one without destroying it, so the entries the map still holds
 * from the earlier scan stay usable, and no later call of the library
 * destroys that tree; Exit while a tree is held destroys the manager and
 * not the tree, which stays readable. Such a tree is never freed: a leak
 * that a host breaking the order chooses.
 *
 * The logger runs on the scanning thread, inside the scan. It may call
 * Instance and Initialize (the rest of the scan then logs to the new
 * logger). ScanDevices, ReleaseDevices and Exit called from it are refused:
 * ScanDevices returns USB_SCAN_REFUSED and fills nothing, ReleaseDevices and
 * Exit do nothing, and the running scan goes on unharmed.
 *
 * The map's entries are created inside the library and destroyed by the host,
 * so both must be built with the same compiler and C++ run-time (on Windows:
 * the same MinGW-w64 g++ that built the DLL).
 */
#ifndef VORNUSBSCANX3_H
#define VORNUSBSCANX3_H

#include <map>
#include <stdint.h>
#include <string>

#if defined(_WIN32)
#include <guiddef.h>
#endif

/* Export/import of the public classes. The library is built with
 * VORNUSBSCANX3_EXPORTS; a host that links the library's static form
 * defines VORNUSBSCANX3_STATIC. */
#if defined(VORNUSBSCANX3_STATIC)
#define VORNUSBSCANX3_API
#elif defined(_WIN32)
#if defined(VORNUSBSCANX3_EXPORTS)
#define VORNUSBSCANX3_API __declspec(dllexport)
#else
#define VORNUSBSCANX3_API __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define VORNUSBSCANX3_API __attribute__((visibility("default")))
#else
#define VORNUSBSCANX3_API
#endif

/* Wide texts are 16-bit on every platform, so log arguments and record
 * layouts are the same everywhere. */
#if defined(_WIN32)
typedef wchar_t USB_WCHAR;
#define USB_WTEXT(s) L##s
#else
typedef char16_t USB_WCHAR;
#define USB_WTEXT(s) u##s
#endif

/* A 16-byte class GUID in the Windows layout. */
#if defined(_WIN32)
typedef GUID USB_GUID;
#else
typedef struct USB_GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} USB_GUID;
#endif

/* Node types. 8 is not used. */
enum USB_DEVICE_TYPE : int32_t {
    USB_TYPE_UNCLASSIFIED = 0,   /* port as created; its connection could not be read */
    USB_TYPE_ROOT = 1,           /* root of a scan tree; children are host controllers */
    USB_TYPE_NO_DEVICE = 2,      /* port with nothing connected */
    USB_TYPE_HOST_CONTROLLER = 3,
    USB_TYPE_HUB = 4,            /* port with an external hub; children are its ports */
    USB_TYPE_ROOT_HUB = 5,
    USB_TYPE_BURN_DEVICE = 6,    /* port with a burning-mode device, configured */
    USB_TYPE_OTHER_DEVICE = 7,
    USB_TYPE_ERROR = 9
};

/* What ScanDevices returns when it is called from the logger of a scan or
 * release running on the same thread. */
#define USB_SCAN_REFUSED (-1)

/* Set by the library on every hub whose direct child is a burning-mode
 * device. Every other flag bit belongs to the host. */
#define USB_FLAG_BURN_DEVICE_ATTACHED 0x1u

/* Log levels passed to IUSBLogger::Log. Level 1 is never passed. */
enum {
    LOG_INFO = 0,
    LOG_ERROR = 2
};

/* Implemented by the host. The library calls only Log: a level, a wide
 * format ending in "\n", and at most three arguments where %s is a
 * const USB_WCHAR* and %d an int32_t. Formatting is the logger's job;
 * VornUsbScanX3Log.h does it into UTF-8 or wchar_t text. */
class IUSBLogger {
public:
    virtual void SetLevel(int nLevel) { (void)nLevel; }
    virtual int GetLevel() const { return LOG_INFO; }
    virtual void Log(int nLevel, const USB_WCHAR* pszFormat, ...) = 0;
    virtual ~IUSBLogger() {}
};

/* One node of a scan tree: root, host controller, root hub, hub or port.
 * References and pointers returned point into the node and stay valid
 * until the ReleaseDevices that destroys its tree (see Trees above). A host
 * never destroys a node. */
class VORNUSBSCANX3_API IUSBDevice {
public:
    IUSBDevice();
    IUSBDevice(const IUSBDevice& other);
    virtual ~IUSBDevice();
    IUSBDevice& operator=(const IUSBDevice& other);

    virtual USB_GUID* GetClassGuid() = 0;
    virtual std::string& GetDevicePath() = 0;
    virtual std::string& GetName() = 0;
    virtual USB_DEVICE_TYPE& GetType() = 0;
    virtual uint32_t GetChildCount() = 0;
    virtual IUSBDevice* GetChild(uint32_t nIndex) = 0;
    virtual std::string& GetLocation() = 0;
    virtual int32_t GetHubNumber() = 0;
    virtual uint32_t SetFlags(uint32_t nBits) = 0;
    virtual uint32_t ClearFlags(uint32_t nBits) = 0;
    virtual int32_t TestFlags(uint32_t nBits) = 0;
    virtual void SetPortIndex(int32_t nIndex) = 0;
    virtual int32_t GetPortIndex() = 0;
};

/* The host's map from a hub's device path to its node. The library inserts
 * one entry per root hub and external hub and never replaces a key. */
typedef std::map<std::string, IUSBDevice*> HubMap;

/* The one scan manager. */
class VORNUSBSCANX3_API IUSBDeviceManager {
public:
    IUSBDeviceManager();
    IUSBDeviceManager(const IUSBDeviceManager& other);
    virtual ~IUSBDeviceManager();
    IUSBDeviceManager& operator=(const IUSBDeviceManager& other);

    /* Stores the logger (always) and reports whether the library could read
     * its own module file path in full. */
    virtual bool Initialize(IUSBLogger* pLogger) = 0;
    /* Builds a new tree, fills *pHubMap, returns the number of hubs. A scan
     * called while another runs on another thread waits for it; one called
     * from the logger returns USB_SCAN_REFUSED. */
    virtual int32_t ScanDevices(HubMap* pHubMap) = 0;
    /* Destroys the tree held, if any: the last scan's. Empty the map
     * first. A tree an earlier scan built and a later one forgot is not
     * destroyed. */
    virtual void ReleaseDevices() = 0;

    /* The one manager, created on the first call. */
    static IUSBDeviceManager* Instance();
    /* Destroys the one manager, whatever object it is called on, once a
     * call in progress on another thread has returned. A tree it still
     * holds is not destroyed. */
    void Exit();

private:
    static IUSBDeviceManager* m_pManager;
};

/* Why a port or hub is not what it seems, or not fully read. */
enum USB_DEVICE_CAUSE : int32_t {
    USB_CAUSE_NONE = 0,
    USB_CAUSE_CONNECTION_UNREADABLE = 1,  /* the hub did not answer for the port; detail: error code */
    USB_CAUSE_CONNECTION_STATUS = 2,      /* neither connected nor empty; detail: the status */
    USB_CAUSE_DRIVER_KEY_UNREADABLE = 3,  /* detail: error code */
    USB_CAUSE_HUB_NAME_UNREADABLE = 4,    /* a hub on the port that did not give its name */
    USB_CAUSE_NOT_CONFIGURED = 5,         /* a burning-mode device without a configuration */
    USB_CAUSE_HUB_OPEN_FAILED = 6,        /* a hub that could not be opened; detail: error code */
    USB_CAUSE_HUB_INFO_UNREADABLE = 7,    /* a hub whose port count could not be read; detail: error code */
    USB_CAUSE_HUB_NOT_SCANNED = 8,        /* a hub nested too deep, or one too many below its controller */
    USB_CAUSE_DEVICE_LIST_UNAVAILABLE = 9,  /* the device could not be looked up */
    USB_CAUSE_DRIVER_KEY_UNCONVERTIBLE = 10,
    USB_CAUSE_DEVICE_NOT_FOUND = 11       /* no present device has the port's driver key */
};

/* What a node can tell beyond IUSBDevice, for hosts that show a person what
 * is plugged in where. A separate interface so that IUSBDevice and every
 * host built against it stay as they are: a host asks a node for it with
 * IUSBDeviceDetails::Of, which gives null for a node that has none (the
 * root, host controllers). Texts are narrow, like IUSBDevice's, and stay
 * valid until ReleaseDevices. */
class VORNUSBSCANX3_API IUSBDeviceDetails {
public:
    IUSBDeviceDetails();
    IUSBDeviceDetails(const IUSBDeviceDetails& other);
    virtual ~IUSBDeviceDetails();
    IUSBDeviceDetails& operator=(const IUSBDeviceDetails& other);

    /* idVendor and idProduct of the device or hub on the port; -1 when
     * the platform told none. */
    virtual int32_t GetVendorId() = 0;
    virtual int32_t GetProductId() = 0;
    /* The first hardware ID of the device on the port, whatever its type. */
    virtual std::string& GetHardwareId() = 0;
    /* The texts the device reports for itself, where the platform has them;
     * empty otherwise. */
    virtual std::string& GetManufacturer() = 0;
    virtual std::string& GetProduct() = 0;
    virtual std::string& GetSerialNumber() = 0;
    /* USB_DEVICE_CAUSE, and the error code or status that goes with it. */
    virtual int32_t GetCause() = 0;
    virtual int32_t GetCauseDetail() = 0;
    /* The speed of the link to the device or hub on the port (for a root
     * hub: of its bus) in kbit/s: 1500, 12000, 480000, 5000000, ...;
     * 0 when the platform told none. */
    virtual int32_t GetLinkSpeedKbps() = 0;

    /* The details of a node of this library's tree, or null for anything
     * else: null, the root, a host controller, an object of the host's own
     * class (built with or without type information: only the object's
     * table of operations is compared with the library's, its type is never
     * asked for). pDevice must be null or a live object: a node of a tree
     * already released is gone, and must not be passed. */
    static IUSBDeviceDetails* Of(IUSBDevice* pDevice);
};

#endif /* VORNUSBSCANX3_H */
