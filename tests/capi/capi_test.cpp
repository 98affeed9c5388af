// The C interface as a host meets it, through the shared library: what a
// scan of a topology holds, what every kind of refusal answers, NULL
// wherever a pointer goes, and log lines as the callback gets them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "vornusbscan.h"

namespace {

// Checks the C interface by making scans from topology files, reading them back through the
// accessor functions and freeing them. Two ways of gathering log lines end in the same form, a
// vector of Line: Record fills one through the callback's context, and Kept copies one out of the
// library's own keeper. That lets a test compare the two whole. The scans share no state here;
// each test frees what it made, and reads nodes before the scan that holds them is freed.
struct Line {
    int level;
    std::string text;
};

// The context must point to a std::vector<Line>, as the cast checks nothing. The text is copied
// into a std::string, so a test can compare it after the scan has returned and been freed.
extern "C" void Record(void* context, int level, const char* line) {
    static_cast<std::vector<Line>*>(context)->push_back({level, line});
}

std::string Example(const char* name) { return std::string(VORN_EXAMPLES_DIR "/") + name; }

// The expected numbers belong to burn-station.json and change with it. Its two hubs are the root
// hub and one hub on the root hub's port 3, which holds the burning devices on its ports 1 and 3.
TEST(CInterface, ScanOfATopologyHoldsTheTreeAndItsBurningDevices) {
    std::vector<Line> log;
    vornusb_scan* scan = nullptr;
    ASSERT_EQ(vornusb_scan_topology(Example("burn-station.json").c_str(), Record, &log, &scan), VORNUSB_OK);
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(vornusb_scan_hub_count(scan), 2);
    const vornusb_node* root = vornusb_scan_root(scan);
    EXPECT_EQ(vornusb_node_type(root), VORNUSB_TYPE_ROOT);
    EXPECT_EQ(vornusb_node_parent(root), nullptr);
    ASSERT_EQ(vornusb_scan_burn_device_count(scan), 2u);
    // With two devices the indexes are 0 and 1, so 2 is the first one past the end and has to
    // answer NULL.
    EXPECT_EQ(vornusb_scan_burn_device(scan, 2), nullptr);
    for (size_t i = 0; i < 2; ++i) {
        const vornusb_node* port = vornusb_scan_burn_device(scan, i);
        EXPECT_EQ(vornusb_node_type(port), VORNUSB_TYPE_BURN_DEVICE);
        EXPECT_EQ(vornusb_node_vendor_id(port), 0x5A17);
        EXPECT_EQ(vornusb_node_product_id(port), 0xC003);
        // The hub it is on carries the flag and is its parent in the tree.
        const vornusb_node* hub = vornusb_node_parent(port);
        EXPECT_EQ(vornusb_node_type(hub), VORNUSB_TYPE_HUB);
        EXPECT_TRUE(vornusb_node_flags(hub) & VORNUSB_FLAG_BURN_DEVICE_ATTACHED);
        // The port's record of its hub and the hub's own number are separate facts of the
        // interface; a host that matches them must land on the parent node.
        EXPECT_EQ(vornusb_node_parent_hub_number(port), vornusb_node_hub_number(hub));
        // Port numbers count from 1 and children from 0, hence the minus one: the device whose key
        // ends in "-3.3" has port number 3 and is child 2 of its hub.
        EXPECT_EQ(vornusb_node_child(hub, static_cast<size_t>(vornusb_node_port_number(port) - 1)), port);
    }
    // The key is the root hub's key, "-" and the ports on the way down, so "-3.1" is port 1 of the
    // hub on root port 3. Devices come in the tree's order, port 1 before port 3.
    EXPECT_STREQ(vornusb_node_port_key(vornusb_scan_burn_device(scan, 0)), "ROOT_HUB30#4&2a6d1c3b&0&0-3.1");
    EXPECT_STREQ(vornusb_node_port_key(vornusb_scan_burn_device(scan, 1)), "ROOT_HUB30#4&2a6d1c3b&0&0-3.3");
    // Every line as the library logs it: formatted, with its line end.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0].level, VORNUSB_LOG_INFO);
    EXPECT_EQ(log[0].text, "Scan usb device\n");
    EXPECT_EQ(log[1].text, "Vorn scan Halvoren Device\n");
    for (const Line& line : log) EXPECT_EQ(line.text.back(), '\n') << line.text;
    vornusb_scan_free(scan);
}

// Each case must fail with the same status, leave no scan and log a single line. The scan pointer
// starts as a non-null value that is never followed, so finding NULL afterwards shows that the
// call itself wrote it.
TEST(CInterface, RefusedTopologiesGiveTheirStatusAndNoScan) {
    const std::string malformed = std::string(VORN_TOPOLOGIES_DIR "/malformed.json");
    struct Case {
        const char* what;
        std::string path;
    } cases[] = {
        {"missing", Example("no-such-file.json")},
        {"malformed", malformed},
        {"a directory", VORN_EXAMPLES_DIR},
        {"empty path", ""},
        // Not found, and on Windows never looked for under another name: the
        // ANSI code page has no such character.
        {"a character outside the code page", Example("\xe4\xb8\xad.json")},
    };
    for (const Case& c : cases) {
        // A new log for each case, so that the count of one below is that case's alone.
        std::vector<Line> log;
        vornusb_scan* scan = reinterpret_cast<vornusb_scan*>(&log);  // must be overwritten
        EXPECT_EQ(vornusb_scan_topology(c.path.c_str(), Record, &log, &scan), VORNUSB_ERROR_TOPOLOGY) << c.what;
        EXPECT_EQ(scan, nullptr) << c.what;
        // One error line says why, naming the file.
        ASSERT_EQ(log.size(), 1u) << c.what;
        EXPECT_EQ(log[0].level, VORNUSB_LOG_ERROR);
        EXPECT_EQ(log[0].text.back(), '\n');
        EXPECT_NE(log[0].text.find(c.path), std::string::npos) << log[0].text;
    }
}

// Copies the lines out by index, so the result stays usable after the keeper is freed.
std::vector<Line> Kept(const vornusb_log_lines* lines) {
    std::vector<Line> kept;
    for (size_t i = 0; i < vornusb_log_lines_count(lines); ++i) {
        kept.push_back({vornusb_log_lines_level(lines, i), vornusb_log_lines_text(lines, i)});
    }
    return kept;
}

// EXPECT_EQ on two vectors of Line needs this; both the level and the text have to match.
bool operator==(const Line& a, const Line& b) { return a.level == b.level && a.text == b.text; }

// Scans each file first with Record and then with a keeper at each level, and expects the same
// status and lines. This holds only while two scans of one unchanged file log the same lines in
// the same order.
TEST(CInterface, KeptLogLinesAreTheCallbacksAtTheirLevel) {
    const std::string station = Example("burn-station.json");
    const std::string malformed = std::string(VORN_TOPOLOGIES_DIR "/malformed.json");
    for (const std::string& path : {station, malformed}) {
        std::vector<Line> called;
        vornusb_scan* scan = nullptr;
        const int status = vornusb_scan_topology(path.c_str(), Record, &called, &scan);
        vornusb_scan_free(scan);
        std::vector<Line> errors;
        // The error lines alone, in their order, are what a keeper made for VORNUSB_LOG_ERROR
        // should hold. One made for VORNUSB_LOG_INFO should hold everything.
        for (const Line& line : called) {
            if (line.level == VORNUSB_LOG_ERROR) errors.push_back(line);
        }
        for (int level : {VORNUSB_LOG_INFO, VORNUSB_LOG_ERROR}) {
            vornusb_log_lines* lines = vornusb_log_lines_new(level);
            ASSERT_NE(lines, nullptr);
            // The earlier scan is already freed, so the old pointer is cleared; the check below
            // then speaks of this call only.
            scan = nullptr;
            EXPECT_EQ(vornusb_scan_topology(path.c_str(), vornusb_log_keep, lines, &scan), status) << path;
            EXPECT_EQ(scan != nullptr, status == VORNUSB_OK) << path;
            vornusb_scan_free(scan);
            EXPECT_EQ(Kept(lines), level == VORNUSB_LOG_INFO ? called : errors) << path << " level " << level;
            // The count is also the first index past the end, where the level is -1 and the text
            // is empty, not NULL.
            const size_t count = vornusb_log_lines_count(lines);
            EXPECT_EQ(vornusb_log_lines_level(lines, count), -1);
            EXPECT_STREQ(vornusb_log_lines_text(lines, count), "");
            vornusb_log_lines_free(lines);
        }
        EXPECT_EQ(errors.size(), path == malformed ? 1u : 0u) << path;
    }
    // A keeper of NULL keeps nothing and the scan is made all the same.
    vornusb_scan* scan = nullptr;
    EXPECT_EQ(vornusb_scan_topology(station.c_str(), vornusb_log_keep, nullptr, &scan), VORNUSB_OK);
    vornusb_scan_free(scan);
    // The keeping function can also be called directly, as any host's own code might, and takes a
    // NULL keeper there too.
    vornusb_log_keep(nullptr, VORNUSB_LOG_ERROR, "nowhere\n");
    EXPECT_EQ(vornusb_log_keeper(), &vornusb_log_keep);
    EXPECT_EQ(vornusb_log_lines_count(nullptr), 0u);
    EXPECT_EQ(vornusb_log_lines_level(nullptr, 0), -1);
    EXPECT_STREQ(vornusb_log_lines_text(nullptr, 0), "");
    vornusb_log_lines_free(nullptr);
}

TEST(CInterface, AKeeperHoldsAtMostItsLimit) {
    vornusb_log_lines* lines = vornusb_log_lines_new(VORNUSB_LOG_INFO);
    ASSERT_NE(lines, nullptr);
    // Ten lines more than the limit are offered; the first VORNUSB_LOG_LINES_MAX fill the keeper
    // and the count must then stand still.
    for (unsigned i = 0; i < VORNUSB_LOG_LINES_MAX + 10; ++i) vornusb_log_keep(lines, VORNUSB_LOG_INFO, "x\n");
    vornusb_log_keep(lines, VORNUSB_LOG_INFO, nullptr);
    EXPECT_EQ(vornusb_log_lines_count(lines), VORNUSB_LOG_LINES_MAX);
    vornusb_log_lines_free(lines);
}

TEST(CInterface, NullArgumentsAnswerWithoutACrash) {
    // A made-up non-null value, never followed: the refusal has to replace it with NULL.
    vornusb_scan* scan = reinterpret_cast<vornusb_scan*>(1);
    EXPECT_EQ(vornusb_scan_topology(nullptr, nullptr, nullptr, &scan), VORNUSB_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(scan, nullptr);
    // Here the path is good and only the place for the result is NULL, so that alone must cause
    // the refusal.
    EXPECT_EQ(vornusb_scan_topology(Example("minimal.json").c_str(), nullptr, nullptr, nullptr),
              VORNUSB_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(vornusb_scan_machine(nullptr, nullptr, nullptr), VORNUSB_ERROR_INVALID_ARGUMENT);
    vornusb_scan_free(nullptr);

    EXPECT_EQ(vornusb_scan_hub_count(nullptr), 0);
    EXPECT_EQ(vornusb_scan_root(nullptr), nullptr);
    EXPECT_EQ(vornusb_scan_burn_device_count(nullptr), 0u);
    EXPECT_EQ(vornusb_scan_burn_device(nullptr, 0), nullptr);

    EXPECT_EQ(vornusb_node_type(nullptr), -1);
    EXPECT_EQ(vornusb_node_child_count(nullptr), 0u);
    EXPECT_EQ(vornusb_node_child(nullptr, 0), nullptr);
    EXPECT_EQ(vornusb_node_parent(nullptr), nullptr);
    // The list deduces one type from its entries, so it takes only functions of the same
    // signature. Every text function answers an empty string for NULL, which lets a host print the
    // result without a check of its own.
    for (auto text : {vornusb_node_name, vornusb_node_location, vornusb_node_device_path, vornusb_node_port_key,
                      vornusb_node_hardware_id, vornusb_node_manufacturer, vornusb_node_product,
                      vornusb_node_serial_number, vornusb_node_class_guid, vornusb_node_parent_hub_path,
                      vornusb_node_cause_text}) {
        ASSERT_NE(text(nullptr), nullptr);
        EXPECT_STREQ(text(nullptr), "");
    }
    // The same kind of list for the functions that answer a number, where 0 stands for no node.
    for (auto number : {vornusb_node_hub_number, vornusb_node_parent_hub_number, vornusb_node_port_number,
                        vornusb_node_port_index, vornusb_node_cause, vornusb_node_cause_detail,
                        vornusb_node_link_speed_kbps}) {
        EXPECT_EQ(number(nullptr), 0);
    }
    EXPECT_EQ(vornusb_node_flags(nullptr), 0u);
    // An id has 16 bits, 0 to 0xFFFF, so -1 cannot be mistaken for a real one.
    EXPECT_EQ(vornusb_node_vendor_id(nullptr), -1);
    EXPECT_EQ(vornusb_node_product_id(nullptr), -1);
    EXPECT_EQ(vornusb_node_state(nullptr), -1);
}

TEST(CInterface, StatusTextsAndVersion) {
    // Every number from VORNUSB_OK to VORNUSB_ERROR_INTERNAL needs a text of its own. A status
    // added after the last one is not covered until the loop's end is moved.
    for (int status = VORNUSB_OK; status <= VORNUSB_ERROR_INTERNAL; ++status) {
        EXPECT_STRNE(vornusb_status_text(status), "unknown status") << status;
    }
    EXPECT_STREQ(vornusb_status_text(-1), "unknown status");
    EXPECT_STREQ(vornusb_status_text(1000), "unknown status");
    EXPECT_STREQ(vornusb_version(), VORN_PROJECT_VERSION);
}

TEST(CInterface, ScansAreIndependentOfEachOther) {
    // One freed, the other still whole; the machine's scan beside them.
    vornusb_scan* first = nullptr;
    vornusb_scan* second = nullptr;
    vornusb_scan* machine = nullptr;
    ASSERT_EQ(vornusb_scan_topology(Example("two-controllers.json").c_str(), nullptr, nullptr, &first), VORNUSB_OK);
    ASSERT_EQ(vornusb_scan_topology(Example("two-controllers.json").c_str(), nullptr, nullptr, &second), VORNUSB_OK);
    const int status = vornusb_scan_machine(nullptr, nullptr, &machine);
    // What the machine has is unknown to the test, so two statuses are accepted. With
    // VORNUSB_ERROR_MODULE_PATH too there must be a scan with a root, unlike the refusals of a
    // topology.
    EXPECT_TRUE(status == VORNUSB_OK || status == VORNUSB_ERROR_MODULE_PATH) << status;
    EXPECT_NE(machine, nullptr);
    EXPECT_EQ(vornusb_node_type(vornusb_scan_root(machine)), VORNUSB_TYPE_ROOT);
    // Taken from the second scan before the first is freed and read after it, so any node the two
    // scans shared would show up here.
    const vornusb_node* controller = vornusb_node_child(vornusb_scan_root(second), 1);
    vornusb_scan_free(first);
    EXPECT_EQ(vornusb_node_type(controller), VORNUSB_TYPE_HOST_CONTROLLER);
    EXPECT_EQ(vornusb_node_type(vornusb_node_child(controller, 0)), VORNUSB_TYPE_ROOT_HUB);
    vornusb_scan_free(second);
    vornusb_scan_free(machine);
}

}  // namespace
