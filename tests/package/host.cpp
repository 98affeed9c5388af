// The whole calling order of a host, through the exported interfaces only.
// With --no-controllers it also insists on what a machine without a USB
// host controller gives: the three lines and 0. With --hubs it insists on a
// machine with hubs, and breaks the order as a careless host does: it scans
// twice and reads the first tree after the release, and it reads its tree
// after Exit. Those trees must stay whole (a sanitizer build sees a read of
// freed memory).
#include <VornUsbScanX3.h>
#include <VornUsbScanX3Log.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The trees this host leaves by breaking the order are never freed: the
// leak it chose. A sanitizer build is told so of exactly those trees, and
// still reports any other leak.
#if defined(__SANITIZE_ADDRESS__)
#define HOST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HOST_LEAK_CHECK 1
#endif
#endif
#if defined(HOST_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// Keeps each logged line as its level and finished text. The scan fills the list through Log, and
// main then compares its opening lines, watches its size to see whether a later manager still
// reports here, and prints it at the end.
class Logger : public IUSBLogger {
public:
    void Log(int level, const USB_WCHAR* format, ...) override {
        va_list args;
        va_start(args, format);
        // Formatted during the call because args is valid only until va_end; the stored string
        // owns its text.
        lines.emplace_back(level, VornUsbScanX3::FormatLogLine(format, args));
        va_end(args);
    }
    std::vector<std::pair<int, std::string>> lines;
};

int failures = 0;
// A failed check is counted and the run goes on, so one run can report several failures.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// What a host reads of a tree through the map: every hub's location, type,
// hub number and ports, one line each.
std::string Read(const HubMap& hubs) {
    std::string text;
    for (const auto& entry : hubs) {
        IUSBDevice* hub = entry.second;
        text += entry.first + " " + hub->GetLocation() + " " + std::to_string(hub->GetType()) + " " +
                std::to_string(hub->GetHubNumber()) + ":";
        for (uint32_t i = 0; i < hub->GetChildCount(); ++i) {
            IUSBDevice* port = hub->GetChild(i);
            text += " " + std::to_string(port->GetType()) + "@" + port->GetLocation() + "=" + port->GetName();
        }
        text += "\n";
    }
    return text;
}

// A tree the host left to the library's rule: one of its nodes (the whole
// tree hangs together through parents and children).
void LeftOnPurpose(const HubMap& hubs) {
#if defined(HOST_LEAK_CHECK)
    if (!hubs.empty()) __lsan_ignore_object(hubs.begin()->second);
#else
    (void)hubs;
#endif
}

// The calling orders a careless host breaks, on a machine with hubs.
void BrokenOrders(IUSBDeviceManager* manager, const std::string& expected) {
    // Two scans into one map: the second's insertions are refused, so the
    // map keeps the first tree's nodes; the release destroys the second
    // tree only.
    HubMap twice;
    manager->ScanDevices(&twice);
    const std::string first = Read(twice);
    Check(first == expected, "the first of two scans reads as a lone scan");
    manager->ScanDevices(&twice);
    manager->ReleaseDevices();
    Check(Read(twice) == first, "the first tree reads the same after the second tree's release");
    LeftOnPurpose(twice);
    twice.clear();

    // A tree held at Exit stays.
    HubMap kept;
    manager->ScanDevices(&kept);
    manager->Exit();
    Check(Read(kept) == expected, "the tree reads the same after Exit");
    LeftOnPurpose(kept);
    kept.clear();
}

}  // namespace

int main(int argc, char** argv) {
    bool noControllers = argc > 1 && std::strcmp(argv[1], "--no-controllers") == 0;
    bool withHubs = argc > 1 && std::strcmp(argv[1], "--hubs") == 0;
    Logger logger;
    IUSBDeviceManager* manager = IUSBDeviceManager::Instance();
    Check(manager != nullptr, "Instance gives a manager");
    Check(IUSBDeviceManager::Instance() == manager, "Instance gives the same manager twice");
    Check(manager->Initialize(&logger), "Initialize succeeds");

    HubMap hubs;
    int32_t result = manager->ScanDevices(&hubs);
    Check(result >= 0, "ScanDevices gives a hub count");
    Check(logger.lines.size() >= 2, "the scan logs");
    if (logger.lines.size() >= 2) {
        Check(logger.lines[0] == std::make_pair(static_cast<int>(LOG_INFO), std::string("Scan usb device\n")),
              "first line");
        Check(logger.lines[1] ==
                  std::make_pair(static_cast<int>(LOG_INFO), std::string("Vorn scan Halvoren Device\n")),
              "second line");
    }
    if (noControllers) {
        Check(result == 0, "no controllers: result 0");
        Check(hubs.empty(), "no controllers: empty map");
        Check(logger.lines.size() == 3 &&
                  logger.lines[2] == std::make_pair(static_cast<int>(LOG_INFO),
                                                    std::string("Scan USB host controller complete\n")),
              "no controllers: the complete line ends the log");
    }
    bool external = false;
    for (const auto& entry : hubs) {
        Check(entry.second->GetType() == USB_TYPE_HUB || entry.second->GetType() == USB_TYPE_ROOT_HUB,
              "map values are hubs");
        external = external || entry.second->GetType() == USB_TYPE_HUB;
    }
    if (withHubs) {
        Check(result >= 2 && external, "with hubs: root hubs and an external hub");
        Check(hubs.size() == static_cast<std::size_t>(result), "with hubs: every hub in the map");
    }
    const std::string lone = Read(hubs);
    hubs.clear();
    manager->ReleaseDevices();
    manager->ReleaseDevices();  // a second release has nothing to destroy
    if (withHubs) {
        BrokenOrders(manager, lone);
        manager = IUSBDeviceManager::Instance();
        manager->Initialize(&logger);
    }

    manager->Exit();
    IUSBDeviceManager* again = IUSBDeviceManager::Instance();
    Check(again != nullptr, "Instance after Exit gives a manager");
    // A new manager: it has no logger until Initialize, so its scan is silent.
    std::size_t logged = logger.lines.size();
    HubMap unlogged;
    again->ScanDevices(&unlogged);
    Check(logger.lines.size() == logged, "the manager after Exit is a new one, without the logger");
    unlogged.clear();
    again->ReleaseDevices();
    again->Exit();
    // Exit with no manager left is not called here: a host has no object
    // left to call it on (the call through a destroyed one is undefined;
    // the manager tests call it on a manager of their own).

    for (const auto& line : logger.lines) std::printf("%c %s", line.first == LOG_ERROR ? 'E' : 'I', line.second.c_str());
    std::printf("result %d\n", static_cast<int>(result));
    return failures == 0 ? 0 : 1;
}
