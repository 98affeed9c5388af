// The C interface: each scan runs on a manager and a platform of its own,
// and what a host reads is copied out of the tree into a snapshot before
// the tree is released. No exception leaves any function here.
#include "vornusbscan.h"

#include <cstdarg>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "VornUsbScanX3.h"
#include "capi/capi_scan.h"
#include "VornUsbScanX3Log.h"
#include "manager/usb_device_manager.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "station/readout.h"
#include "station/station.h"
#include "text/text_convert.h"

#ifndef VORNUSBSCAN_VERSION
// Used when the build does not define the version itself.
#define VORNUSBSCAN_VERSION "unknown"
#endif


// A bounded store of log lines that the host creates, passes as the log context and reads back by
// index.
struct vornusb_log_lines {
    int minLevel = 0;
    std::vector<std::pair<int32_t, std::string>> lines;

    // Once the store is full, new lines are dropped and the earliest stay. With minLevel 2, a line
    // of level 1 is dropped and one of level 2 is kept. Adding a line can throw for lack of
    // memory, so both callers catch.
    void Keep(int level, std::string line) {
        if (level < minLevel || lines.size() >= VORNUSB_LOG_LINES_MAX) return;
        lines.emplace_back(level, std::move(line));
    }
};


namespace {

// Hands each line to the host's callback as UTF-8, or straight into the
// library's own keeper when that is the callback: then a line below the
// keeper's level is not formatted at all.
class CallbackLogger : public IUSBLogger {
public:
    // The context is cast only when fn is the library's own function, because a host's context can
    // be of any type.
    CallbackLogger(vornusb_log_fn fn, void* context)
        : m_fn(fn),
          m_context(context),
          m_keeper(fn == &vornusb_log_keep ? static_cast<vornusb_log_lines*>(context) : nullptr) {
        // The keeper without a store has nowhere to put lines, so logging is switched off and no
        // line is formatted in vain.
        if (fn == &vornusb_log_keep && !context) m_fn = nullptr;
    }

    // The level filter applies to the keeper alone; a host's callback gets lines of all levels.
    void Log(int nLevel, const USB_WCHAR* pszFormat, ...) override {
        if (!m_fn || (m_keeper && nLevel < m_keeper->minLevel)) return;
        va_list args;
        va_start(args, pszFormat);
        std::string line = VornUsbScanX3::FormatLogLine(pszFormat, args);
        va_end(args);
        Line(nLevel, std::move(line));
    }

    // The keeper is tried first because m_fn is set in that case too. A host's callback gets a
    // pointer into the local string, so it must copy the text to keep it past the call.
    void Line(int level, std::string utf8) {
        if (m_keeper) {
            try {
                m_keeper->Keep(level, std::move(utf8));
            } catch (...) {
                // Dropped, as vornusb_log_keep drops it.
            }
        } else if (m_fn) {
            m_fn(m_context, level, utf8.c_str());
        }
    }

private:
    vornusb_log_fn m_fn;
    void* m_context;
    vornusb_log_lines* m_keeper;
};

// The read-out's nodes in the order it reads them (the first is the
// root), each linked to its parent and its parent to it.
class ScanSink : public vorn::station::NodeSink {
public:
    explicit ScanSink(vornusb_scan& scan) : m_scan(scan) {}

    // Growing a deque at its end does not move its elements, so the returned reference and the
    // links stay good while further nodes are added. The cast holds for a parent that came from an
    // earlier Add. A null parent leaves the node without links, as for the root.
    vorn::station::NodeFacts& Add(vorn::station::NodeFacts* parent, uint32_t) override {
        m_scan.nodes.emplace_back();
        vornusb_node& node = m_scan.nodes.back();
        if (parent) {
            vornusb_node* parentNode = static_cast<vornusb_node*>(parent);
            node.parent = parentNode;
            parentNode->children.push_back(&node);
        }
        return node;
    }

private:
    vornusb_scan& m_scan;
};

// A false result from Initialize does not stop the scan: the tree is still read and handed out,
// and the status becomes VORNUSB_ERROR_MODULE_PATH. Hosts must therefore free *out even with that
// status.
int ScanWith(CUSBDeviceManager& manager, CallbackLogger& logger, vornusb_scan** out) {
    const bool moduleRead = manager.Initialize(&logger);
    // Held by a unique_ptr until the end, so a throw on the way frees the half-built scan and
    // leaves *out null.
    std::unique_ptr<vornusb_scan> scan(new vornusb_scan());
    {
        HubMap map;
        // Declared after the map, so it is destroyed before it, while the map it refers to still
        // exists. This also covers a throw during the scan or the read-out.
        vorn::station::TreeRelease release(manager, map);
        scan->hubCount = manager.ScanDevices(&map);
        // The whole tree as usbscan shows it below its root hubs, with the
        // root and the host controllers above them.
        CUSBDevice* root = manager.RootDevice();
        ScanSink sink(*scan);
        // Must happen inside this block, as the manager's tree is released at its end. Without a
        // root, nodes stays empty and is filled in below.
        if (root) vorn::station::ReadTree(map, root, sink);
    }
    // The text is stored in the node so that vornusb_node_class_guid can return a pointer that
    // lasts as long as the scan.
    for (vornusb_node& node : scan->nodes) node.classGuidText = vorn::station::GuidText(node.classGuid);
    // The list points into scan->nodes and owns nothing, so it is built once the nodes are
    // complete.
    for (const vorn::station::NodeFacts* node :
         vorn::station::BurnDevices(vorn::capi::CTree(), vorn::capi::RootHubs(*scan)))
        scan->burnDevices.push_back(static_cast<const vornusb_node*>(node));
    // A scan that read nothing still gets a bare root, so that a host can start at
    // vornusb_scan_root without a special case. It has no children, and the burn device list stays
    // empty.
    if (scan->nodes.empty()) {
        scan->nodes.emplace_back();
        scan->nodes.back().type = USB_TYPE_ROOT;
        scan->nodes.back().classGuidText = vorn::station::GuidText(USB_GUID{});
    }
    *out = scan.release();
    return moduleRead ? VORNUSB_OK : VORNUSB_ERROR_MODULE_PATH;
}

// Runs a scan, turning whatever it throws into a status.
template <class Scan>
int Guarded(vornusb_log_fn log, void* context, vornusb_scan** out, Scan scan) {
    // Without a place for the result, the scan is not started at all.
    if (!out) return VORNUSB_ERROR_INVALID_ARGUMENT;
    *out = nullptr;
    CallbackLogger logger(log, context);
    try {
        // The scan builds its manager and platform within this call, so their failures too are
        // caught below.
        return scan(logger);
    } catch (const vorn::sim::TopologyError& error) {
        // A throw from inside a handler is not caught by the handlers beside it, so converting and
        // logging the message needs a try of its own.
        try {
            logger.Line(LOG_ERROR, vorn::Utf16ToUtf8(vorn::Utf8ToUtf16(error.what())) + "\n");
        } catch (...) {
            // The status says it all the same.
        }
        return VORNUSB_ERROR_TOPOLOGY;
    } catch (const std::bad_alloc&) {
        return VORNUSB_ERROR_NO_MEMORY;
    } catch (...) {
        return VORNUSB_ERROR_INTERNAL;
    }
}

// Returned by the text getters in this file for a null object or a bad index, so a host can print
// the result without checking for null.
const char* const kEmpty = "";

}  // namespace

// Goes exactly two levels down, keeping the controllers' order: a root with two controllers
// holding one and two root hubs gives three entries. The pointers lead into the scan and last as
// long as it does.
std::vector<const vorn::station::NodeFacts*> vorn::capi::RootHubs(const vornusb_scan& scan) {
    std::vector<const station::NodeFacts*> roots;
    if (scan.nodes.empty()) return roots;
    for (const vornusb_node* controller : scan.nodes.front().children) {
        for (const vornusb_node* rootHub : controller->children) roots.push_back(rootHub);
    }
    return roots;
}

extern "C" {

int vornusb_scan_machine(vornusb_log_fn log, void* context, vornusb_scan** out) {
    return Guarded(log, context, out, [out](CallbackLogger& logger) {
        CUSBDeviceManager manager;
        return ScanWith(manager, logger, out);
    });
}

int vornusb_scan_topology(const char* path, vornusb_log_fn log, void* context, vornusb_scan** out) {
    // Checked here because the path must not be null when it reaches the loader, and Guarded looks
    // only at out. *out is cleared so that this failure looks like the others to the host.
    if (!path) {
        if (out) *out = nullptr;
        return VORNUSB_ERROR_INVALID_ARGUMENT;
    }
    return Guarded(log, context, out, [path, out](CallbackLogger& logger) {
        // Loaded inside the guarded call, so that a TopologyError becomes VORNUSB_ERROR_TOPOLOGY.
        // The platform is declared before the manager that is given its address, and so outlives
        // it.
        vorn::sim::SimPlatform platform(vorn::sim::LoadTopologyFile(path));
        CUSBDeviceManager manager(&platform);
        return ScanWith(manager, logger, out);
    });
}

// Ends the life of all nodes and texts read from the scan. A scan got from vornusb_event_scan
// belongs to its event and must not be passed here.
void vornusb_scan_free(vornusb_scan* scan) { delete scan; }

// Returns null when there is no memory, as an exception must not reach a C caller.
vornusb_log_lines* vornusb_log_lines_new(int min_level) {
    vornusb_log_lines* lines = new (std::nothrow) vornusb_log_lines();
    if (lines) lines->minLevel = min_level;
    return lines;
}

void vornusb_log_keep(void* context, int level, const char* line) {
    if (!context || !line) return;
    try {
        // The text is copied into a string inside the try, since that copy can run out of memory
        // just as the store can.
        static_cast<vornusb_log_lines*>(context)->Keep(level, line);
    } catch (...) {
        // No memory for the line: it is dropped, as the header says.
    }
}

// Gives out the very address that CallbackLogger compares with, which is how a scan recognises the
// keeper and skips formatting lines below its level.
vornusb_log_fn vornusb_log_keeper(void) { return &vornusb_log_keep; }

size_t vornusb_log_lines_count(const vornusb_log_lines* lines) { return lines ? lines->lines.size() : 0; }

// A null store or an index past the end gives -1.
int32_t vornusb_log_lines_level(const vornusb_log_lines* lines, size_t index) {
    return lines && index < lines->lines.size() ? lines->lines[index].first : -1;
}

// The pointer is good until another line is kept or the store is freed, since growing the vector
// can move its strings.
const char* vornusb_log_lines_text(const vornusb_log_lines* lines, size_t index) {
    return lines && index < lines->lines.size() ? lines->lines[index].second.c_str() : kEmpty;
}

void vornusb_log_lines_free(vornusb_log_lines* lines) { delete lines; }

// Covers the codes of both the scan and the watch calls. The texts are literals, so the host must
// not free them.
const char* vornusb_status_text(int status) {
    switch (status) {
        case VORNUSB_OK: return "success";
        case VORNUSB_ERROR_INVALID_ARGUMENT: return "invalid argument";
        case VORNUSB_ERROR_NO_MEMORY: return "out of memory";
        case VORNUSB_ERROR_TOPOLOGY: return "topology file cannot be read or is not valid";
        case VORNUSB_ERROR_MODULE_PATH: return "the library could not read its own module path in full";
        case VORNUSB_ERROR_INTERNAL: return "internal failure in the library";
        case VORNUSB_WATCH_TIMEOUT: return "the time passed without a change";
        case VORNUSB_WATCH_CLOSED: return "the watch was closed";
        default: return "unknown status";
    }
}

const char* vornusb_version(void) { return VORNUSBSCAN_VERSION; }

int32_t vornusb_scan_hub_count(const vornusb_scan* scan) { return scan ? scan->hubCount : 0; }

// The root is the first node because the read-out adds it before its children.
const vornusb_node* vornusb_scan_root(const vornusb_scan* scan) {
    return scan && !scan->nodes.empty() ? &scan->nodes.front() : nullptr;
}

size_t vornusb_scan_burn_device_count(const vornusb_scan* scan) { return scan ? scan->burnDevices.size() : 0; }

// An index past the end gives null, so a host may also loop until null instead of asking for the
// count.
const vornusb_node* vornusb_scan_burn_device(const vornusb_scan* scan, size_t index) {
    return scan && index < scan->burnDevices.size() ? scan->burnDevices[index] : nullptr;
}

int32_t vornusb_node_type(const vornusb_node* node) { return node ? node->type : -1; }

size_t vornusb_node_child_count(const vornusb_node* node) { return node ? node->children.size() : 0; }

const vornusb_node* vornusb_node_child(const vornusb_node* node, size_t index) {
    return node && index < node->children.size() ? node->children[index] : nullptr;
}

// Null for the root as well as for a null node, so a walk upwards ends there.
const vornusb_node* vornusb_node_parent(const vornusb_node* node) { return node ? node->parent : nullptr; }

// Here and in the getters below, the text belongs to the node and lasts as long as its scan.
const char* vornusb_node_name(const vornusb_node* node) { return node ? node->name.c_str() : kEmpty; }
const char* vornusb_node_location(const vornusb_node* node) { return node ? node->location.c_str() : kEmpty; }
const char* vornusb_node_device_path(const vornusb_node* node) { return node ? node->devicePath.c_str() : kEmpty; }
const char* vornusb_node_port_key(const vornusb_node* node) { return node ? node->portKey.c_str() : kEmpty; }
const char* vornusb_node_short_key(const vornusb_node* node) { return node ? node->shortKey.c_str() : kEmpty; }
int32_t vornusb_node_hub_number(const vornusb_node* node) { return node ? node->hubNumber : 0; }
int32_t vornusb_node_parent_hub_number(const vornusb_node* node) { return node ? node->parentHubNumber : 0; }
int32_t vornusb_node_port_number(const vornusb_node* node) { return node ? node->portNumber : 0; }
int32_t vornusb_node_port_index(const vornusb_node* node) { return node ? node->portIndex : 0; }
uint32_t vornusb_node_flags(const vornusb_node* node) { return node ? node->flags : 0; }
// A null node gives -1 here, unlike the number getters above, which give 0.
int32_t vornusb_node_vendor_id(const vornusb_node* node) { return node ? node->vendorId : -1; }
int32_t vornusb_node_product_id(const vornusb_node* node) { return node ? node->productId : -1; }
const char* vornusb_node_hardware_id(const vornusb_node* node) { return node ? node->hardwareId.c_str() : kEmpty; }
const char* vornusb_node_manufacturer(const vornusb_node* node) {
    return node ? node->manufacturer.c_str() : kEmpty;
}
const char* vornusb_node_product(const vornusb_node* node) { return node ? node->product.c_str() : kEmpty; }
const char* vornusb_node_serial_number(const vornusb_node* node) { return node ? node->serial.c_str() : kEmpty; }
const char* vornusb_node_class_guid(const vornusb_node* node) { return node ? node->classGuidText.c_str() : kEmpty; }
int32_t vornusb_node_cause(const vornusb_node* node) { return node ? node->cause : 0; }
int32_t vornusb_node_cause_detail(const vornusb_node* node) { return node ? node->causeDetail : 0; }
const char* vornusb_node_cause_text(const vornusb_node* node) { return node ? node->errorCause.c_str() : kEmpty; }
const char* vornusb_node_parent_hub_path(const vornusb_node* node) {
    return node ? node->parentHubPath.c_str() : kEmpty;
}
int32_t vornusb_node_link_speed_kbps(const vornusb_node* node) { return node ? node->linkSpeedKbps : 0; }

// The watch relies on the null check: a change with no node on one side gets -1 for that side. The
// cast makes the order of the station's states part of the C interface, so reordering them would
// change what hosts read.
int32_t vornusb_node_state(const vornusb_node* node) {
    // The root and the host controllers hold no port.
    if (!node || node->type == USB_TYPE_ROOT || node->type == USB_TYPE_HOST_CONTROLLER) return -1;
    // The C names are the state table's, numbered in its order.
    return static_cast<int32_t>(vorn::station::StateOf(*node));
}

}  // extern "C"
