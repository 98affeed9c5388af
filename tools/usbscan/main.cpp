// usbscan: where is every burning-mode device plugged in?
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "VornUsbScanX3.h"
#include "common/console.h"
#include "common/json_writer.h"
#include "common/text.h"
#include "history/history_time.h"
#include "log_collector.h"
#include "manager/usb_device_manager.h"
#include "model/failing.h"
#include "model/filter.h"
#include "model/learn.h"
#include "model/json.h"
#include "model/snapshot.h"
#include "model/station_file.h"
#include "model/station_view.h"
#include "model/system_facts.h"
#include "mqtt/mqtt_line.h"
#if defined(VORN_HAVE_MQTT)
#include "mqtt/mqtt_publisher.h"
#endif
#if defined(VORN_HAVE_HISTORY)
#include "history/history.h"
#include "history/history_report.h"
#endif
#include "options.h"
#if defined(VORN_HAVE_SERVE)
#include "serve/serve.h"
#endif
#include "sim/machine_recorder.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "terminal/top_view.h"
#include "terminal/tree.h"
#include "watch/watch.h"

#if defined(USBSCAN_NET_FROM_BIN)
#include <unistd.h>
#endif

#ifndef USBSCAN_VERSION
#define USBSCAN_VERSION "unknown"
#endif

namespace usbscan {
namespace {

class App {
public:
    explicit App(const Options& options) : m_options(options) {}

    int Run() {
        if (m_options.historyReport) {
#if defined(VORN_HAVE_HISTORY)
            return RunHistoryReport();
#else
            Error("history: this usbscan was built without the history (SQLite)");
            return kExitUsage;
#endif
        }
        if (!LoadStation()) return kExitUsage;
        if (m_options.log) {
            m_logger.onLine = [this](const vorn::LogEntry& entry) {
                m_console.Write(stderr, RenderLogLine(entry.level, entry.text));
            };
        }
#if defined(VORN_HAVE_SERVE)
        if (m_options.serve && !m_options.mqtt.url.empty() && !m_options.Given("watch")) return RunLineView();
#endif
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

    // Messages carry file names and arguments as the user typed them; a
    // terminal gets them as characters, never as raw bytes.
    void Error(const std::string& message) const {
        m_console.Write(stderr, "usbscan: " + EscapeControls(CleanUtf8(message)) + "\n");
    }
    const Console& console() const { return m_console; }

    // A command that shows a described burning station and works as
    // printed from where the user stands: the examples in the current
    // folder, or those installed beside the program.
    static std::string ExampleCommand() {
        namespace fs = std::filesystem;
        const fs::path example = fs::path("examples") / "burn-station.json";
        std::error_code error;
        std::string found;
        if (fs::is_regular_file(example, error)) {
            found = example.generic_string();
        } else {
            const fs::path program = ProgramPath();
            std::vector<fs::path> bases{program.parent_path().parent_path(), program.parent_path()};
#if defined(USBSCAN_PREFIX_FROM_NET)
            // usbscan-net, installed away from bin, has the prefix farther up.
            bases.push_back(program.parent_path() / USBSCAN_PREFIX_FROM_NET);
#endif
            for (const fs::path& base : bases) {
                const fs::path installed = base / "share" / "VornUsbScanX3" / example;
                if (!program.empty() && fs::is_regular_file(installed, error)) {
                    found = installed.lexically_normal().u8string();
                    break;
                }
            }
        }
        if (found.empty()) return std::string();
        if (found.find_first_of(" '\"$&;|<>()*?`") != std::string::npos) {
#if defined(_WIN32)
            found = "\"" + found + "\"";
#else
            std::string quoted = "'";
            for (char c : found) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
            found = quoted + "'";
#endif
        }
        return "usbscan --topology " + found;
    }

private:
    // The station file: --station-file, else for a scan of this machine
    // the first one found in the usual places (a described machine is no
    // station of this one's). false: said why on standard error.
    bool LoadStation() {
        std::string path = m_options.stationFile;
        if (path.empty() && m_options.topologyFile.empty()) {
            for (const std::string& place : StationFilePlaces(GetEnvironment)) {
                std::error_code error;
                if (std::filesystem::exists(place, error)) {
                    path = place;
                    break;
                }
            }
        }
        std::string error;
        // --learn writes the file it names: one that is not there yet is
        // a station without words so far.
        std::error_code missing;
        if (m_options.learn && !path.empty() && !std::filesystem::exists(path, missing)) path.clear();
        if (!path.empty() && !LoadStationFile(path, &m_station, &error)) {
            Error(error);
            return false;
        }
        if (m_options.waitLayout && m_station.ExpectedSlots() == 0 && m_station.hubs.empty()) {
            Error(m_station.Loaded() ? "--wait layout: " + path + " names no slot and no hub to wait for"
                                     : "--wait layout needs a station file (--station-file FILE)");
            return false;
        }
        return true;
    }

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
        if (m_options.watch || m_options.waitCount >= 0 || m_options.learn) {
            // The file is read again whenever it changes; each reading is a
            // machine of its own, scanned and released before the next.
            bool first = true;
            int code = ScanAndPrint(
                [this, &first, &topology](StationScan* scan, std::string* error) {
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
        vorn::sim::MachineRecorder recorder(platform);
        const bool toStdout = m_options.recordFile == "-";
        int code;
        {
            CUSBDeviceManager manager(&recorder);
            // "-": the recording is the output, in place of the tree.
            m_printScan = !toStdout;
            code = ScanAndPrint(&manager);
        }
        const std::string text = vorn::sim::WriteTopology(recorder.GetTopology());
        if (toStdout) {
            if (!m_console.Write(stdout, text)) {
                Error("cannot write the output");
                return kExitFailure;
            }
            return code;
        }
        errno = 0;
        std::ofstream out(m_options.recordFile, std::ios::binary | std::ios::trunc);
        if (out) out << text;
        if (out) out.close();
        if (!out) {
            const int error = errno;
            Error(m_options.recordFile + ": cannot be written" +
                  (error ? ": " + std::generic_category().message(error) : std::string()));
            return kExitFailure;
        }
        return code;
    }

    int ScanAndPrint(IUSBDeviceManager* manager) {
        if (!manager->Initialize(&m_logger) && m_options.log) {
            m_console.Write(stderr, "usbscan: note: the library could not read its own module path in full\n");
        }
        return ScanAndPrint(
            [this, manager](StationScan* scan, std::string*) {
                *scan = ScanOnce(manager, &m_logger);  // releases its tree before the next one
                return true;
            },
            std::string());
    }

    // The scan, or with --wait and --watch the scans, of the machine or of
    // the file that describes one (watchedFile).
    int ScanAndPrint(const ScanFunction& scanOnce, const std::string& watchedFile) {
        const bool watching = m_options.watch || m_options.waitCount >= 0 || m_options.learn;
        if (watching) m_stop = std::make_unique<StopSignal>();
        // A watch keeps count of every port's faults, from its history's
        // recent changes on where it keeps one.
        if (m_options.watch || m_options.serve) {
            m_failing = std::make_unique<FailingPorts>(m_station.failing);
#if defined(VORN_HAVE_HISTORY)
            if (m_options.history) {
                int64_t now = 0;
                ParseUtcTime(NowText(), &now);
                ReadRecentChanges(HistoryPath(), now - m_station.failing.windowSeconds * int64_t{1000},
                                  [this](const HistoryRow& row) {
                                      m_failing->Observe(row.portKey, row.change, row.before, row.after, row.ms);
                                  });
            }
#endif
        }
        // What is shown of every scan: the system's own facts about this
        // machine, then only what the filters ask for.
        const bool machine = m_options.topologyFile.empty();
        const ScanFunction rescan = [this, scanOnce, machine](StationScan* scan, std::string* error) {
            if (!scanOnce(scan, error)) return false;
            if (machine) AddSystemFacts(scan);
            ApplyStation(m_station, scan);
            if (m_failing) {
                int64_t now = 0;
                ParseUtcTime(NowText(), &now);
                m_failing->Rescan(scan, now);
            }
            m_hubFound = m_options.hubKey.empty() || HasHub(*scan, m_options.hubKey);
            *scan = ApplyFilter(std::move(*scan), FilterOf(m_options));
            return true;
        };
        StationScan scan;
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
        // A person at a terminal reads short lines; a pipe or a file gets
        // the whole line.
        setup.shortLines = m_options.format == Format::Tree && m_console.IsTerminal(stdout);
        setup.shortStyle.colour = UseColour();
        setup.shortStyle.width = OutputWidth(m_console, stdout);
        if (m_options.learn) return Learn(setup, std::move(scan));
#if defined(VORN_HAVE_HISTORY)
        // Every change into the history, beside whatever else hears of it;
        // the writer says on standard error what goes wrong with the file.
        std::unique_ptr<HistoryWriter> history;
        if (m_options.history) {
            history = OpenHistory(setup.note);
            if (!history) return kExitUsage;
            history->Started(scan, NowText());
            setup.changed = [&history](const StationScan&, const std::vector<PortChange>& changes,
                                       const std::string& time) { history->Changed(changes, time); };
        }
#endif
#if defined(VORN_HAVE_MQTT)
        // --watch --mqtt, and --watch --serve --mqtt: one watch feeds the
        // line beside the terminal or the page.
        std::unique_ptr<StationPublisher> publisher;  // says offline as it goes
        if (m_options.watch && !m_options.mqtt.url.empty()) {
            publisher = StartStationPublisher(m_options.mqtt, scan, USBSCAN_VERSION, setup.note, &error);
            if (!publisher) {
                Error(error);
                return kExitUsage;
            }
            setup.changed = [&publisher, before = std::move(setup.changed)](
                                const StationScan& now, const std::vector<PortChange>& changes,
                                const std::string& time) {
                if (before) before(now, changes, time);
                publisher->Changed(now, changes, time);
            };
        }
#endif
#if defined(VORN_HAVE_SERVE)
        if (m_options.serve) return Serve(setup, std::move(scan));
#endif
        if (m_options.watch) {
            setup.timeoutMs = m_options.Given("timeout") ? Milliseconds(m_options.timeoutSeconds) : -1;
            // --top on a terminal that takes cursor sequences (a Windows
            // console before Windows 10 does not); a pipe or a file gets
            // the lines.
            if (m_options.top && m_console.IsTerminal(stdout) && m_console.ShowsColour(stdout))
                return RunTop(setup, std::move(scan));
            if (scan.CouldNotLook()) ReportUnreadable(scan);
            bool shown = m_options.quiet ||
                         (m_options.format == Format::Json ? m_console.Write(stdout, RenderScanJsonLine(scan, NowText()))
                                                           : Print(scan));
            if (!shown && !m_stop->Requested()) {
                Error("cannot write the output");
                return kExitFailure;
            }
            if (shown && RunWatch(setup, std::move(scan), m_options.format == Format::Json) == WatchEnd::WriteFailed) {
                Error("cannot write the output");
                return kExitFailure;
            }
            return kExitOk;
        }
        setup.timeoutMs = Milliseconds(m_options.timeoutSeconds);
        WaitEnd end;
        {
            StatusLine status(m_console);
            if (m_options.waitLayout) {
                setup.reached = [](const StationScan& last) { return last.station.LayoutComplete(); };
            }
            setup.status = [this, &status](const StationScan& last, long leftMs) {
                if (m_options.waitLayout) {
                    status.Show(StationSummaryText(last.station) + " " + std::to_string((leftMs + 999) / 1000) +
                                " s left");
                    return;
                }
                const int32_t unconfigured = last.Count().notConfigured;
                status.Show(std::to_string(last.burnDevices.size()) + " of " + std::to_string(m_options.waitCount) +
                            " burning-mode devices, " +
                            (unconfigured > 0 ? std::to_string(unconfigured) + " not configured, " : std::string()) +
                            std::to_string((leftMs + 999) / 1000) + " s left");
            };
            end = WaitForBurnDevices(setup, m_options.waitCount, &scan);
        }
        m_interrupted = end == WaitEnd::Stopped;
        return PrintAndExit(scan, end != WaitEnd::Reached);
    }

    // --learn: the watch's changes teach the layout; the station file is
    // written when it ends (enough slots, Ctrl-C or --timeout).
    int Learn(WatchSetup setup, StationScan scan) {
        std::string path = m_options.stationFile;
        if (path.empty()) {
            const std::vector<std::string> places = StationFilePlaces(GetEnvironment);
            if (!places.empty()) path = places.front();
        }
        if (path.empty()) {
            Error("--learn: no place for the station file: give --station-file FILE");
            return kExitUsage;
        }
        std::error_code code;
        const std::filesystem::path folder = std::filesystem::path(path).parent_path();
        if (!folder.empty()) std::filesystem::create_directories(folder, code);
        LayoutLearner learner(m_station, static_cast<int>(m_options.learnSlots));
        setup.timeoutMs = m_options.Given("timeout") ? Milliseconds(m_options.timeoutSeconds) : -1;
        setup.out = [](const std::string&) { return true; };
        if (scan.CouldNotLook()) ReportUnreadable(scan);
        m_console.Write(stdout, learner.Prompt() + "\n");
        setup.changed = [this, &learner](const StationScan&, const std::vector<PortChange>& changes, const std::string&) {
            for (const std::string& line : learner.Changed(changes)) m_console.Write(stdout, line + "\n");
            if (learner.Done()) m_stop->Request();
        };
        RunWatch(setup, std::move(scan), false);
        if (learner.Learned() == 0) {
            Error("no slot learned; " + path + " is left as it was");
            return kExitNotFound;
        }
        std::string error;
        if (!WriteStationFile(learner.Result(), path, &error)) {
            Error(error);
            return kExitFailure;
        }
        m_console.Write(stdout, "Wrote " + path + ": " + Plural(static_cast<long>(learner.Learned()), "slot", "slots") +
                                    " learned.\n");
        return kExitOk;
    }

#if defined(VORN_HAVE_HISTORY)
    std::string HistoryPath() const {
        return m_options.historyFile.empty() ? DefaultHistoryPath(GetEnvironment) : m_options.historyFile;
    }

    // null: said why (no place for the file).
    std::unique_ptr<HistoryWriter> OpenHistory(const std::function<void(const std::string&)>& note) {
        HistoryOptions options;
        options.path = HistoryPath();
        if (options.path.empty()) {
            Error("--history: no place for the file (XDG_STATE_HOME and HOME are unset): give --history=FILE");
            return nullptr;
        }
        options.keepDays = m_options.historyDays;
        options.keepRows = m_options.historyRows;
        options.station = m_station.name;
        return std::make_unique<HistoryWriter>(options, note);
    }

    // usbscan history: what the file tells, on standard output.
    int RunHistoryReport() {
        HistoryQuery query;
        query.path = HistoryPath();
        if (query.path.empty()) {
            Error("history: no file to read (XDG_STATE_HOME and HOME are unset): give --history=FILE");
            return kExitUsage;
        }
        query.report = m_options.report;
        query.sinceMs = m_options.sinceMs;
        query.untilMs = m_options.untilMs;
        query.port = m_options.reportPort;
        query.serial = m_options.reportSerial;
        query.format = m_options.format == Format::Json ? ReportFormat::Json
                       : m_options.reportCsv            ? ReportFormat::Csv
                                                        : ReportFormat::Table;
        int64_t now = 0;
        ParseUtcTime(NowText(), &now);
        query.nowMs = now;
        ReportTable table;
        std::string error;
        if (!BuildHistoryReport(query, &table, &error)) {
            Error(error);
            return kExitBadHistory;
        }
        if (!m_console.Write(stdout, RenderReport(table, query.format))) {
            Error("cannot write the output");
            return kExitFailure;
        }
        return kExitOk;
    }
#endif

#if defined(VORN_HAVE_SERVE)
    // --serve: the watch feeds the dashboard instead of standard output.
    int Serve(WatchSetup setup, StationScan scan) {
        setup.timeoutMs = m_options.Given("timeout") ? Milliseconds(m_options.timeoutSeconds) : -1;
        if (scan.CouldNotLook()) ReportUnreadable(scan);
        std::string error;
        std::function<std::shared_ptr<const std::string>()> history;
#if defined(VORN_HAVE_HISTORY)
        // The page's tiles ask for the history: read at most once a second,
        // however many pages ask.
        struct Cached {
            std::mutex mutex;
            std::shared_ptr<const std::string> document;
            std::chrono::steady_clock::time_point at;
        };
        auto cached = std::make_shared<Cached>();
        if (m_options.history) {
            history = [this, cached]() {
                std::lock_guard<std::mutex> lock(cached->mutex);
                const auto now = std::chrono::steady_clock::now();
                if (cached->document && now - cached->at < std::chrono::seconds(1)) return cached->document;
                int64_t ms = 0;
                ParseUtcTime(NowText(), &ms);
                std::string json, why;
                if (!HistoryDashboard(HistoryPath(), ms, 24, &json, &why)) {
                    json = "{\"ports\":{},\"hours\":[],\"error\":" + JsonString(CleanUtf8(why)) + "}\n";
                }
                cached->document = std::make_shared<const std::string>(std::move(json));
                cached->at = now;
                return cached->document;
            };
        }
#endif
        const bool served = ServeWatch(m_options.serveAddress, std::move(setup), std::move(scan),
                                       [this](const std::string& text) { m_console.Write(stdout, text); }, &error,
                                       history);
        if (!served) {
            Error(error);
            return kExitFailure;
        }
        return kExitOk;
    }
#endif

#if defined(VORN_HAVE_SERVE)
    // --serve --mqtt: the stations of a broker, none scanned here.
    int RunLineView() {
        m_stop = std::make_unique<StopSignal>();
        std::string error;
        const bool served = ServeLine(
            m_options.serveAddress, m_options.mqtt, *m_stop, [this](const std::string& text) { m_console.Write(stdout, text); },
            [this](const std::string& text) { m_console.Write(stderr, text + "\n"); }, &error);
        m_stop->Finished();
        if (!served) {
            Error(error);
            return kExitFailure;
        }
        return kExitOk;
    }
#endif

    // Where the changes come from; says once on standard error when there
    // are no events to be had and the watch polls instead.
    std::unique_ptr<EventSource> OpenSource(const std::string& watchedFile) {
        std::string fallback;
        std::unique_ptr<EventSource> source;
        if (!watchedFile.empty()) {
            source = m_options.events == EventKind::Poll ? OpenPolledFile(watchedFile)
                                                         : OpenFileEvents(watchedFile, m_stop->waker(), m_options.intervalMs,
                                                                          &fallback);
        } else {
            source = OpenDeviceEvents(m_options.events, m_stop->waker(), m_options.intervalMs, &fallback);
        }
        if (!fallback.empty()) {
            Error("no change notifications (" + fallback + "); " + source->Describe());
        } else if (m_options.log) {
            m_console.Write(stderr, "usbscan: watching " + source->Describe() + "\n");
        }
        return source;
    }

    std::unique_ptr<EventSource> OpenPolledFile(const std::string& file) {
        return OpenFilePolling(file, m_stop->waker(), m_options.intervalMs);
    }

    static long Milliseconds(double seconds) { return static_cast<long>(seconds * 1000 + 0.5); }

    int PrintAndExit(const StationScan& scan, bool timedOut) {
        if (scan.CouldNotLook()) ReportUnreadable(scan);
        if (m_printScan && !Print(scan)) {
            Error("cannot write the output");
            return kExitFailure;
        }
        long found = static_cast<long>(scan.burnDevices.size());
        // Boards may sit behind the hubs that could not be read: a script
        // must not take that for "none there".
        const bool shortOfWhatWasAsked =
            timedOut || (m_options.require >= 0 && found < m_options.require) ||
            (m_options.require < 0 && m_options.format == Format::BurnOnly && found == 0);
        if (scan.CouldNotLook() && shortOfWhatWasAsked) return kExitCouldNotLook;
        if (!m_hubFound) {
            Error("no hub has the port key " + m_options.hubKey + " (the tree prints every hub's key)");
            return kExitNotFound;
        }
        // What --wait waited for, in its own words.
        const std::string present = m_options.waitLayout
                                        ? StationSummaryText(scan.station)
                                        : std::to_string(found) + " of " + std::to_string(m_options.waitCount) +
                                              " burning-mode devices present";
        if (timedOut && m_interrupted && m_options.waitLayout) {
            Error("interrupted: " + present);
            return kExitTimeout;
        }
        if (timedOut && m_options.waitLayout) {
            Error("timed out after " + SecondsText(m_options.timeoutSeconds) + ": " + present);
            return kExitTimeout;
        }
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

    bool Print(const StationScan& scan) {
        switch (m_options.format) {
            case Format::Json:
                return WriteJson(scan, [this](const std::string& piece) { return m_console.Write(stdout, piece); });
            // A person at a terminal gets a table; a pipe the tab-separated lines.
            case Format::BurnOnly:
                return m_console.Write(stdout, m_console.IsTerminal(stdout)
                                                   ? RenderBurnTable(scan, OutputWidth(m_console, stdout), m_options.verbosity)
                                                   : RenderBurnOnly(scan));
            case Format::Tree: break;
        }
        TreeStyle style;
        style.colour = UseColour();
        style.ascii = m_options.ascii || !LocaleShowsGlyphs();
        style.verbosity = m_options.verbosity;
        style.width = OutputWidth(m_console, stdout);
        style.exampleCommand = ExampleCommand();
        return m_console.Write(stdout, RenderTree(scan, style));
    }

    // --watch --top: the station redrawn in place after every change and
    // whenever the terminal's size changes (looked at every tickMs: that
    // works alike on a POSIX terminal and a Windows console), the short
    // change lines kept for its bottom.
    int RunTop(WatchSetup setup, StationScan first) {
        TreeStyle style;
        style.colour = UseColour();
        style.ascii = m_options.ascii || !LocaleShowsGlyphs();
        style.verbosity = m_options.verbosity;
        style.exampleCommand = ExampleCommand();
        StationScan current = first;
        std::deque<std::string> recent;
        std::size_t columns = 0;
        std::size_t rows = 0;
        std::string drawnAt = LocalTimeText();
        auto draw = [&]() {
            columns = m_console.Width(stdout);
            rows = m_console.Rows(stdout);
            style.width = columns > 0 ? columns : 80;
            // The watch reads this setup as it goes: the next change lines
            // are laid out for the terminal as it is now.
            setup.shortStyle.width = style.width;
            const std::string heading = "usbscan --watch  " + std::to_string(current.burnDevices.size()) +
                                        " in burning mode  (" + drawnAt + ", Ctrl-C ends)";
            m_console.Write(stdout, TopFrame(RenderTopScreen(current, style, rows > 0 ? rows : 24,
                                                             style.colour ? std::string(colour::kBold) + heading +
                                                                                colour::kReset
                                                                          : heading,
                                                             recent)));
        };
        setup.shortLines = true;
        setup.out = [&recent](const std::string& text) {
            for (std::string& line : SplitLines(text)) recent.push_back(std::move(line));
            while (recent.size() > 50) recent.pop_front();
            return true;
        };
        auto also = std::move(setup.changed);
        setup.changed = [&](const StationScan& now, const std::vector<PortChange>& changes, const std::string& time) {
            current = now;
            drawnAt = LocalTimeText();
            draw();
            if (also) also(now, changes, time);
        };
        setup.tick = [&]() {
            if (m_console.Width(stdout) != columns || m_console.Rows(stdout) != rows) draw();
        };
        m_console.Write(stdout, kTopEnter);
        draw();
        const WatchEnd end = RunWatch(setup, std::move(first), false);
        m_console.Write(stdout, kTopLeave);
        return end == WatchEnd::WriteFailed ? kExitFailure : kExitOk;
    }

    // What to tell when hubs could not be read: how many, and the likely
    // cause, so that "no board" and "could not look" differ for a person
    // as they do for a script (exit 6).
    void ReportUnreadable(const StationScan& scan) const {
        if (scan.hubsUnreadable > 0) {
            Error(std::to_string(scan.hubsUnreadable) + " of " + std::to_string(scan.hubsShown) +
                  (scan.hubsShown == 1 ? " hub" : " hubs") + " could not be read: " +
                  ErrorCodeText(scan.firstHubError));
        } else {
            Error("no USB hub could be read (" + std::to_string(scan.errorLines) +
                  (scan.errorLines == 1 ? " error" : " errors") + " logged; --log shows them)");
        }
        const int32_t firstError = scan.hubsUnreadable > 0 ? scan.firstHubError : scan.firstLoggedError;
        if (firstError == static_cast<int32_t>(vorn::kErrorInsufficientBuffer)) {
            Error("likely cause: a device path longer than the library takes (about 250 characters)");
        } else if (scan.hubsUnreadable == 0 || scan.firstHubError == static_cast<int32_t>(vorn::kErrorAccessDenied)) {
            Error("likely cause: no rights to open them (on Windows: run as administrator)");
        } else {
            Error("--log shows every request that failed");
        }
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

    // The status line of --wait on a terminal (standard error), written
    // over in place; nothing of it reaches a pipe or a file.
    class StatusLine {
    public:
        explicit StatusLine(const Console& console) : m_console(console), m_shown(console.IsTerminal(stderr)) {}
        ~StatusLine() {
            // Two columns more: the terminal echoes Ctrl-C as "^C" after
            // the text.
            if (m_shown && m_length > 0) m_console.Write(stderr, "\r" + std::string(m_length + 2, ' ') + "\r");
        }
        // The same text again is not written: the wait may wake many times
        // a second (its last moments, a busy bus), the terminal need not.
        void Show(const std::string& text) {
            if (!m_shown || text == m_text) return;
            m_text = text;
            std::string line = "\r" + text;
            if (text.size() < m_length) line += std::string(m_length - text.size(), ' ');
            m_console.Write(stderr, line);
            m_length = text.size();
        }

    private:
        const Console& m_console;
        bool m_shown;
        std::size_t m_length = 0;
        std::string m_text;
    };

    const Options& m_options;
    Console m_console;
    vorn::LogCollector m_logger;
    StationFile m_station;  // not loaded: none
    std::unique_ptr<FailingPorts> m_failing;  // with a watch
    bool m_printScan = true;
    std::unique_ptr<StopSignal> m_stop;  // with --wait and --watch
    bool m_interrupted = false;
    bool m_hubFound = true;  // --hub's key names a hub of the last scan
};

#if defined(USBSCAN_NET_FROM_BIN)
// --serve and --mqtt are usbscan-net's, the same program with the dashboard
// and the MQTT client: it gets the command line as it is, and reads it as
// this one did. Beside usbscan in the build folder, USBSCAN_NET_FROM_BIN
// away once installed. Returns only when it could not be started.
int RunNetProgram(const Options& options, const App& app, char** argv) {
    namespace fs = std::filesystem;
    const std::string asked = options.Given("serve")   ? "--serve"
                              : options.Given("mqtt") ? "--mqtt"
                              : options.historyReport ? "usbscan history"
                                                      : "--history";
    const fs::path program = ProgramPath();
    if (program.empty()) {
        app.Error(asked + " runs in usbscan-net, which cannot be found: this program's own path is unknown");
        return kExitFailure;
    }
    const fs::path places[] = {program.parent_path(), program.parent_path() / USBSCAN_NET_FROM_BIN};
    std::string tried;
    int error = 0;
    for (const fs::path& place : places) {
        tried = (place / "usbscan-net").lexically_normal().string();
        ::execv(tried.c_str(), argv);
        error = errno;
        if (error != ENOENT) break;  // there, but it would not start
    }
    app.Error(asked + " runs in usbscan-net, which could not be started: " + tried + ": " +
              std::generic_category().message(error));
    return kExitFailure;
}
#endif

int Main(int argc, char** argv) {
    OpenClosedStandardDescriptors();
    std::vector<std::string> args = CommandLineArguments(argc, argv);
    Options options;
    std::string error = ParseArguments(args, &options);
    App app(options);
    if (!error.empty()) {
        app.Error(error);
        app.console().Write(stderr, "Try 'usbscan --help'.\n");
        return kExitUsage;
    }
    if (options.help) return app.console().Write(stdout, UsageText(App::ExampleCommand())) ? kExitOk : kExitFailure;
    if (options.version) {
        return app.console().Write(stdout, "usbscan " USBSCAN_VERSION " (VornUsbScanX3)\n") ? kExitOk : kExitFailure;
    }
#if defined(USBSCAN_NET_FROM_BIN)
    if (options.Given("serve") || options.Given("mqtt") || options.Given("history") || options.historyReport)
        return RunNetProgram(options, app, argv);
#endif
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
