// The station's tables (station/station.h) are where a node's field, a
// state or a cause is added; these hold everything that lists them beside
// it to them: the C interface's header and its Python and C# bindings, the
// document's schema, and the C interface's documentation; and the check that
// holds the C, Python and C# hosts' trees against usbscan's (a field it does
// not compare could differ unseen). A field, state or cause added to a table
// and not to one of those fails here, by name.
#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "station/station.h"
#include "usbscan_support.h"

namespace {

using vorn::station::kCauseCount;
using vorn::station::kCauses;
using vorn::station::kNodeFieldCount;
using vorn::station::kNodeFields;
using vorn::station::kStateCount;
using vorn::station::kStates;

std::string Read(const std::string& path) {
    const std::string text = usbscan_test::ReadFile(usbscan_test::kSourceDir + "/" + path);
    EXPECT_FALSE(text.empty()) << path;
    return text;
}

// "hubOpenFailed" as C# names it: "HubOpenFailed".
std::string Pascal(const std::string& name) {
    std::string out = name;
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

struct Sources {
    std::string header = Read("include/vornusbscan.h");
    std::string python = Read("bindings/python/vornusbscan/__init__.py");
    std::string csharp = Read("bindings/dotnet/VornUsbScan.cs");
    std::string cDocs = Read("docs/c-interface.md");
    std::string trees = Read("tests/capi/trees.py");
    nlohmann::json schema = nlohmann::json::parse(Read("docs/usbscan.schema.json"));
};

TEST(StationTables, EveryNodeFieldIsInTheSchemaAndTheCInterface) {
    const Sources s;
    std::set<std::string> accessors;
    // The C functions whose field the hosts' trees are compared in
    // (tests/capi/trees.py reads it from usbscan's node, and every host's
    // tree must then have it).
    std::set<std::string> compared;
    for (std::size_t i = 0; i < kNodeFieldCount; ++i) {
        const auto& field = kNodeFields[i];
        for (const char* shape : {"node", "rootHub", "hubNode"}) {
            EXPECT_TRUE(s.schema["$defs"][shape]["properties"].contains(field.key))
                << field.key << " is not in the schema's " << shape;
        }
        // Only the facts a host adds from the system have no C twin.
        if (!field.accessor) {
            EXPECT_TRUE(field.coding == vorn::station::FieldCoding::Text && field.text &&
                        (field.text == &vorn::station::NodeFacts::vendorName ||
                         field.text == &vorn::station::NodeFacts::modelName))
                << field.key << " has no C accessor";
            continue;
        }
        const std::string c = std::string("vornusb_node_") + field.accessor;
        accessors.insert(field.accessor);
        if (Has(s.trees, "node[\"" + std::string(field.key) + "\"]")) compared.insert(field.accessor);
        EXPECT_TRUE(Has(s.header, c + "(")) << c << " is not in vornusbscan.h";
        EXPECT_TRUE(Has(s.python, "\"" + std::string(field.accessor) + "\"")) << c << " is not in the Python package";
        EXPECT_TRUE(Has(s.csharp, c + "(")) << c << " is not in the C# binding";
        EXPECT_TRUE(Has(s.cDocs, "`" + c + "`")) << c << " is not in docs/c-interface.md";
        EXPECT_TRUE(Has(s.cDocs, "`" + std::string(field.key) + "`"))
            << field.key << ", " << c << "'s twin, is not in docs/c-interface.md";
    }
    for (const std::string& accessor : accessors) {
        EXPECT_TRUE(compared.count(accessor)) << "vornusb_node_" << accessor
                                              << "'s field is not compared with usbscan's in tests/capi/trees.py";
    }
    // And the other way: every fact the header gives of a node is a row
    // (the links, and the cause's own detail and text, aside).
    std::set<std::string> aside = {"child_count", "child", "parent", "cause_detail", "cause_text"};
    std::size_t at = 0;
    const std::string head = "VORNUSB_CALL vornusb_node_";
    while ((at = s.header.find(head, at)) != std::string::npos) {
        at += head.size();
        const std::string name = s.header.substr(at, s.header.find('(', at) - at);
        EXPECT_TRUE(accessors.count(name) || aside.count(name)) << "vornusb_node_" << name << " is no field's";
    }
}

TEST(StationTables, EveryCauseIsNamedAlikeEverywhere) {
    const Sources s;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kCauseCount; ++i) {
        const auto& row = kCauses[i];
        const std::string value = " = " + std::to_string(row.cause);
        EXPECT_TRUE(Has(s.header, std::string("VORNUSB_CAUSE_") + row.constant + value)) << row.name;
        EXPECT_TRUE(Has(s.python, std::string("    ") + row.constant + value + "\n")) << row.name;
        EXPECT_TRUE(Has(s.csharp, Pascal(row.name) + value + ",")) << row.name;
        if (row.cause != USB_CAUSE_NONE) names.push_back(row.name);  // null in the document
        EXPECT_EQ(std::string(vorn::station::CauseName(row.cause)), row.name);
    }
    names.push_back("unknown");  // a value the table does not know
    EXPECT_EQ(s.schema["$defs"]["cause"]["oneOf"][1]["properties"]["code"]["enum"], nlohmann::json(names))
        << "the schema's cause codes, in the table's order";
    std::size_t constants = 0;
    for (std::size_t at = 0; (at = s.header.find("VORNUSB_CAUSE_", at)) != std::string::npos; ++at) {
        if (s.header.compare(at - 4, 4, "    ") == 0) ++constants;
    }
    EXPECT_EQ(constants, kCauseCount) << "VORNUSB_CAUSE_ constants in vornusbscan.h";
}

TEST(StationTables, EveryStateIsNamedAlikeEverywhere) {
    const Sources s;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kStateCount; ++i) {
        const auto& row = kStates[i];
        EXPECT_EQ(static_cast<std::size_t>(row.state), i) << "the C value of a state is its place in the table";
        const std::string value = " = " + std::to_string(i);
        EXPECT_TRUE(Has(s.header, std::string("VORNUSB_STATE_") + row.constant + value)) << row.name;
        EXPECT_TRUE(Has(s.python, std::string("    ") + row.constant + value + "\n")) << row.name;
        EXPECT_TRUE(Has(s.csharp, Pascal(row.name) + value + ",")) << row.name;
        EXPECT_TRUE(Has(s.cDocs, std::string("`VORNUSB_STATE_") + row.constant + "`")) << row.name;
        names.push_back(row.name);
    }
    EXPECT_EQ(s.schema["$defs"]["state"]["enum"], nlohmann::json(names)) << "the schema's states, in the table's order";
}

}  // namespace
