// usbscan: where is every burning-mode device plugged in?
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "VornUsbScanX3.h"
#include "console.h"
#include "manager/usb_device_manager.h"
#include "options.h"
#include "recording_logger.h"
#include "render.h"
#include "sim/recording_platform.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "snapshot.h"

#ifndef USBSCAN_VERSION
#define USBSCAN_VERSION "unknown"
#endif

namespace usbscan {
namespace {

class App {
public:
    explicit App(const Options& options) : m_options(options) {}

    int Run() {
        if (m_options.log) {
            m_logger.onLine = [this](const vorn::LogEntry& entry) {
                m_console.Write(stderr, RenderLogLine(entry.level, entry.text));
            };
        }
        if (!m_options.topologyFile.empty()) return RunTopology();
        if (!m_options.recordFile.empty()) {
            std::unique_ptr<vorn::UsbPlatform> platform = vorn::CreateNativePlatform();
            return ScanAndRecord(*platform);
        }
        IUSBDeviceManager* manager = IUSBDeviceManager::Instance();
        int code = ScanAndPrint(manager);
        manager->Exit();
        return code;
    }

    void Error(const std::string& message) const { m_console.Write(stderr, "usbscan: " + message + "\n"); }
    const Console& console() const { return m_console; }

private:
    int RunTopology() {
        vorn::sim::Topology topology;
        std::error_code ignored;
        if (std::filesystem::is_directory(m_options.topologyFile, ignored)) {
            Error(m_options.topologyFile + ": is a directory, not a topology file");
            return kExitBadTopology;
        }
        try {
            topology = vorn::sim::LoadTopologyFile(m_options.topologyFile);
        } catch (const vorn::sim::TopologyError& error) {
            Error(error.what());
            return kExitBadTopology;
        }
        // Only the construction differs from a scan of the machine.
        vorn::sim::SimPlatform platform(std::move(topology));
        if (!m_options.recordFile.empty()) return ScanAndRecord(platform);
        CUSBDeviceManager manager(&platform);
        return ScanAndPrint(&manager);
    }

    // The scan through a recorder, which then writes down what the platform
    // answered; the file is written whatever the scan found.
    int ScanAndRecord(vorn::UsbPlatform& platform) {
        vorn::sim::RecordingPlatform recorder(platform);
        int code;
        {
            CUSBDeviceManager manager(&recorder);
            code = ScanAndPrint(&manager);
        }
        const std::string text = vorn::sim::WriteTopology(recorder.GetTopology());
        std::ofstream out(m_options.recordFile, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) {
            Error(m_options.recordFile + ": cannot be written");
            return kExitFailure;
        }
        return code;
    }

    int ScanAndPrint(IUSBDeviceManager* manager) {
        if (!manager->Initialize(&m_logger) && m_options.log) {
            m_console.Write(stderr, "usbscan: note: the library could not read its own module path in full\n");
        }
        ScanView scan;
        bool timedOut = false;
        if (m_options.waitCount < 0) {
            scan = ScanOnce(manager, &m_logger);
        } else {
            using Clock = std::chrono::steady_clock;
            const Clock::time_point deadline =
                Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(m_options.timeoutSeconds));
            for (;;) {
                scan = ScanOnce(manager, &m_logger);  // releases its tree before the next one
                if (static_cast<long>(scan.burnDevices.size()) >= m_options.waitCount) break;
                Clock::time_point now = Clock::now();
                if (now >= deadline) {
                    timedOut = true;
                    break;
                }
                Clock::duration pause = std::chrono::milliseconds(m_options.intervalMs);
                std::this_thread::sleep_for(pause < deadline - now ? pause : deadline - now);
            }
        }
        if (!Print(scan)) {
            Error("cannot write the output");
            return kExitFailure;
        }
        long found = static_cast<long>(scan.burnDevices.size());
        if (timedOut) {
            Error("timed out after " + SecondsText(m_options.timeoutSeconds) + ": " + std::to_string(found) + " of " +
                  std::to_string(m_options.waitCount) + " burning-mode devices present");
            return kExitTimeout;
        }
        // --require decides; without it --burn-only asks for one device.
        if (m_options.require >= 0 && found < m_options.require) {
            Error("found " + std::to_string(found) + " burning-mode devices, fewer than the " +
                  std::to_string(m_options.require) + " required");
            return kExitNotFound;
        }
        if (m_options.require < 0 && m_options.format == Format::BurnOnly && found == 0) return kExitNotFound;
        return kExitOk;
    }

    bool Print(const ScanView& scan) {
        switch (m_options.format) {
            case Format::Json:
                return WriteJson(scan, [this](const std::string& piece) { return m_console.Write(stdout, piece); });
            case Format::BurnOnly: return m_console.Write(stdout, RenderBurnOnly(scan));
            case Format::Tree: break;
        }
        TreeStyle style;
        style.colour = UseColour();
        return m_console.Write(stdout, RenderTree(scan, style));
    }

    bool UseColour() const {
        switch (m_options.colour) {
            case ColourMode::Always: return true;
            case ColourMode::Never: return false;
            case ColourMode::Auto: break;
        }
        std::string value;
        // https://no-color.org: set and not empty.
        if (GetEnvironment("NO_COLOR", &value) && !value.empty()) return false;
        if (GetEnvironment("TERM", &value) && value == "dumb") return false;
        return m_console.ShowsColour(stdout);
    }

    static std::string SecondsText(double seconds) {
        std::string text = std::to_string(seconds);  // "2.500000"
        while (!text.empty() && text.back() == '0') text.pop_back();
        if (!text.empty() && text.back() == '.') text.pop_back();
        return text + " s";
    }

    const Options& m_options;
    Console m_console;
    vorn::RecordingLogger m_logger;
};

int Main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    Options options;
    std::string error = ParseArguments(args, &options);
    App app(options);
    if (!error.empty()) {
        app.Error(error);
        app.console().Write(stderr, "Try 'usbscan --help'.\n");
        return kExitUsage;
    }
    if (options.help) return app.console().Write(stdout, UsageText()) ? kExitOk : kExitFailure;
    if (options.version) {
        return app.console().Write(stdout, "usbscan " USBSCAN_VERSION " (VornUsbScanX3)\n") ? kExitOk : kExitFailure;
    }
    try {
        return app.Run();
    } catch (const std::bad_alloc&) {
        app.Error("out of memory during the scan");
    } catch (const std::exception& e) {
        app.Error(std::string("the scan failed: ") + e.what());
    }
    return kExitFailure;
}

}  // namespace
}  // namespace usbscan

int main(int argc, char** argv) { return usbscan::Main(argc, argv); }
