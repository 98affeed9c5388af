// The JSON document against its schema, and what no topology file can make
// the library hand usbscan: texts that are not UTF-8, a scan that throws.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "device/usb_device.h"
#include "manager/usb_device_manager.h"
#include "recording_logger.h"
#include "render.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "snapshot.h"

namespace {

using Json = nlohmann::json;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The part of JSON Schema that docs/usbscan.schema.json uses: type, const,
// enum, properties, required, additionalProperties (false), items,
// minimum, maximum, pattern and local $ref. Anything else in the schema
// is refused, so the schema cannot quietly outgrow the check.
class SchemaCheck {
public:
    explicit SchemaCheck(Json schema) : m_root(std::move(schema)) {}

    std::vector<std::string> Check(const Json& value) {
        m_errors.clear();
        Validate(m_root, value, "");
        return m_errors;
    }

private:
    void Fail(const std::string& path, const std::string& what) { m_errors.push_back((path.empty() ? "/" : path) + ": " + what); }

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

    void Validate(const Json& schema, const Json& v, const std::string& path) {
        for (auto it = schema.begin(); it != schema.end(); ++it) {
            const std::string& key = it.key();
            const Json& s = it.value();
            if (key == "$schema" || key == "$id" || key == "title" || key == "description" || key == "$defs") {
                continue;
            } else if (key == "$ref") {
                const std::string prefix = "#/$defs/";
                std::string ref = s.get<std::string>();
                if (ref.compare(0, prefix.size(), prefix) != 0 || !m_root["$defs"].contains(ref.substr(prefix.size()))) {
                    Fail(path, "unresolvable $ref " + ref);
                } else {
                    Validate(m_root["$defs"][ref.substr(prefix.size())], v, path);
                }
            } else if (key == "type") {
                if (!HasType(v, s.get<std::string>())) Fail(path, "expected " + s.get<std::string>());
            } else if (key == "const") {
                if (v != s) Fail(path, "expected " + s.dump());
            } else if (key == "enum") {
                bool found = false;
                for (const Json& option : s) found = found || option == v;
                if (!found) Fail(path, v.dump() + " is not one of " + s.dump());
            } else if (key == "minimum") {
                if (v.is_number() && v.get<double>() < s.get<double>()) Fail(path, "below " + s.dump());
            } else if (key == "maximum") {
                if (v.is_number() && v.get<double>() > s.get<double>()) Fail(path, "above " + s.dump());
            } else if (key == "pattern") {
                if (v.is_string() && !std::regex_search(v.get<std::string>(), std::regex(s.get<std::string>())))
                    Fail(path, v.dump() + " does not match " + s.get<std::string>());
            } else if (key == "required") {
                for (const Json& name : s) {
                    if (v.is_object() && !v.contains(name.get<std::string>())) Fail(path, "missing " + name.dump());
                }
            } else if (key == "properties") {
                if (!v.is_object()) continue;
                for (auto p = s.begin(); p != s.end(); ++p) {
                    if (v.contains(p.key())) Validate(p.value(), v[p.key()], path + "/" + p.key());
                }
            } else if (key == "additionalProperties") {
                if (!v.is_object() || s != false) continue;
                const Json& known = schema.contains("properties") ? schema["properties"] : Json::object();
                for (auto p = v.begin(); p != v.end(); ++p) {
                    if (!known.contains(p.key())) Fail(path, "unexpected key \"" + p.key() + "\"");
                }
            } else if (key == "items") {
                if (!v.is_array()) continue;
                for (std::size_t i = 0; i < v.size(); ++i) Validate(s, v[i], path + "/" + std::to_string(i));
            } else {
                Fail(path, "the check does not know the schema keyword " + key);
            }
        }
    }

    Json m_root;
    std::vector<std::string> m_errors;
};

SchemaCheck LoadSchema() { return SchemaCheck(Json::parse(ReadFile(USBSCAN_SCHEMA))); }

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
        if (entry.path().extension() != ".out" || text.empty() || text[0] != '{') continue;
        Json doc = Json::parse(text);  // throws, and fails the test, on malformed JSON
        EXPECT_EQ(Joined(schema.Check(doc)), "") << file;
        ++checked;
    }
    EXPECT_GE(checked, 10) << "the golden JSON documents were not found";
}

TEST(UsbscanJson, SchemaRefusesDocumentsThatBreakTheFormat) {
    SchemaCheck schema = LoadSchema();
    const Json good = Json::parse(ReadFile(std::string(USBSCAN_GOLDEN_DIR) + "/json-burn-station.out"));
    ASSERT_EQ(Joined(schema.Check(good)), "");
    struct Case {
        const char* pointer;
        Json value;  // null: remove the key
        const char* complaint;
    };
    const Case cases[] = {
        {"/hubCount", nullptr, "missing \"hubCount\""},
        {"/hubCount", "2", "/hubCount: expected integer"},
        {"/version", 2, "/version: expected 1"},
        {"/extra", true, "unexpected key \"extra\""},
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
            doc[pointer.parent_pointer()].erase(pointer.back());
        } else {
            doc[pointer] = c.value;
        }
        std::string errors = Joined(schema.Check(doc));
        EXPECT_NE(errors.find(c.complaint), std::string::npos) << c.pointer << " gave:\n" << errors;
    }
}

// A root hub and two ports built by hand, with texts that no platform of
// this build can produce.
class HandBuiltTree : public ::testing::Test {
protected:
    void SetUp() override {
        rootHub.SetType(USB_TYPE_ROOT_HUB);
        rootHub.SetName("hub\xff\xfe" "name");
        rootHub.SetDevicePath(std::string("\\\\.\\hub\0tail", 12));
        rootHub.GetLocationPath()->ResetToText("Bad\xc3(UTF-8\x1b[31m");
        rootHub.GetLocationPath()->AppendNumber(0);
        rootHub.SetHubNumber(1);
        const char* names[] = {"USB\\VID_5A17&PID_C003\x80\t", "USB\\VID_5A17&PID_C003\xc2\x85"};
        for (int i = 0; i < 2; ++i) {
            CUSBDevice* port = new CUSBDevice(USB_TYPE_BURN_DEVICE);
            port->SetParent(&rootHub);
            port->SetDeviceInfo(names[i], std::string("\\\\?\\dev\n\xed\xa0\x80", 10), USB_GUID{});
            port->CopyLocation(rootHub.GetLocationPath());
            port->GetLocationPath()->AppendNumber(i);
            port->SetHubNumber(1);
            port->SetPortIndex(i);
            rootHub.AddChild(port);
        }
        rootHub.SetFlags(USB_FLAG_BURN_DEVICE_ATTACHED);
        map[rootHub.GetDevicePath()] = &rootHub;
        scan = usbscan::ReadScan(1, map, {{LOG_INFO, "odd \xf0\x9f line\n"}});
    }

    CUSBDevice rootHub;
    HubMap map;
    usbscan::ScanView scan;
};

TEST_F(HandBuiltTree, JsonStaysValidUtf8WhateverTheTexts) {
    std::string text = usbscan::RenderJson(scan);
    Json doc = Json::parse(text);  // a strict parser: throws on invalid UTF-8
    EXPECT_EQ(Joined(LoadSchema().Check(doc)), "");
    EXPECT_EQ(doc["hubs"][0]["key"], doc["tree"][0]["devicePath"]);
    EXPECT_EQ(doc["tree"][0]["devicePath"].get<std::string>(), std::string("\\\\.\\hub\0tail", 12))
        << "an embedded zero is kept, as \\u0000";
    EXPECT_EQ(doc["log"][0]["text"], "odd \xef\xbf\xbd line\n");
    EXPECT_EQ(doc["burnDevices"].size(), 2u);
#if !defined(_WIN32)
    // Outside Windows narrow texts are UTF-8: every bad byte is one U+FFFD.
    EXPECT_EQ(doc["tree"][0]["name"], "hub\xef\xbf\xbd\xef\xbf\xbdname");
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
            bool allowed = (c >= 0x20 && c != 0x7F) || c == '\n' || (out.tabs && c == '\t');
            EXPECT_TRUE(allowed) << "byte " << int(c) << " at " << i << " of\n" << out.text;
        }
        EXPECT_EQ(out.text.find("\xc2\x85"), std::string::npos) << "a C1 control passed";
    }
    // Four fields a line, however many tabs and line ends the texts hold.
    std::istringstream lines(usbscan::RenderBurnOnly(scan));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 3) << line;
        ++count;
    }
    EXPECT_EQ(count, 2);
}

// Stands in for the library: fills the map, then runs out of memory.
class ThrowingManager : public IUSBDeviceManager {
public:
    bool Initialize(IUSBLogger*) override { return true; }
    int32_t ScanDevices(HubMap* map) override {
        m_map = map;
        (*map)["\\\\.\\hub"] = &m_node;
        throw std::bad_alloc();
    }
    void ReleaseDevices() override {
        ++releases;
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
    vorn::RecordingLogger logger;
    EXPECT_THROW(usbscan::ScanOnce(&manager, &logger), std::bad_alloc);
    EXPECT_EQ(manager.releases, 1);
    EXPECT_TRUE(manager.mapEmptyAtRelease) << "the map must be emptied before the tree goes";
}

TEST(UsbscanScan, RepeatedScansReleaseEveryTreeAndSeeTheSame) {
    vorn::sim::SimPlatform platform(vorn::sim::LoadTopologyFile(std::string(USBSCAN_GOLDEN_DIR) +
                                                                 "/../topologies/duplicate-keys.json"));
    CUSBDeviceManager manager(&platform);
    vorn::RecordingLogger logger;
    manager.Initialize(&logger);
    std::string first;
    for (int i = 0; i < 3; ++i) {
        usbscan::ScanView scan = usbscan::ScanOnce(&manager, &logger);
        EXPECT_EQ(manager.RootDevice(), nullptr);
        EXPECT_TRUE(platform.GetAccount().Clean()) << platform.GetAccount().Describe();
        std::string json = usbscan::RenderJson(scan);
        if (i == 0) first = json;
        EXPECT_EQ(json, first) << "scan " << i + 1 << " differs from the first";
    }
}

}  // namespace
