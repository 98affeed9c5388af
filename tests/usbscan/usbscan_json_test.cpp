// usbscan's JSON: every document and watch line against its schema, the
// writer's layout, and valid UTF-8 whatever texts the library hands over.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/json_writer.h"
#include "model/json.h"
#include "schema_check.h"
#include "usbscan_support.h"
#include "watch/watch.h"

using namespace usbscan_test;

namespace {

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
            doc[pointer.parent_pointer()].erase(pointer.back());
        } else {
            doc[pointer] = c.value;
        }
        std::string errors = Joined(schema.Check(doc));
        EXPECT_NE(errors.find(c.complaint), std::string::npos) << c.pointer << " gave:\n" << errors;
    }
    // A key of a later version: a reader passes it by, usbscan's own
    // documents must not carry one the schema does not describe.
    Json later = good;
    later["tree"][0]["children"][0]["colour"] = "blue";
    EXPECT_EQ(Joined(schema.Check(later)), "");
    EXPECT_NE(Joined(schema.Strict(later)).find("key \"colour\" is not in the schema"), std::string::npos);
}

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

TEST(UsbscanJson, WrittenAsItGoesInTheLayoutOfADump) {
    for (const char* topology : {"/examples/burn-station.json", "/tests/usbscan/topologies/hostile-names.json"}) {
        usbscan::StationScan scan = ScanTopology(kSourceDir + topology);
        const std::string whole = usbscan::RenderJson(scan);
        EXPECT_EQ(whole, nlohmann::ordered_json::parse(whole).dump(2) + "\n") << topology;
        // In small pieces, each ending between two parts of the document.
        std::string joined;
        int pieces = 0;
        usbscan::JsonWriter writer(
            [&](const std::string& piece) {
                joined += piece;
                ++pieces;
                return true;
            },
            64);
        writer.BeginObject().Member("a", std::string("\x01\"\\\u00e9")).Key("b").BeginArray().EndArray();
        writer.Key("c").BeginObject().EndObject().Member("d", int64_t{-1}).EndObject();
        EXPECT_TRUE(writer.Finish());
        EXPECT_EQ(joined, "{\n  \"a\": \"\\u0001\\\"\\\\\u00e9\",\n  \"b\": [],\n  \"c\": {},\n  \"d\": -1\n}\n");
        int calls = 0;
        EXPECT_FALSE(usbscan::WriteJson(scan, [&](const std::string&) { return ++calls < 1; }))
            << "a refused piece is reported";
        // One walk, both layouts: the indented one and dump()'s one line,
        // which the watch's first line and the event stream carry.
        const usbscan::ScanDocument both = usbscan::RenderDocument(scan);
        EXPECT_EQ(both.indented, whole) << topology;
        EXPECT_EQ(both.line, nlohmann::ordered_json::parse(whole).dump()) << topology;
        nlohmann::ordered_json line = {{"time", "T"}, {"change", "scan"}, {"scan", nlohmann::ordered_json::parse(whole)}};
        EXPECT_EQ(usbscan::RenderScanJsonLine(scan, "T"), line.dump() + "\n") << topology;
        EXPECT_EQ(usbscan::ScanJsonLine(both.line, "T"), line.dump() + "\n") << topology;
    }
    // Texts of every length around the buffer's, escapes included: what is
    // written goes out before a text that would not fit after it, and one
    // larger than the buffer grows it; both layouts stay whole.
    std::string texts, twin2;
    nlohmann::json expected = nlohmann::json::array();
    usbscan::JsonWriter pieces([&](const std::string& piece) { return texts += piece, true; }, 64);
    pieces.AlsoOnOneLine(&twin2).BeginArray();
    for (std::size_t size = 0; size < 400; size += 7) {
        std::string text(size, 'x');
        for (std::size_t at = 0; at < size; at += 5) text[at] = at % 10 ? '"' : '\n';
        expected.push_back(text);
        pieces.String(text);
    }
    pieces.EndArray();
    EXPECT_TRUE(pieces.Finish());
    EXPECT_EQ(texts, expected.dump(2) + "\n");
    EXPECT_EQ(twin2, expected.dump());
    std::string oneLine;
    usbscan::JsonWriter writer([&](const std::string& piece) { return oneLine += piece, true; }, 64,
                               usbscan::JsonLayout::Line);
    writer.BeginObject().Member("a", std::string("x: \n")).Key("b").BeginArray().Int(1).Bool(false).EndArray();
    writer.Key("c").Raw("{\"d\":[]}").EndObject();
    EXPECT_TRUE(writer.Finish());
    EXPECT_EQ(oneLine, "{\"a\":\"x: \\n\",\"b\":[1,false],\"c\":{\"d\":[]}}\n");
    // A raw value larger than the buffer goes out in its place, in both
    // layouts at once.
    const std::string large = "[\"" + std::string(100, 'x') + "\"]";
    std::string indented, twin;
    usbscan::JsonWriter both([&](const std::string& piece) { return indented += piece, true; }, 16);
    both.AlsoOnOneLine(&twin).BeginObject().Member("a", 1).Key("b").Raw(large).Member("c", 2).EndObject();
    EXPECT_TRUE(both.Finish());
    EXPECT_EQ(indented, "{\n  \"a\": 1,\n  \"b\": " + large + ",\n  \"c\": 2\n}\n");
    EXPECT_EQ(twin, "{\"a\":1,\"b\":" + large + ",\"c\":2}");
}

// Each character that needs an escape, and some that need none, at every
// place of a text longer than two words: the same escapes as nlohmann's
// dump, whether the character falls in a word read whole or in the rest.
TEST(UsbscanJson, EveryEscapeAtEveryPlace) {
    const std::string kinds[] = {"\x01", "\x1f", "\"", "\\", "\x7f", " ", "\xc3\xa9", std::string(1, '\0')};
    for (const std::string& kind : kinds) {
        for (std::size_t at = 0; at < 20; ++at) {
            std::string text(20, 'a');
            text.replace(at, 1, kind);
            EXPECT_EQ(usbscan::JsonString(text), nlohmann::json(text).dump())
                << "byte " << static_cast<int>(static_cast<unsigned char>(kind[0])) << " at " << at;
        }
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
    std::sort(files.begin(), files.end());
    for (const char* extra : {"every-outcome", "no-controllers", "every-outcome", "hostile-names", "no-controllers"})
        files.push_back(std::string(USBSCAN_TOPOLOGIES_DIR "/") + extra + ".json");
    usbscan::StationScan last = ScanTopology(files.front());
    Json first = Json::parse(usbscan::RenderScanJsonLine(last, usbscan::NowText()));
    EXPECT_EQ(Joined(lineSchema.Check(first)), "");
    EXPECT_EQ(Joined(scanSchema.Check(first["scan"])), "");
    int lines = 0;
    for (std::size_t i = 1; i < files.size(); ++i) {
        usbscan::StationScan next = ScanTopology(files[i]);
        for (const usbscan::PortChange& change : usbscan::DiffScans(last, next)) {
            const std::string text = usbscan::RenderChangeJson(change, usbscan::NowText());
            ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line per change: " << text;
            EXPECT_EQ(Joined(lineSchema.Check(Json::parse(text))), "") << files[i] << ": " << text;
            EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump() + "\n") << "laid out as dump() lays it out";
            ++lines;
        }
        last = std::move(next);
    }
    EXPECT_GE(lines, 30);
}

}  // namespace
