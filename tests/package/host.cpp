// The whole calling order of a host, through the exported interfaces only.
// With --no-controllers it also insists on what a machine without a USB
// host controller gives: the three lines and 0.
#include <VornUsbScanX3.h>
#include <VornUsbScanX3Log.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
    bool noControllers = argc > 1 && std::strcmp(argv[1], "--no-controllers") == 0;
    Logger logger;
    IUSBDeviceManager* manager = IUSBDeviceManager::Instance();
    Check(manager != nullptr, "Instance gives a manager");
    Check(IUSBDeviceManager::Instance() == manager, "Instance gives the same manager twice");
    Check(manager->Initialize(&logger), "Initialize succeeds");

    HubMap hubs;
    int32_t result = manager->ScanDevices(&hubs);
    Check(result >= 0, "ScanDevices gives a hub count");
    Check(logger.lines.size() >= 2, "the scan logs");
    // Check does not stop the run, so the size is tested again before indexing.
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
        // The size is tested first: && stops there when the count is not 3, so lines[2] is read
        // only if it exists.
        Check(logger.lines.size() == 3 &&
                  logger.lines[2] == std::make_pair(static_cast<int>(LOG_INFO),
                                                    std::string("Scan USB host controller complete\n")),
              "no controllers: the complete line ends the log");
    }
    for (const auto& entry : hubs) {
        Check(entry.second->GetType() == USB_TYPE_HUB || entry.second->GetType() == USB_TYPE_ROOT_HUB,
              "map values are hubs");
    }
    // The map's values point to nodes that ReleaseDevices destroys, so the entries go first and
    // none is left dangling.
    hubs.clear();
    manager->ReleaseDevices();
    manager->ReleaseDevices();  // a second release has nothing to destroy

    manager->Exit();
    IUSBDeviceManager* again = IUSBDeviceManager::Instance();
    Check(again != nullptr, "Instance after Exit gives a manager");
    // A new manager: it has no logger until Initialize, so its scan is silent.
    std::size_t logged = logger.lines.size();
    HubMap unlogged;
    again->ScanDevices(&unlogged);
    // Comparing pointers would prove little, as a new manager may get the old one's address. An
    // unchanged line count shows that the scan did not reach the logger.
    Check(logger.lines.size() == logged, "the manager after Exit is a new one, without the logger");
    unlogged.clear();
    again->ReleaseDevices();
    again->Exit();
    again->Exit();  // no manager: nothing happens

    // Logged lines bring their own newline, so none is added here.
    for (const auto& line : logger.lines) std::printf("%c %s", line.first == LOG_ERROR ? 'E' : 'I', line.second.c_str());
    std::printf("result %d\n", static_cast<int>(result));
    // The count itself is not returned: where an exit status keeps only 8 bits, 256 failures would
    // read as 0.
    return failures == 0 ? 0 : 1;
}
