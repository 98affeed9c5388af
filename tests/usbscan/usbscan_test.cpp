// The JSON document against its schema, and what no topology file can make
// the library hand usbscan: texts that are not UTF-8, a scan that throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "device/usb_device.h"
#include "manager/usb_device_manager.h"
#include "log_collector.h"
#include "render.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "json_writer.h"
#include "snapshot.h"
#include "watch.h"

namespace {

using Json = nlohmann::json;

// Binary mode keeps line ends as they are on disk. A file that cannot be opened gives an empty
// string rather than an error, so callers notice it only by what they do with the text.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The part of JSON Schema that docs/usbscan.schema.json uses: type, const,
// enum, properties, required, additionalProperties (false), items, oneOf,
// minimum, maximum, pattern and local $ref. Anything else in the schema
// is refused, so the schema cannot quietly outgrow the check.
//
// The schema lets a reader meet keys it does not know, as the format
// promises; Strict() holds usbscan's own documents to it besides: every key
// they carry is one the schema names.
class SchemaCheck {
public:
    // The schema passed here must be the root document, because $ref is looked up in its $defs
    // from any depth.
    explicit SchemaCheck(Json schema) : m_root(std::move(schema)) {}

    // Starts from an empty list each time, so one checker can serve many documents. An empty
    // result means the value is valid.
    std::vector<std::string> Check(const Json& value) {
        m_errors.clear();
        Validate(m_root, value, "");
        return m_errors;
    }
    // The flag holds for this one call; a later Check() on the same object is lenient again.
    std::vector<std::string> Strict(const Json& value) {
        m_strict = true;
        std::vector<std::string> errors = Check(value);
        m_strict = false;
        return errors;
    }

private:
    // The root has an empty path and is shown as "/", so a missing top-level key reads as /:
    // missing "hubCount".
    void Fail(const std::string& path, const std::string& what) { m_errors.push_back((path.empty() ? "/" : path) + ": " + what); }

    // An unknown type name matches no value and so ends up as an "expected" error. The test for
    // "integer" goes by how the number was parsed: 2 passes, 2.0 is a float and does not.
    static bool HasType(const Json& v, const std::string& type) {
        if (type == "object") return v.is_object();
        if (type == "array") return v.is_array();
        if (type == "string") return v.is_string();
        if (type == "integer") return v.is_number_integer();
        if (type == "number") return v.is_number();
        if (type == "boolean") return v.is_boolean();
        if (type == "null") return v.is_null();
        return false;
    }

    // Goes through the keywords of one schema object and adds an error for each that v breaks,
    // without stopping at the first. Nested values recurse with a longer path, which is used only
    // in messages. A keyword that is about another kind of value passes v by, leaving the
    // complaint to "type".
    void Validate(const Json& schema, const Json& v, const std::string& path) {
        for (auto it = schema.begin(); it != schema.end(); ++it) {
            const std::string& key = it.key();
            const Json& s = it.value();
            // These put no limit on a value. The definitions in $defs take effect only through a
            // $ref.
            if (key == "$schema" || key == "$id" || key == "title" || key == "description" || key == "$defs") {
                continue;
            } else if (key == "$ref") {
                // What follows the prefix is the name in the root's $defs: "#/$defs/x" looks up
                // "x".
                const std::string prefix = "#/$defs/";
                std::string ref = s.get<std::string>();
                if (ref.compare(0, prefix.size(), prefix) != 0 || !m_root["$defs"].contains(ref.substr(prefix.size()))) {
                    Fail(path, "unresolvable $ref " + ref);
                } else {
                    // The path stays the same, since a reference moves within the schema and not
                    // within the document. Keywords beside the $ref are checked as well.
                    Validate(m_root["$defs"][ref.substr(prefix.size())], v, path);
                }
            } else if (key == "type") {
                // Takes a single type name; a list of names would make get() throw.
                if (!HasType(v, s.get<std::string>())) Fail(path, "expected " + s.get<std::string>());
            } else if (key == "const") {
                // Compares parsed values, not their spelling, so 1 and 1.0 are equal here.
                if (v != s) Fail(path, "expected " + s.dump());
            } else if (key == "enum") {
                bool found = false;
                for (const Json& option : s) found = found || option == v;
                if (!found) Fail(path, v.dump() + " is not one of " + s.dump());
            } else if (key == "minimum") {
                // The bound itself is allowed: with a minimum of 0, the value 0 passes and -1 is
                // reported as "below 0".
                if (v.is_number() && v.get<double>() < s.get<double>()) Fail(path, "below " + s.dump());
            } else if (key == "maximum") {
                if (v.is_number() && v.get<double>() > s.get<double>()) Fail(path, "above " + s.dump());
            } else if (key == "pattern") {
                // A search, not a full match, as JSON Schema defines it: a pattern without ^ and $
                // may match anywhere in the text.
                if (v.is_string() && !std::regex_search(v.get<std::string>(), std::regex(s.get<std::string>())))
                    Fail(path, v.dump() + " does not match " + s.get<std::string>());
            } else if (key == "required") {
                for (const Json& name : s) {
                    // dump() puts the quotes round the name that the complaints in the refusal
                    // test look for.
                    if (v.is_object() && !v.contains(name.get<std::string>())) Fail(path, "missing " + name.dump());
                }
            } else if (key == "properties") {
                if (!v.is_object()) continue;
                for (auto p = s.begin(); p != s.end(); ++p) {
                    // An absent property is no error here; that is for "required" to say.
                    if (v.contains(p.key())) Validate(p.value(), v[p.key()], path + "/" + p.key());
                }
                // The extra rule of Strict(): each key of v must be named in this same
                // "properties" object. The lenient check ends here.
                if (!m_strict) continue;
                for (auto p = v.begin(); p != v.end(); ++p) {
                    if (!s.contains(p.key())) Fail(path, "key \"" + p.key() + "\" is not in the schema");
                }
            } else if (key == "oneOf") {
                // Each option is judged by whether it leaves m_errors empty, so the errors found
                // so far are set aside first and put back afterwards.
                std::vector<std::string> saved = std::move(m_errors);
                int matching = 0;
                for (const Json& option : s) {
                    // Without this, an option that fails would make the ones after it look failed
                    // too.
                    m_errors.clear();
                    Validate(option, v, path);
                    // Adds one for an option without errors. In strict mode a key the option does
                    // not name counts against it as well.
                    matching += m_errors.empty();
                }
                m_errors = std::move(saved);
                // Two matches are as wrong as none. The options' own messages are gone by now, so
                // a vendorId of 70000 shows up as "matches 0 of oneOf" and not as a number out of
                // range.
                if (matching != 1) Fail(path, v.dump() + " matches " + std::to_string(matching) + " of oneOf");
            } else if (key == "additionalProperties") {
                if (!v.is_object() || s != false) continue;
                // Without "properties" every key is unexpected. The reference keeps the temporary
                // alive to the end of this block.
                const Json& known = schema.contains("properties") ? schema["properties"] : Json::object();
                for (auto p = v.begin(); p != v.end(); ++p) {
                    if (!known.contains(p.key())) Fail(path, "unexpected key \"" + p.key() + "\"");
                }
            } else if (key == "items") {
                if (!v.is_array()) continue;
                // One schema serves all elements, and the index becomes part of the path, as in
                // /tree/0.
                for (std::size_t i = 0; i < v.size(); ++i) Validate(s, v[i], path + "/" + std::to_string(i));
            } else {
                // Counts as an error of the document, and appears only when some value is checked
                // against the part of the schema that holds the keyword.
                Fail(path, "the check does not know the schema keyword " + key);
            }
        }
    }

    Json m_root;
    // Shared by all levels of the recursion; only oneOf swaps it out for a while.
    std::vector<std::string> m_errors;
    // Read at every depth, so Strict() reaches nested objects without another parameter.
    bool m_strict = false;
};

// A schema file that cannot be read comes back as empty text, which parse() refuses with an
// exception.
SchemaCheck LoadSchema() { return SchemaCheck(Json::parse(ReadFile(USBSCAN_SCHEMA))); }

// No errors give an empty string, so a comparison with "" passes for a valid document and prints
// the whole list for a bad one.
std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

TEST(UsbscanJson, EveryGoldenDocumentMatchesTheSchema) {
    SchemaCheck schema = LoadSchema();
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(USBSCAN_GOLDEN_DIR)) {
        const std::string file = entry.path().filename().string();
        const std::string text = ReadFile(entry.path().string());
        // (record-*: topology files, not scans)
        if (entry.path().extension() != ".out" || text.empty() || text[0] != '{' || file.compare(0, 7, "record-") == 0)
            continue;
        Json doc = Json::parse(text);  // throws, and fails the test, on malformed JSON
        EXPECT_EQ(Joined(schema.Strict(doc)), "") << file;
        ++checked;
    }
    // Without a lower bound the test would pass on a folder where nothing was checked.
    EXPECT_GE(checked, 10) << "the golden JSON documents were not found";
}

TEST(UsbscanJson, SchemaRefusesDocumentsThatBreakTheFormat) {
    SchemaCheck schema = LoadSchema();
    const Json good = Json::parse(ReadFile(std::string(USBSCAN_GOLDEN_DIR) + "/json-burn-station.out"));
    // The unchanged document has to be valid, or a complaint found below might not come from the
    // change made to it.
    ASSERT_EQ(Joined(schema.Check(good)), "");
    struct Case {
        const char* pointer;
        Json value;  // null: remove the key
        const char* complaint;
    };
    // Each row makes one change to the good document and names a part of the message it must
    // cause. The pointers rely on the layout of that golden file: its first root needs at least
    // three children, the third with a child of its own.
    const Case cases[] = {
        {"/hubCount", nullptr, "missing \"hubCount\""},
        {"/hubCount", "2", "/hubCount: expected integer"},
        {"/version", 2, "/version: expected 1"},
        {"/hubsUnreadable", -1, "/hubsUnreadable: below 0"},
        {"/tree/0/children/0/vendorId", 70000, "matches 0 of oneOf"},
        {"/tree/0/children/0/cause", Json::object({{"code", "hubOpenFailed"}}), "matches 0 of oneOf"},
        {"/burnDevices/0/portKey", "ROOT_HUB30", "does not match"},
        {"/tree/0/children/2/type", "HUB", "is not one of"},
        {"/tree/0/children/2/children/0/flags", -1, "below 0"},
        {"/tree/0/children/2/children", nullptr, "missing \"children\""},
        {"/hubs/0/node/childCount", nullptr, "missing \"childCount\""},
        {"/burnDevices/0/classGuid", "{a5dcbf10-6530-11d2-901f-00c04fb951ed}", "does not match"},
        {"/burnDevices/0/hardwareId", "USB\\VID_5A17&PID_C00", "does not match"},
        {"/log/0/text", "no line end", "does not match"},
        {"/log/0/level", 1, "is not one of"},
    };
    for (const Case& c : cases) {
        Json doc = good;
        Json::json_pointer pointer(c.pointer);
        if (c.value.is_null()) {
            // Removal goes through the parent: for /hubs/0/node/childCount the object at
            // /hubs/0/node loses "childCount". The parent must therefore be an object, and no row
            // can test a value of null.
            doc[pointer.parent_pointer()].erase(pointer.back());
        } else {
            doc[pointer] = c.value;
        }
        std::string errors = Joined(schema.Check(doc));
        // Looks for a part of the text, since one change may cause several errors.
        EXPECT_NE(errors.find(c.complaint), std::string::npos) << c.pointer << " gave:\n" << errors;
    }
    // A key of a later version: a reader passes it by, usbscan's own
    // documents must not carry one the schema does not describe.
    Json later = good;
    later["tree"][0]["children"][0]["colour"] = "blue";
    EXPECT_EQ(Joined(schema.Check(later)), "");
    EXPECT_NE(Joined(schema.Strict(later)).find("key \"colour\" is not in the schema"), std::string::npos);
}

// A root hub and two ports built by hand, with texts that no platform of
// this build can produce.
class HandBuiltTree : public ::testing::Test {
protected:
    void SetUp() override {
        rootHub.SetType(USB_TYPE_ROOT_HUB);
        // Neither 0xFF nor 0xFE can occur in UTF-8, so each is malformed by itself.
        rootHub.SetName("hub\xff\xfe" "name");
        // Twelve bytes with a zero in the eighth place; the explicit length carries the text past
        // it.
        rootHub.SetDevicePath(std::string("\\\\.\\hub\0tail", 12));
        // 0xC3 announces a second byte, but "(" cannot be one. The escape byte further on is valid
        // UTF-8 yet a control character, which matters to the text outputs.
        rootHub.GetLocationPath()->ResetToText("Bad\xc3(UTF-8\x1b[31m");
        rootHub.GetLocationPath()->AppendNumber(0);
        rootHub.SetHubNumber(1);
        // The first name ends in a stray continuation byte and a tab, the second in U+0085, a
        // control character that takes two bytes in UTF-8.
        const char* names[] = {"USB\\VID_5A17&PID_C003\x80\t", "USB\\VID_5A17&PID_C003\xc2\x85"};
        for (int i = 0; i < 2; ++i) {
            CUSBDevice* port = new CUSBDevice(USB_TYPE_BURN_DEVICE);
            port->SetParent(&rootHub);
            port->SetDeviceInfo(names[i], std::string("\\\\?\\dev\n\xed\xa0\x80", 10), USB_GUID{});
            // The hub's path is complete by now; the port's path is a copy of it with the port's
            // index added.
            port->CopyLocation(rootHub.GetLocationPath());
            port->GetLocationPath()->AppendNumber(i);
            port->SetHubNumber(1);
            port->SetPortIndex(i);
            rootHub.AddChild(port);
        }
        rootHub.SetFlags(USB_FLAG_BURN_DEVICE_ATTACHED);
        // Keyed by the hub's own path, embedded zero included, so the JSON must show the same text
        // for the hub's key and its devicePath.
        map[rootHub.GetDevicePath()] = &rootHub;
        // The log line holds the first two bytes of a four-byte sequence that is never finished.
        scan = usbscan::ReadScan(1, map, {{LOG_INFO, "odd \xf0\x9f line\n"}});
    }

    // The map points at this member, and the fixture is built anew for each test, so no test sees
    // another's tree.
    CUSBDevice rootHub;
    HubMap map;
    usbscan::ScanView scan;
};

TEST_F(HandBuiltTree, JsonStaysValidUtf8WhateverTheTexts) {
    std::string text = usbscan::RenderJson(scan);
    Json doc = Json::parse(text);  // a strict parser: throws on invalid UTF-8
    EXPECT_EQ(Joined(LoadSchema().Check(doc)), "");
    EXPECT_EQ(doc["hubs"][0]["key"], doc["tree"][0]["devicePath"]);
    // Compared as strings with a length; a plain literal would stop at the zero and leave "tail"
    // untested.
    EXPECT_EQ(doc["tree"][0]["devicePath"].get<std::string>(), std::string("\\\\.\\hub\0tail", 12))
        << "an embedded zero is kept, as \\u0000";
    // The cut-off sequence F0 9F gives one replacement mark for both bytes, on every platform.
    EXPECT_EQ(doc["log"][0]["text"], "odd \xef\xbf\xbd line\n");
    EXPECT_EQ(doc["burnDevices"].size(), 2u);
#if !defined(_WIN32)
    // Outside Windows narrow texts are UTF-8: every bad byte is one U+FFFD.
    EXPECT_EQ(doc["tree"][0]["name"], "hub\xef\xbf\xbd\xef\xbf\xbdname");
    // Only the 0xC3 is replaced. The "(" after it is an ordinary character and must survive, as
    // must the escape byte.
    EXPECT_EQ(doc["tree"][0]["hostController"], "Bad\xef\xbf\xbd(UTF-8\x1b[31m");
    // An encoded surrogate is one malformed sequence.
    EXPECT_EQ(doc["burnDevices"][1]["devicePath"], "\\\\?\\dev\n\xef\xbf\xbd");
#endif
}

TEST_F(HandBuiltTree, TextOutputsCarryNoControlCharacters) {
    struct Output {
        std::string text;
        bool tabs;  // the field separator of --burn-only
    };
    for (const Output& out : {Output{usbscan::RenderTree(scan, usbscan::TreeStyle{}), false},
                              Output{usbscan::RenderBurnOnly(scan), true}}) {
        for (std::size_t i = 0; i < out.text.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(out.text[i]);
            // Bytes from 0x80 up have to pass, as they may belong to a UTF-8 character. Tabs pass
            // only where they separate fields.
            bool allowed = (c >= 0x20 && c != 0x7F) || c == '\n' || (out.tabs && c == '\t');
            EXPECT_TRUE(allowed) << "byte " << int(c) << " at " << i << " of\n" << out.text;
        }
        // U+0085 is C2 85, and neither byte is below 0x20, so the loop above cannot see it. The
        // second port's name brings it in.
        EXPECT_EQ(out.text.find("\xc2\x85"), std::string::npos) << "a C1 control passed";
    }
    // Five fields a line, however many tabs and line ends the texts hold.
    std::istringstream lines(usbscan::RenderBurnOnly(scan));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        // Four tabs separate five fields. The first port's name has a tab of its own and both
        // device paths hold a line end, so a text written raw would change the count of tabs or of
        // lines.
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
        // Kept so that ReleaseDevices() can look at the caller's map; the caller must keep the map
        // alive until then.
        m_map = map;
        (*map)["\\\\.\\hub"] = &m_node;
        // Thrown after the entry is made, so the map is not empty unless the caller clears it.
        throw std::bad_alloc();
    }
    void ReleaseDevices() override {
        ++releases;
        // Stays false if no scan came before the release.
        mapEmptyAtRelease = m_map && m_map->empty();
    }
    // A count rather than a flag, so that a second release shows as well.
    int releases = 0;
    bool mapEmptyAtRelease = false;

private:
    HubMap* m_map = nullptr;
    // The map's entry points here; as a member it is still there when the release comes.
    CUSBDevice m_node;
};

TEST(UsbscanScan, ReleasesTheTreeWhenTheScanThrows) {
    ThrowingManager manager;
    vorn::LogCollector logger;
    // The exception must reach the caller and the tree must be released all the same, exactly
    // once.
    EXPECT_THROW(usbscan::ScanOnce(&manager, &logger), std::bad_alloc);
    EXPECT_EQ(manager.releases, 1);
    EXPECT_TRUE(manager.mapEmptyAtRelease) << "the map must be emptied before the tree goes";
}

TEST(UsbscanScan, RepeatedScansReleaseEveryTreeAndSeeTheSame) {
    vorn::sim::SimPlatform platform(vorn::sim::LoadTopologyFile(std::string(USBSCAN_GOLDEN_DIR) +
                                                                 "/../topologies/duplicate-keys.json"));
    // One platform, manager and logger serve all three scans, so anything a scan leaves behind can
    // show up in the next.
    CUSBDeviceManager manager(&platform);
    vorn::LogCollector logger;
    manager.Initialize(&logger);
    std::string first;
    for (int i = 0; i < 3; ++i) {
        usbscan::ScanView scan = usbscan::ScanOnce(&manager, &logger);
        // The manager must hold no tree once ScanOnce has returned, though the view is still in
        // use below.
        EXPECT_EQ(manager.RootDevice(), nullptr);
        EXPECT_TRUE(platform.GetAccount().Clean()) << platform.GetAccount().Describe();
        std::string json = usbscan::RenderJson(scan);
        // The first pass compares the text with itself; the later two catch numbers or log lines
        // carried over from the scan before.
        if (i == 0) first = json;
        EXPECT_EQ(json, first) << "scan " << i + 1 << " differs from the first";
    }
}

const std::string kSourceDir = std::string(USBSCAN_GOLDEN_DIR) + "/../../..";

usbscan::ScanView ScanTopology(const std::string& path) {
    // Declared before the manager that points to it, and so destroyed after it. The view returned
    // must need neither.
    vorn::sim::SimPlatform platform(vorn::sim::LoadTopologyFile(path));
    CUSBDeviceManager manager(&platform);
    vorn::LogCollector logger;
    manager.Initialize(&logger);
    return usbscan::ScanOnce(&manager, &logger);
}

// Every topology a person may scan: the examples, the test topologies that
// load, and the description of the emulated Linux machine.
std::vector<std::string> EveryTopology() {
    std::vector<std::string> paths;
    for (const char* dir : {"/examples", "/tests/usbscan/topologies", "/tests/fixtures/sysfs"}) {
        for (const auto& entry : std::filesystem::directory_iterator(kSourceDir + dir)) {
            if (entry.path().extension() != ".json") continue;
            try {
                // Loaded only to see whether it can be, and the result is dropped. Any exception
                // but TopologyError goes on and fails the calling test.
                vorn::sim::LoadTopologyFile(entry.path().string());
            } catch (const vorn::sim::TopologyError&) {
                continue;  // the malformed ones
            }
            paths.push_back(entry.path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Counts the bytes that do not have the form 10xxxxxx, which is one for each UTF-8 character: C3
// A9 counts 1 + 0 = 1. A double-width character also counts as one.
std::size_t Columns(const std::string& line) {
    std::size_t n = 0;
    for (char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// The first line of text wider than width, or empty.
std::string WiderLine(const std::string& text, std::size_t width) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Gives back the line itself, so that a failed comparison with "" shows the offending
        // text.
        if (Columns(line) > width) return line;
    }
    return std::string();
}

TEST(UsbscanTree, EveryLineFitsTheWidth) {
    const std::vector<std::string> topologies = EveryTopology();
    ASSERT_GE(topologies.size(), 12u);
    for (const std::string& path : topologies) {
        usbscan::ScanView scan = ScanTopology(path);
        // Hubs nested deeper than USB allows have more guides in front of
        // a line than a narrow terminal has room for.
        const bool usbDepth = path.find("deep-chain") == std::string::npos;
        // Four widths, two character sets and three verbosities make 24 trees for a topology;
        // deep-chain is drawn at the two larger widths only, which makes 12.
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
        // The one golden tree made for a narrow terminal is held to 44 columns, the rest to 80.
        const std::size_t width = name == "tree-narrow.out" ? 44 : 80;
        EXPECT_EQ(WiderLine(ReadFile(entry.path().string()), width), "") << name;
        ++checked;
    }
    EXPECT_GE(checked, 10);
}

TEST(UsbscanTree, WrappedLinesKeepEveryCharacter) {
    usbscan::ScanView scan = ScanTopology(kSourceDir + "/examples/burn-station.json");
    usbscan::TreeStyle wide;
    wide.width = 1000;
    // Plain ASCII guides consist of the few characters that letters() takes out.
    wide.ascii = true;
    usbscan::TreeStyle narrow = wide;
    narrow.width = 40;
    // Without the guides and the blanks, the narrow tree says what the
    // wide one says.
    auto letters = [](const std::string& text) {
        std::string kept;
        for (char c : text) {
            // Also takes out blanks and dashes within the texts, but does so on both sides, so the
            // comparison stays fair.
            if (c != ' ' && c != '\n' && c != '|' && c != '`' && c != '-') kept += c;
        }
        return kept;
    };
    EXPECT_EQ(letters(usbscan::RenderTree(scan, narrow)), letters(usbscan::RenderTree(scan, wide)));
}

// Collects every node below the root hubs, with the hub it is on.
void Walk(const usbscan::NodeView& node, const usbscan::NodeView* parent,
          std::vector<std::pair<const usbscan::NodeView*, const usbscan::NodeView*>>& out) {
    // A node is stored before its children. The pointers lead into the scan's own vectors, so the
    // scan must outlive the list and stay unchanged.
    out.push_back({&node, parent});
    for (const usbscan::NodeView& child : node.children) Walk(child, &node, out);
}

TEST(UsbscanPorts, KeysAreUniqueAndPortsKnowTheirHub) {
    bool runningNumberDiffers = false;
    for (const std::string& path : EveryTopology()) {
        usbscan::ScanView scan = ScanTopology(path);
        std::vector<std::pair<const usbscan::NodeView*, const usbscan::NodeView*>> nodes;
        for (const usbscan::RootHubView& root : scan.roots) Walk(root.node, nullptr, nodes);
        // Made anew for each topology: keys are unique within a scan, not between scans.
        std::set<std::string> keys;
        for (const auto& entry : nodes) {
            const usbscan::NodeView& node = *entry.first;
            EXPECT_TRUE(keys.insert(node.portKey).second) << path << ": " << node.portKey << " repeats";
            // A root hub is on no port, which the view expresses as port number 0 and parent hub
            // 0.
            if (!entry.second) {
                EXPECT_EQ(node.portNumber, 0);
                EXPECT_EQ(node.parentHubNumber, 0);
                continue;
            }
            const usbscan::NodeView& hub = *entry.second;
            EXPECT_EQ(node.parentHubNumber, hub.hubNumber) << path << ": " << node.location;
            EXPECT_EQ(node.parentHubPath, hub.devicePath) << path << ": " << node.location;
            const std::string own = "." + std::to_string(node.portNumber);
            const std::string first = "-" + std::to_string(node.portNumber);
            // The first step below a root is joined with "-", later ones with ".". With root key
            // 5, port 2 is 5-2, and port 1 of a hub on it is 5-2.1. A hub with port number 0 is a
            // root.
            EXPECT_EQ(node.portKey, hub.portKey + (entry.second->portNumber == 0 ? first : own)) << path;
            // Notes that some topology has a port whose hubNumber is not that of its hub. Without
            // such a case, the parentHubNumber check could not tell the two numbers apart.
            if (node.type != USB_TYPE_HUB && node.hubNumber != hub.hubNumber) runningNumberDiffers = true;
        }
        for (const usbscan::BurnDeviceView& d : scan.burnDevices) {
            // Each burn device must lead back to a node of the tree by its key.
            EXPECT_EQ(keys.count(d.portKey), 1u) << path << ": " << d.portKey;
        }
    }
    EXPECT_TRUE(runningNumberDiffers) << "no topology has a port whose library hub number is not its hub's";
}

TEST(UsbscanPorts, IdenticalControllersGetDistinctKeys) {
    usbscan::ScanView scan = ScanTopology(kSourceDir + "/examples/two-controllers.json");
    ASSERT_EQ(scan.roots.size(), 2u);
    // The controller texts are the same, so only the keys can tell the two roots apart.
    EXPECT_EQ(scan.roots[0].hostController, scan.roots[1].hostController);
    EXPECT_NE(scan.roots[0].node.portKey, scan.roots[1].node.portKey);
    ASSERT_EQ(scan.burnDevices.size(), 2u);
    EXPECT_EQ(scan.burnDevices[0].portKey, "ROOT_HUB20#4&11111111&0-1");
    // Read from the root: its port 2, then ports 1, 2 and 3 of the hubs below, one under the
    // other.
    EXPECT_EQ(scan.burnDevices[1].portKey, "ROOT_HUB20#4&22222222&0-2.1.2.3");
    // The parent hub by its own number, not the running one.
    EXPECT_EQ(scan.burnDevices[1].parentHubNumber, 5);
}

TEST(UsbscanPorts, RootKeys) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> keys;
    };
    // A bus name gives its number. A Windows name loses its leading USB# and the closing braces
    // part, unless two names would then be equal: the two HUB#1 names stay whole, while usb3
    // beside them still becomes 3.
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

TEST(UsbscanPorts, EveryPortSaysWhatIsThere) {
    usbscan::ScanView scan = ScanTopology(kSourceDir + "/tests/usbscan/topologies/described.json");
    ASSERT_EQ(scan.roots.size(), 1u);
    const std::vector<usbscan::NodeView>& ports = scan.roots[0].node.children;
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].vendorId, 0x413C);
    EXPECT_EQ(ports[0].product, "Dell KB216 Wired Keyboard");
    // False for a device of another vendor; the next port, a board in its normal mode, must give
    // true.
    EXPECT_FALSE(ports[0].TargetVendorNotBurning());
    EXPECT_TRUE(ports[1].TargetVendorNotBurning()) << "one of our boards in its normal mode";
    EXPECT_EQ(ports[1].serial, "X3-000417");
    EXPECT_EQ(ports[2].vendorId, 0x05E3) << "a Windows hub's IDs are in its name";
    ASSERT_EQ(scan.burnDevices.size(), 1u);
    EXPECT_EQ(scan.burnDevices[0].serial, "X3-000418");
    // One level further down: the second port of the hub on the root's third port.
    EXPECT_EQ(ports[2].children[1].cause, USB_CAUSE_NOT_CONFIGURED);

    // Every failure of every-outcome carries the library's own cause.
    usbscan::ScanView outcomes = ScanTopology(kSourceDir + "/tests/usbscan/topologies/every-outcome.json");
    for (const usbscan::NodeView& port : outcomes.roots[0].node.children) {
        // Only these two types stand for a failure here; other ports are passed by.
        if (port.type == USB_TYPE_ERROR || port.type == USB_TYPE_UNCLASSIFIED) {
            EXPECT_NE(port.cause, USB_CAUSE_NONE) << port.location;
            EXPECT_FALSE(port.errorCause.empty()) << port.location;
        }
    }
    EXPECT_GT(outcomes.hubsUnreadable, 0);
    // One scan has unreadable hubs and the other does not, so both answers of CouldNotLook() are
    // covered.
    EXPECT_TRUE(outcomes.CouldNotLook());
    EXPECT_FALSE(scan.CouldNotLook());
}

TEST(UsbscanJson, WrittenAsItGoesInTheLayoutOfADump) {
    for (const char* topology : {"/examples/burn-station.json", "/tests/usbscan/topologies/hostile-names.json"}) {
        usbscan::ScanView scan = ScanTopology(kSourceDir + topology);
        const std::string whole = usbscan::RenderJson(scan);
        // ordered_json keeps the keys in the order they were written; the plain json type would
        // sort them, and the texts would differ for that alone.
        EXPECT_EQ(whole, nlohmann::ordered_json::parse(whole).dump(2) + "\n") << topology;
        // In small pieces, each ending between two values.
        std::string joined;
        int pieces = 0;
        usbscan::JsonWriter writer(
            [&](const std::string& piece) {
                joined += piece;
                ++pieces;
                return true;
            },
            64);
        // Covers a control character, a quote, a backslash, a character beyond ASCII, an empty
        // array, an empty object and a negative number.
        writer.BeginObject().Member("a", std::string("\x01\"\\\u00e9")).Key("b").BeginArray().EndArray();
        writer.Key("c").BeginObject().EndObject().Member("d", int64_t{-1}).EndObject();
        EXPECT_TRUE(writer.Finish());
        // Empty containers stay on one line as [] and {}, and the é is written as it is, not as an
        // escape.
        EXPECT_EQ(joined, "{\n  \"a\": \"\\u0001\\\"\\\\\u00e9\",\n  \"b\": [],\n  \"c\": {},\n  \"d\": -1\n}\n");
        int calls = 0;
        // The first call makes calls 1, and 1 < 1 is false, so the very first piece is refused.
        EXPECT_FALSE(usbscan::WriteJson(scan, [&](const std::string&) { return ++calls < 1; }))
            << "a refused piece is reported";
    }
}

// Every line a watch writes with --json, for the station's steps and for
// every kind of port arriving and leaving: its own schema, and the first
// line's scan that of --json.
TEST(UsbscanJson, EveryWatchLineMatchesItsSchema) {
    SchemaCheck lineSchema(Json::parse(ReadFile(USBSCAN_WATCH_SCHEMA)));
    SchemaCheck scanSchema = LoadSchema();
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(USBSCAN_TOPOLOGIES_DIR "/watch"))
        files.push_back(entry.path().string());
    // The order matters here: changes are taken between neighbouring files, so the file names must
    // sort in the order of the steps.
    std::sort(files.begin(), files.end());
    // Going to no-controllers and back makes the ports of every-outcome leave and arrive again,
    // and those of hostile-names leave at the end.
    for (const char* extra : {"every-outcome", "no-controllers", "every-outcome", "hostile-names", "no-controllers"})
        files.push_back(std::string(USBSCAN_TOPOLOGIES_DIR "/") + extra + ".json");
    auto scanOf = [](const std::string& file) {
        vorn::sim::SimPlatform platform(vorn::sim::LoadTopologyFile(file));
        CUSBDeviceManager manager(&platform);
        vorn::LogCollector logger;
        manager.Initialize(&logger);
        return usbscan::ScanOnce(&manager, &logger);
    };
    usbscan::ScanView last = scanOf(files.front());
    // The first line carries a whole scan, so it is checked twice: the line against the watch
    // schema, its "scan" part against that of the documents.
    Json first = Json::parse(usbscan::RenderScanJsonLine(last, usbscan::NowText()));
    EXPECT_EQ(Joined(lineSchema.Check(first)), "");
    EXPECT_EQ(Joined(scanSchema.Check(first["scan"])), "");
    int lines = 0;
    for (std::size_t i = 1; i < files.size(); ++i) {
        usbscan::ScanView next = scanOf(files[i]);
        for (const usbscan::PortChange& change : usbscan::DiffScans(last, next)) {
            const std::string text = usbscan::RenderChangeJson(change, usbscan::NowText());
            // The first line end must be the last character. A missing one fails too, since npos
            // is not size() - 1.
            ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line per change: " << text;
            EXPECT_EQ(Joined(lineSchema.Check(Json::parse(text))), "") << files[i] << ": " << text;
            ++lines;
        }
        // Moved only after the changes between the two scans are written; from here the newer scan
        // is the one to compare with.
        last = std::move(next);
    }
    // Keeps the test from passing when the topologies yield hardly any changes.
    EXPECT_GE(lines, 30);
}

}  // namespace
