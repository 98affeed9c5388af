// usbscan's tree and port facts on every topology, and what no topology
// file can make the library hand usbscan: control characters in texts, a
// scan that throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <new>
#include <set>
#include <sstream>

#include "log_collector.h"
#include "manager/usb_device_manager.h"
#include "model/json.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "terminal/tree.h"
#include "usbscan_support.h"

using namespace usbscan_test;

namespace {

// Runs both text renderers over the fixture's scan, checks their output byte by byte, then counts
// the fields and lines of the burn-only text.
TEST_F(HandBuiltTree, TextOutputsCarryNoControlCharacters) {
    struct Output {
        std::string text;
        bool tabs;  // the field separator of --burn-only
    };
    for (const Output& out : {Output{usbscan::RenderTree(scan, usbscan::TreeStyle{}), false},
                              Output{usbscan::RenderBurnOnly(scan), true}}) {
        for (std::size_t i = 0; i < out.text.size(); ++i) {
            // Plain char may be signed. Without the cast the lead byte 0xC3 of a UTF-8 letter
            // would be negative and fail the comparison with 0x20.
            unsigned char c = static_cast<unsigned char>(out.text[i]);
            // Bytes from 0x80 up pass, since they are parts of UTF-8 characters; 0x7F is DEL, the
            // one ASCII control code above the blank.
            bool allowed = (c >= 0x20 && c != 0x7F) || c == '\n' || (out.tabs && c == '\t');
            EXPECT_TRUE(allowed) << "byte " << int(c) << " at " << i << " of\n" << out.text;
        }
        // U+0085 is C2 85 in UTF-8. Both bytes are above 0x7F and pass the loop, so the pair needs
        // a search of its own.
        EXPECT_EQ(out.text.find("\xc2\x85"), std::string::npos) << "a C1 control passed";
    }
    // Five fields a line, however many tabs and line ends the texts hold.
    std::istringstream lines(usbscan::RenderBurnOnly(scan));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // Five fields have four separators between them. A line end left inside a text would split
        // a record, so that its parts share the four tabs and the line count below goes up.
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 4) << line;
        ++count;
    }
    EXPECT_EQ(count, 2);
}

// Stands in for the library: fills the map, then runs out of memory.
class ThrowingManager : public IUSBDeviceManager {
public:
    bool Initialize(IUSBLogger*) override { return true; }
    int32_t ScanDevices(HubMap* map) override {
        // Keeps the caller's map so that ReleaseDevices can look into it later; the map therefore
        // has to live until the release.
        m_map = map;
        (*map)["\\\\.\\hub"] = &m_node;
        // Thrown after the entry is in, so the caller is left with a map that points into the
        // tree, as after a scan that fails halfway.
        throw std::bad_alloc();
    }
    void ReleaseDevices() override {
        ++releases;
        // Records the map at the moment of the release; a look after ScanOnce has ended could not
        // tell which was done first. Before a scan m_map is null and the answer is false.
        mapEmptyAtRelease = m_map && m_map->empty();
    }
    int releases = 0;
    bool mapEmptyAtRelease = false;

private:
    HubMap* m_map = nullptr;
    CUSBDevice m_node;
};

TEST(UsbscanScan, ReleasesTheTreeWhenTheScanThrows) {
    ThrowingManager manager;
    vorn::LogCollector logger;
    EXPECT_THROW(usbscan::ScanOnce(&manager, &logger), std::bad_alloc);
    EXPECT_EQ(manager.releases, 1);
    EXPECT_TRUE(manager.mapEmptyAtRelease) << "the map must be emptied before the tree goes";
}

TEST(UsbscanScan, RepeatedScansReleaseEveryTreeAndSeeTheSame) {
    vorn::sim::SimPlatform platform(vorn::sim::LoadTopologyFile(std::string(USBSCAN_GOLDEN_DIR) +
                                                                 "/../topologies/duplicate-keys.json"));
    CUSBDeviceManager manager(&platform);
    vorn::LogCollector logger;
    manager.Initialize(&logger);
    std::string first;
    for (int i = 0; i < 3; ++i) {
        usbscan::StationScan scan = usbscan::ScanOnce(&manager, &logger);
        EXPECT_EQ(manager.RootDevice(), nullptr);
        EXPECT_TRUE(platform.GetAccount().Clean()) << platform.GetAccount().Describe();
        std::string json = usbscan::RenderJson(scan);
        if (i == 0) first = json;
        EXPECT_EQ(json, first) << "scan " << i + 1 << " differs from the first";
    }
}

std::size_t Columns(const std::string& line) {
    std::size_t n = 0;
    // Counts the bytes that start a UTF-8 character: continuation bytes have the form 10xxxxxx and
    // add 0. A box-drawing character such as E2 94 82 thus counts as one column, not three.
    for (char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The first line of text wider than width, or empty.
std::string WiderLine(const std::string& text, std::size_t width) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (Columns(line) > width) return line;
    }
    return std::string();
}

TEST(UsbscanTree, EveryLineFitsTheWidth) {
    const std::vector<std::string> topologies = EveryTopology();
    ASSERT_GE(topologies.size(), 12u);
    for (const std::string& path : topologies) {
        usbscan::StationScan scan = ScanTopology(path);
        // Hubs nested deeper than USB allows have more guides in front of
        // a line than a narrow terminal has room for.
        const bool usbDepth = path.find("deep-chain") == std::string::npos;
        for (std::size_t width : {40u, 44u, 80u, 132u}) {
            if (width < 80 && !usbDepth) continue;
            for (bool ascii : {false, true}) {
                for (int verbosity : {0, 1, 2}) {
                    usbscan::TreeStyle style;
                    style.width = width;
                    style.ascii = ascii;
                    style.verbosity = verbosity;
                    std::string tree = usbscan::RenderTree(scan, style);
                    EXPECT_EQ(WiderLine(tree, width), "") << path << " at " << width << " columns";
                }
            }
        }
    }
    // And what the golden files show, as a user sees it by default, and the
    // help.
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(USBSCAN_GOLDEN_DIR)) {
        const std::string name = entry.path().filename().string();
        if (name.compare(0, 5, "tree-") != 0 && name.compare(0, 5, "help.") != 0) continue;
        const std::size_t width = name == "tree-narrow.out" ? 44 : 80;
        EXPECT_EQ(WiderLine(ReadFile(entry.path().string()), width), "") << name;
        ++checked;
    }
    EXPECT_GE(checked, 10);
}

TEST(UsbscanTree, WrappedLinesKeepEveryCharacter) {
    usbscan::StationScan scan = ScanTopology(kSourceDir + "/examples/burn-station.json");
    usbscan::TreeStyle wide;
    wide.width = 1000;
    wide.ascii = true;
    usbscan::TreeStyle narrow = wide;
    narrow.width = 40;
    // Without the guides and the blanks, the narrow tree says what the
    // wide one says.
    auto letters = [](const std::string& text) {
        std::string kept;
        for (char c : text) {
            if (c != ' ' && c != '\n' && c != '|' && c != '`' && c != '-') kept += c;
        }
        return kept;
    };
    EXPECT_EQ(letters(usbscan::RenderTree(scan, narrow)), letters(usbscan::RenderTree(scan, wide)));
}

// Collects every node below the root hubs, with the hub it is on.
void Walk(const usbscan::StationNode& node, const usbscan::StationNode* parent,
          std::vector<std::pair<const usbscan::StationNode*, const usbscan::StationNode*>>& out) {
    out.push_back({&node, parent});
    for (const usbscan::StationNode& child : node.children) Walk(child, &node, out);
}

TEST(UsbscanPorts, KeysAreUniqueAndPortsKnowTheirHub) {
    bool runningNumberDiffers = false;
    for (const std::string& path : EveryTopology()) {
        usbscan::StationScan scan = ScanTopology(path);
        std::vector<std::pair<const usbscan::StationNode*, const usbscan::StationNode*>> nodes;
        for (const usbscan::RootHub& root : scan.roots) Walk(root.node, nullptr, nodes);
        std::set<std::string> keys;
        for (const auto& entry : nodes) {
            const usbscan::StationNode& node = *entry.first;
            EXPECT_TRUE(keys.insert(node.portKey).second) << path << ": " << node.portKey << " repeats";
            if (!entry.second) {
                EXPECT_EQ(node.portNumber, 0);
                EXPECT_EQ(node.parentHubNumber, 0);
                continue;
            }
            const usbscan::StationNode& hub = *entry.second;
            EXPECT_EQ(node.parentHubNumber, hub.hubNumber) << path << ": " << node.location;
            EXPECT_EQ(node.parentHubPath, hub.devicePath) << path << ": " << node.location;
            const std::string own = "." + std::to_string(node.portNumber);
            const std::string first = "-" + std::to_string(node.portNumber);
            EXPECT_EQ(node.portKey, hub.portKey + (entry.second->portNumber == 0 ? first : own)) << path;
            if (node.type != USB_TYPE_HUB && node.hubNumber != hub.hubNumber) runningNumberDiffers = true;
        }
        for (const usbscan::StationNode* d : scan.burnDevices) {
            EXPECT_EQ(keys.count(d->portKey), 1u) << path << ": " << d->portKey;
        }
    }
    EXPECT_TRUE(runningNumberDiffers) << "no topology has a port whose library hub number is not its hub's";
}

TEST(UsbscanPorts, IdenticalControllersGetDistinctKeys) {
    usbscan::StationScan scan = ScanTopology(kSourceDir + "/examples/two-controllers.json");
    ASSERT_EQ(scan.roots.size(), 2u);
    EXPECT_EQ(scan.roots[0].hostController, scan.roots[1].hostController);
    EXPECT_NE(scan.roots[0].node.portKey, scan.roots[1].node.portKey);
    ASSERT_EQ(scan.burnDevices.size(), 2u);
    EXPECT_EQ(scan.burnDevices[0]->portKey, "ROOT_HUB20#4&11111111&0-1");
    EXPECT_EQ(scan.burnDevices[1]->portKey, "ROOT_HUB20#4&22222222&0-2.1.2.3");
    // The parent hub by its own number, not the running one.
    EXPECT_EQ(scan.burnDevices[1]->parentHubNumber, 5);
}

// The burn list points into the scan's own tree: a copy's into the copy,
// so that it outlives the scan it was copied from; a move keeps the nodes.
TEST(UsbscanPorts, TheBurnListIsTheTreesOwnNodes) {
    auto inTree = [](const usbscan::StationScan& scan, const usbscan::StationNode* board) {
        std::vector<const usbscan::StationNode*> todo;
        for (const usbscan::RootHub& root : scan.roots) todo.push_back(&root.node);
        while (!todo.empty()) {
            const usbscan::StationNode* node = todo.back();
            todo.pop_back();
            if (node == board) return true;
            for (const usbscan::StationNode& child : node->children) todo.push_back(&child);
        }
        return false;
    };
    auto scan = std::make_unique<usbscan::StationScan>(ScanTopology(kSourceDir + "/examples/burn-station.json"));
    ASSERT_EQ(scan->burnDevices.size(), 2u);
    usbscan::StationScan copy = *scan;
    usbscan::StationScan assigned;
    assigned = *scan;
    scan.reset();
    for (const usbscan::StationScan* view : {&copy, &assigned}) {
        ASSERT_EQ(view->burnDevices.size(), 2u);
        for (const usbscan::StationNode* board : view->burnDevices) {
            EXPECT_TRUE(inTree(*view, board));
            EXPECT_EQ(board->type, USB_TYPE_BURN_DEVICE);
        }
    }
    const std::vector<const usbscan::StationNode*> before = copy.burnDevices;
    usbscan::StationScan moved = std::move(copy);
    EXPECT_EQ(moved.burnDevices, before);
    EXPECT_TRUE(inTree(moved, moved.burnDevices[1]));
}

TEST(UsbscanPorts, RootKeys) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> keys;
    };
    // Names and keys pair up by position. usb5 gives 5; a Windows name loses its leading USB# and
    // the closing GUID. Two names that would both shorten to HUB#1 stay whole, while usb3 beside
    // them is still shortened.
    const Case cases[] = {
        {{"usb5", "usb12"}, {"5", "12"}},
        {{"USB#ROOT_HUB30#4&2a6d1c3b&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}"}, {"ROOT_HUB30#4&2a6d1c3b&0&0"}},
        // Not a bus number: kept as it is.
        {{"usb0", "usb", "usbx1", "usb-1"}, {"usb0", "usb", "usbx1", "usb-1"}},
        // Short forms that repeat fall back to the whole names, which the
        // hub map keeps apart.
        {{"USB#HUB#1#{a}", "USB#HUB#1#{b}", "usb3"}, {"USB#HUB#1#{a}", "USB#HUB#1#{b}", "3"}},
        {{""}, {"(unnamed)"}},
    };
    for (const Case& c : cases) EXPECT_EQ(usbscan::RootKeys(c.names), c.keys) << c.names.front();
}

// Keys a shell passes unquoted: cmd.exe splits at "&", PowerShell and sh
// take "#" as a comment, "{" and "(" have their own meanings.
TEST(UsbscanPorts, ShortRootKeysNeedNoQuotes) {
    struct Case {
        std::vector<std::string> keys;
        std::vector<std::string> shortKeys;
    };
    const Case cases[] = {
        {{"5", "12", "usb_0"}, {"5", "12", "usb_0"}},
        {{"ROOT_HUB30#4&2a6d1c3b&0&0", "3"}, {"re361747b", "3"}},
        {{"(unnamed)", ""}, {"r727f184c", "r811c9dc5"}},
        // The same short form twice: told apart by position.
        {{"A#1", "A#1", "7"}, {"r5373e0e4.1", "r5373e0e4.2", "7"}},
    };
    for (const Case& c : cases) EXPECT_EQ(vorn::ShortRootKeys(c.keys), c.shortKeys) << c.keys.front();
    // Below a root hub, the short key follows the long one port by port.
    usbscan::StationScan scan = ScanTopology(kSourceDir + "/examples/two-controllers.json");
    ASSERT_EQ(scan.burnDevices.size(), 2u);
    EXPECT_EQ(scan.burnDevices[1]->shortKey, "r21d20df4-2.1.2.3");
    EXPECT_EQ(scan.roots[1].node.shortKey, "r21d20df4");
}

TEST(UsbscanPorts, EveryPortSaysWhatIsThere) {
    usbscan::StationScan scan = ScanTopology(kSourceDir + "/tests/usbscan/topologies/described.json");
    ASSERT_EQ(scan.roots.size(), 1u);
    const std::vector<usbscan::StationNode>& ports = scan.roots[0].node.children;
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].vendorId, 0x413C);
    EXPECT_EQ(ports[0].product, "Dell KB216 Wired Keyboard");
    EXPECT_FALSE(ports[0].TargetVendorNotBurning());
    EXPECT_TRUE(ports[1].TargetVendorNotBurning()) << "one of our boards in its normal mode";
    EXPECT_EQ(ports[1].serial, "X3-000417");
    EXPECT_EQ(ports[2].vendorId, 0x05E3) << "a Windows hub's IDs are in its name";
    ASSERT_EQ(scan.burnDevices.size(), 1u);
    EXPECT_EQ(scan.burnDevices[0]->serial, "X3-000418");
    EXPECT_EQ(ports[2].children[1].cause, USB_CAUSE_NOT_CONFIGURED);

    // Every failure of every-outcome carries the library's own cause.
    usbscan::StationScan outcomes = ScanTopology(kSourceDir + "/tests/usbscan/topologies/every-outcome.json");
    for (const usbscan::StationNode& port : outcomes.roots[0].node.children) {
        if (port.type == USB_TYPE_ERROR || port.type == USB_TYPE_UNCLASSIFIED) {
            EXPECT_NE(port.cause, USB_CAUSE_NONE) << port.location;
            EXPECT_FALSE(port.errorCause.empty()) << port.location;
        }
    }
    EXPECT_GT(outcomes.hubsUnreadable, 0);
    EXPECT_TRUE(outcomes.CouldNotLook());
    EXPECT_FALSE(scan.CouldNotLook());
}

}  // namespace
