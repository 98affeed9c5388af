/*
 * Copies what a scan left in the library's tree and log into plain values that outlive the tree.
 * ScanOnce runs the scan and hands map and log to ReadScan, which fills the roots through
 * RootsSink, then the hub entries, the log and the failures read from it. The index of
 * burning-mode devices comes last, because it points into the finished roots. Copies of a
 * StationScan rebuild that index for the same reason.
 */
#include "model/snapshot.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.h"
#include "station/readout.h"

namespace usbscan {
namespace {

// The station's read-out puts the root hubs it reads into the scan's
// roots, and every node below them into its parent's children.
class RootsSink : public vorn::station::NodeSink {
public:
    explicit RootsSink(std::vector<RootHub>& roots) : m_roots(roots) {}

    // A null parent asks for a new root hub. The reference returned for a root is good only until
    // the next root is added, since m_roots may then move its elements.
    vorn::station::NodeFacts& Add(vorn::station::NodeFacts* parent, uint32_t siblings) override {
        if (!parent) {
            m_roots.emplace_back();
            return m_roots.back().node;
        }
        // The cast holds because every node this sink hands out is a StationNode.
        std::vector<StationNode>& children = static_cast<StationNode*>(parent)->children;
        // Room for all siblings is made at the first child, so adding later ones does not move
        // those already handed out, as long as siblings is the full count.
        if (children.empty()) children.reserve(siblings);
        children.emplace_back();
        return children.back();
    }
    bool KeepsMap() const override { return true; }

private:
    std::vector<RootHub>& m_roots;
};

// The error code that ends a line such as "Get hub info failed, 122\n";
// 0 when it ends otherwise.
int32_t TrailingCode(const std::string& line) {
    std::size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
    // At most nine digits are taken, which keeps the value within int32_t. "Get hub info failed,
    // 122" gives 122; with ten digits the text before the nine is not ", ", so the result is 0.
    std::size_t start = end;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9' && end - start < 9) --start;
    if (start == end || start < 2 || line.compare(start - 2, 2, ", ") != 0) return 0;
    return static_cast<int32_t>(std::stol(line.substr(start, end - start)));
}

bool StartsWith(const std::string& text, const char* head, std::string* rest) {
    const std::size_t n = std::strlen(head);
    if (text.compare(0, n, head) != 0) return false;
    *rest = text.substr(n);
    while (!rest->empty() && (rest->back() == '\n' || rest->back() == '\r')) rest->pop_back();
    return true;
}

// Reads the number at the start and ignores what follows it; text without a number gives 0.
int32_t CodeIn(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

// The controllers that reached no root hub, from the lines the scan logs
// for each controller in turn: "Host: ", "DevPath:", then a root hub or
// the failure that stopped it.
std::vector<ControllerFailure> ControllerFailures(const std::vector<vorn::LogEntry>& log, std::size_t roots) {
    std::vector<ControllerFailure> failures;
    // open means a controller has been announced and its outcome is not known yet; pathRead means
    // its path line has been seen, so another path belongs to the next controller.
    bool open = false, pathRead = false;
    std::string description;
    std::size_t rootsSeen = 0;
    auto begin = [&](bool described, const std::string& text) {
        open = true;
        pathRead = false;
        description = described ? text : std::string();
    };
    auto fail = [&](const std::string& reason) {
        // The place is the number of root hub lines seen so far, so a failure after one root hub
        // gets 1. It is capped at roots to stay a valid position even if the log names more.
        failures.push_back({description, reason, rootsSeen < roots ? rootsSeen : roots});
        open = false;
    };
    for (const vorn::LogEntry& entry : log) {
        // Every line looked for starts with one of these; a line that starts
        // with any other ASCII character keeps it when cleaned, so only
        // those and lines that start otherwise are cleaned and compared.
        const unsigned char first = entry.text.empty() ? 0 : static_cast<unsigned char>(entry.text[0]);
        // These are the first letters of the lines matched below, so a new match that starts with
        // another letter needs it added here. An empty text gives 0, which strchr finds at the
        // string's end; it passes and matches nothing.
        if (first < 0x80 && std::strchr("HDGo-", first) == nullptr) continue;
        const std::string text = CleanUtf8(entry.text);
        std::string rest;
        if (StartsWith(text, "Host: ", &rest)) {
            begin(true, rest);
        } else if (StartsWith(text, "DevPath:", &rest)) {
            // A path with no controller open, or a second path, starts a controller that had no
            // "Host: " line, so its description stays empty.
            if (!open || pathRead) begin(false, rest);
            pathRead = true;
        } else if (StartsWith(text, "Get host interface detail failed, ", &rest)) {
            if (!open || pathRead) begin(false, rest);
            fail("its interface could not be read: " + ErrorCodeText(CodeIn(rest)));
        } else if (StartsWith(text, "open host controller failed, ", &rest)) {
            // This failure comes after the path line of the same controller, so pathRead does not
            // start a new one here.
            if (!open) begin(false, rest);
            fail("could not be opened: " + ErrorCodeText(CodeIn(rest)));
        } else if (StartsWith(text, "Get root hub name failed", &rest)) {
            if (!open) begin(false, rest);
            fail("its root hub did not give its name");
        } else if (StartsWith(text, "-->Roothub:", &rest)) {
            ++rootsSeen;
            open = false;
        }
    }
    return failures;
}

}  // namespace

// Only the facts are copied. The other scan's burnDevices point into its own roots, so they are
// found again in this copy.
StationScan::StationScan(const StationScan& other) : ScanFacts(other) { IndexBurnDevices(); }

StationScan& StationScan::operator=(const StationScan& other) {
    if (this != &other) {
        static_cast<ScanFacts&>(*this) = other;
        IndexBurnDevices();
    }
    return *this;
}

// Has to run again after any change to roots, since adding, removing or copying nodes leaves the
// old pointers behind.
void StationScan::IndexBurnDevices() {
    burnDevices.clear();
    for (const vorn::station::NodeFacts* node : vorn::station::BurnDevices(StationTree(), RootsOf(*this)))
        burnDevices.push_back(static_cast<const StationNode*>(node));
}

Summary StationScan::Count() const { return vorn::station::CountPorts(StationTree(), RootsOf(*this)); }

// The pointers refer to nodes inside scan and are good only while its roots stay as they are.
std::vector<const vorn::station::NodeFacts*> RootsOf(const StationScan& scan) {
    std::vector<const vorn::station::NodeFacts*> roots;
    roots.reserve(scan.roots.size());
    for (const RootHub& root : scan.roots) roots.push_back(&root.node);
    return roots;
}

StationScan ReadScan(int32_t hubCount, const HubMap& map, const std::vector<vorn::LogEntry>& log) {
    StationScan scan;
    scan.hubCount = hubCount;
    RootsSink sink(scan.roots);
    vorn::station::Readout readout = vorn::station::ReadTree(map, nullptr, sink);
    scan.hubsShown = readout.hubsRead;
    scan.hubsUnreadable = readout.hubsUnreadable;
    scan.firstHubError = readout.firstHubError;
    for (vorn::station::MapEntry& entry : readout.hubs) {
        scan.hubs.emplace_back();
        scan.hubs.back().key = std::move(entry.key);
        // Assigns the station's part of the node only; children, label and the watch's fields keep
        // their defaults.
        static_cast<vorn::station::NodeFacts&>(scan.hubs.back().node) = std::move(entry.node);
    }
    // The root hub's location is its host controller's description
    // followed by "/P0".
    for (RootHub& root : scan.roots) {
        // A location of "X/P0" becomes "X"; one that does not end so is kept whole.
        root.hostController = root.node.location;
        const std::string suffix = "/P0";
        if (root.hostController.size() >= suffix.size() &&
            root.hostController.compare(root.hostController.size() - suffix.size(), suffix.size(), suffix) == 0) {
            root.hostController.resize(root.hostController.size() - suffix.size());
        }
    }
    for (const vorn::LogEntry& entry : log) {
        scan.log.push_back({entry.level, CleanUtf8(entry.text)});
        // The count goes up with every error line, but the code is taken only when it was still 0,
        // so it belongs to the first error even if that line ends without a code.
        if (entry.level == LOG_ERROR && scan.errorLines++ == 0) scan.firstLoggedError = TrailingCode(entry.text);
    }
    scan.controllerFailures = ControllerFailures(log, scan.roots.size());
    // Recorded before a filter can remove roots, so that CouldNotLook can tell a filtered-out tree
    // from a scan that reached none.
    scan.rootsScanned = scan.roots.size();
    scan.IndexBurnDevices();
    return scan;
}

StationScan ScanOnce(IUSBDeviceManager* manager, vorn::LogCollector* logger) {
    // The collector keeps earlier entries until cleared, and ReadScan would take them for errors
    // of this scan.
    logger->Clear();
    HubMap map;
    // Declared after map, so it is destroyed first, while the map still exists. That happens once
    // the return value is built, so ReadScan still finds the whole tree.
    vorn::station::TreeRelease release(*manager, map);
    int32_t hubCount = manager->ScanDevices(&map);
    return ReadScan(hubCount, map, logger->Entries());
}

}  // namespace usbscan
