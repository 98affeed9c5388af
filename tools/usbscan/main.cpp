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
#include "watch.h"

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
        if (m_stop) m_stop->Finished();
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
        if (m_options.watch || m_options.waitCount >= 0) {
            // The file is read again whenever it changes; each reading is a
            // machine of its own, scanned and released before the next.
            bool first = true;
            int code = ScanAndPrint(
                [this, &first, &topology](ScanView* scan, std::string* error) {
                    if (!first) {
                        try {
                            topology = vorn::sim::LoadTopologyFile(m_options.topologyFile);
                        } catch (const vorn::sim::TopologyError& e) {
                            *error = std::string("usbscan: ") + e.what();
                            return false;
                        }
                    }
                    first = false;
                    vorn::sim::SimPlatform platform(std::move(topology));
                    CUSBDeviceManager manager(&platform);
                    manager.Initialize(&m_logger);
                    *scan = ScanOnce(&manager, &m_logger);
                    return true;
                },
                m_options.topologyFile);
            if (m_stop) m_stop->Finished();
            return code;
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
        return ScanAndPrint(
            [this, manager](ScanView* scan, std::string*) {
                *scan = ScanOnce(manager, &m_logger);  // releases its tree before the next one
                return true;
            },
            std::string());
    }

    // The scan, or with --wait and --watch the scans, of the machine or of
    // the file that describes one (watchedFile).
    int ScanAndPrint(const ScanFunction& rescan, const std::string& watchedFile) {
        const bool watching = m_options.watch || m_options.waitCount >= 0;
        if (watching) m_stop = std::make_unique<StopSignal>();
        ScanView scan;
        std::string error;
        if (!rescan(&scan, &error)) {
            Error(error);
            return kExitBadTopology;
        }
        if (!watching) return PrintAndExit(scan, false);
        WatchSetup setup;
        std::unique_ptr<EventSource> source = OpenSource(watchedFile);
        setup.source = source.get();
        setup.stop = m_stop.get();
        setup.scan = rescan;
        setup.settleMs = m_options.settleMs;
        setup.out = [this](const std::string& text) { return m_console.Write(stdout, text); };
        setup.note = [this](const std::string& text) { m_console.Write(stderr, text + "\n"); };
        if (m_options.watch) {
            setup.timeoutMs = m_options.Given("timeout") ? Milliseconds(m_options.timeoutSeconds) : -1;
            bool shown = m_options.quiet ||
                         (m_options.format == Format::Json ? m_console.Write(stdout, RenderScanJsonLine(scan, NowText()))
                                                           : Print(scan));
            if (!shown) {
                Error("cannot write the output");
                return kExitFailure;
            }
            if (RunWatch(setup, std::move(scan), m_options.format == Format::Json) == WatchEnd::WriteFailed) {
                Error("cannot write the output");
                return kExitFailure;
            }
            return kExitOk;
        }
        setup.timeoutMs = Milliseconds(m_options.timeoutSeconds);
        WaitEnd end = WaitForBurnDevices(setup, m_options.waitCount, &scan);
        m_interrupted = end == WaitEnd::Stopped;
        return PrintAndExit(scan, end != WaitEnd::Reached);
    }

    // Where the changes come from; says once on standard error when there
    // are no events to be had and the watch polls instead.
    std::unique_ptr<EventSource> OpenSource(const std::string& watchedFile) {
        std::string fallback;
        std::unique_ptr<EventSource> source;
        if (!watchedFile.empty()) {
            source = m_options.events == EventKind::Poll ? OpenPolledFile(watchedFile)
                                                         : OpenFileEvents(watchedFile, *m_stop, m_options.intervalMs,
                                                                          &fallback);
        } else {
            source = OpenDeviceEvents(m_options.events, *m_stop, m_options.intervalMs, &fallback);
        }
        if (!fallback.empty()) {
            Error("no change notifications (" + fallback + "); " + source->Describe());
        } else if (m_options.log) {
            m_console.Write(stderr, "usbscan: watching " + source->Describe() + "\n");
        }
        return source;
    }

    std::unique_ptr<EventSource> OpenPolledFile(const std::string& file) {
        return OpenFilePolling(file, *m_stop, m_options.intervalMs);
    }

    static long Milliseconds(double seconds) { return static_cast<long>(seconds * 1000 + 0.5); }

    int PrintAndExit(const ScanView& scan, bool timedOut) {
        if (!Print(scan)) {
            Error("cannot write the output");
            return kExitFailure;
        }
        long found = static_cast<long>(scan.burnDevices.size());
        if (timedOut && m_interrupted) {
            Error("interrupted: " + std::to_string(found) + " of " + std::to_string(m_options.waitCount) +
                  " burning-mode devices present");
            return kExitTimeout;
        }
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
    std::unique_ptr<StopSignal> m_stop;  // with --wait and --watch
    bool m_interrupted = false;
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
