// --mqtt's command line and the line view's board of stations, which takes
// whatever a broker hands it.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mqtt/mqtt_client.h"
#include "mqtt/mqtt_line.h"
#include "mqtt/mqtt_options.h"
#include "options.h"

namespace usbscan {
namespace {

TEST(MqttOptions, BrokerAddresses) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        int port;
    };
    for (const Case& c : std::vector<Case>{{"mqtt://broker", false, "broker", 1883},
                                           {"mqtts://broker.line.example:8884", true, "broker.line.example", 8884},
                                           {"mqtts://10.0.0.5", true, "10.0.0.5", 8883},
                                           {"mqtt://[::1]:1884", false, "::1", 1884},
                                           {"mqtt://broker/", false, "broker", 1883}}) {
        BrokerAddress a;
        EXPECT_EQ(ParseBrokerAddress(c.url, &a), "") << c.url;
        EXPECT_EQ(a.tls, c.tls) << c.url;
        EXPECT_EQ(a.host, c.host) << c.url;
        EXPECT_EQ(a.port, c.port) << c.url;
    }
    for (const char* bad : {"broker", "http://broker", "mqtt://", "mqtt://:1883", "mqtt://broker:", "mqtt://broker:0",
                            "mqtt://broker:65536", "mqtt://broker:18x3", "mqtt://broker/topic", "mqtt://[::1",
                            "mqtt://[::1]x", "mqtt://bro ker", "mqtt://u:secret@broker"}) {
        BrokerAddress a;
        EXPECT_NE(ParseBrokerAddress(bad, &a), "") << bad;
    }
    BrokerAddress a;
    // A password in the address is refused with where it belongs instead,
    // and not repeated where the message goes.
    const std::string refusal = ParseBrokerAddress("mqtt://u:secret@broker", &a);
    EXPECT_NE(refusal.find(kMqttPasswordVariable), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find("secret"), std::string::npos) << refusal;
}

TEST(MqttOptions, StationNames) {
    for (const std::string& good : std::vector<std::string>{"line-1", "Station 3 \xC3\xBC", "a",
                                                             std::string(kMaxStationName, 'x')})
        EXPECT_EQ(CheckStationName(good), "") << good;
    for (const std::string& bad : std::vector<std::string>
         {std::string(), std::string(kMaxStationName + 1, 'x'), std::string("a/b"), std::string("a+b"),
          std::string("#"), std::string("a\tb"), std::string("a\x7f"), std::string("a\xC2\x85"),
          std::string("\xFF"), std::string("a\0b", 3),
          // Look-alikes: text turned around, line breaks, nothing at all.
          std::string("\xE2\x80\xAE" "1-enil"), std::string("line\xE2\x80\xA8" "1"), std::string("line\xE2\x80\x8B" "1"),
          std::string("\xEF\xBB\xBF" "line-1"), std::string(" "), std::string("line-1 "), std::string(" line-1"),
          std::string("\xC2\xA0"), std::string("a\xE2\x81\xA6" "b"), std::string("\xE3\x85\xA4"),
          std::string("a\xF3\xA0\x80\x81")})
        EXPECT_NE(CheckStationName(bad), "") << bad;
}

TEST(MqttOptions, CommandLines) {
    if (!MqttBuiltIn()) GTEST_SKIP() << "built without MQTT";
    struct Case {
        std::vector<std::string> args;
        const char* error;  // a part of the message; empty: accepted
    };
    // Where there is no TLS (Windows) mqtts:// and the certificates are
    // refused, whatever else the line holds.
    const bool tls = MqttTlsBuiltIn();
    const char* noTls = "speaks no TLS";
    const std::vector<Case> cases = {
        {{"--watch", "--mqtt", "mqtt://b", "--station", "s1", "--mqtt-user", "u"}, ""},
        {{"--watch", "--mqtt", "mqtts://b", "--mqtt-cafile", "ca", "--mqtt-cert", "c", "--mqtt-key", "k"},
         tls ? "" : noTls},
        {{"--watch", "--mqtt", "mqtts://b"}, tls ? "" : noTls},
        {{"--mqtt", "mqtt://b"}, "--mqtt needs --watch"},
        {{"--watch", "--station", "s1"}, "--station needs --mqtt"},
        {{"--watch", "--mqtt", "mqtt://b", "--station", "a/b"}, "'/'"},
        {{"--watch", "--mqtt", "mqtt://b", "--mqtt-password", "x"}, "unknown option '--mqtt-password'"},
        {{"--watch", "--mqtt", "mqtt://b", "--mqtt-password-file", "f"}, "needs --mqtt-user"},
        {{"--watch", "--mqtt", "mqtt://b", "--mqtt-cafile", "ca"}, tls ? "needs an mqtts:// address" : noTls},
        {{"--watch", "--mqtt", "mqtts://b", "--mqtt-cafile", "ca", "--mqtt-cert", "c"}, tls ? "go together" : noTls},
        {{"--watch", "--mqtt", "mqtts://b", "--mqtt-cert", "c", "--mqtt-key", "k"}, tls ? "needs --mqtt-cafile" : noTls},
    };
    for (const Case& c : cases) {
        Options o;
        const std::string error = ParseArguments(c.args, &o);
        if (*c.error == '\0') {
            EXPECT_EQ(error, "") << c.args[2];
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

// The pauses between tries: doubling to 10 s, never more; back to the
// first only after a session that lasted, so a broker that drops the
// station as soon as it takes it is not tried twice a second.
TEST(MqttRetry, PausesDoubleToTheCap) {
    struct Try {
        bool accepted;
        long sessionMs;
        long pauseMs;  // the pause after it
    };
    long pause = kFirstRetryMs / 2;
    int n = 0;
    for (const Try& t : std::vector<Try>{{false, 5, 500},      {false, 5, 1000},    {false, 10000, 2000},
                                         {false, 5, 4000},     {false, 5, 8000},    {false, 5, 10000},
                                         {false, 5, 10000},    {true, 60000, 500},  {true, 200, 1000},
                                         {true, 200, 2000},    {true, 9999, 4000},  {true, 200, 8000},
                                         {true, 200, 10000},   {true, 200, 10000},  {true, 10000, 500}}) {
        pause = NextRetryMs(pause, t.accepted, t.sessionMs);
        EXPECT_EQ(pause, t.pauseMs) << "try " << n++;
    }
}

TEST(MqttOptions, PasswordFileFirstLine) {
    const std::string file = ::testing::TempDir() + "mqtt-password";
    std::ofstream(file, std::ios::binary) << "pass word\r\nsecond line\n";
    MqttOptions o;
    o.passwordFile = file;
    std::string password, error;
    bool has = false;
    ASSERT_TRUE(ReadMqttPassword(o, &password, &has, &error)) << error;
    EXPECT_TRUE(has);
    EXPECT_EQ(password, "pass word");
    std::remove(file.c_str());
    EXPECT_FALSE(ReadMqttPassword(o, &password, &has, &error));
    EXPECT_NE(error.find("cannot be read"), std::string::npos);
}

nlohmann::json Stations(StationBoard& board) {
    return nlohmann::json::parse(*board.Document())["stations"];
}

TEST(StationBoard, TakesOnlyStationsAsPublished) {
    StationBoard board("mqtt://b:1883");
    const std::string tree = R"({"version":1,"tree":[]})";
    // Nothing here is a station's status or tree.
    struct Ignored {
        const char* topic;
        std::string payload;
    };
    for (const Ignored& m : std::vector<Ignored>{{"other/v1/s/status", R"({"state":"online"})"},
                                                {"vornusb/v2/s/status", R"({"state":"online"})"},
                                                {"vornusb/v1/s/events", R"({"change":"burn-arrived"})"},
                                                {"vornusb/v1/s/status/x", R"({"state":"online"})"},
                                                {"vornusb/v1/\x01/status", R"({"state":"online"})"},
                                                {"vornusb/v1//status", R"({"state":"online"})"},
                                                {"vornusb/v1/s/status", "online"},
                                                {"vornusb/v1/s/status", R"(["online"])"},
                                                {"vornusb/v1/s/status", R"({"state":"burning"})"},
                                                {"vornusb/v1/s/status", R"({"state":"online",)"},
                                                {"vornusb/v1/s/status", std::string(5000, ' ') + "{}"},
                                                {"vornusb/v1/s/tree", "[1,2]"},
                                                {"vornusb/v1/s/tree", "{\"a\":\"\xFF\"}"},
                                                {"vornusb/v1/s/tree", "{\"a\":\"" + std::string(LineLimits().treeBytes, 'x') + "\"}"},
                                                {"vornusb/v1/s/tree", ""}}) {
        EXPECT_EQ(board.Take(m.topic, m.payload, false, "T0"), "") << m.topic << " " << m.payload.substr(0, 40);
    }
    EXPECT_TRUE(Stations(board).empty());

    EXPECT_EQ(board.Take("vornusb/v1/b/tree", tree, true, "T1"), "b");
    EXPECT_EQ(board.Take("vornusb/v1/a/status", R"({"state":"online","since":"S","version":"1.0.0","x":1})", false,
                         "T1"),
              "a");
    // A last will has no time: the time it came; from the store, unknown.
    EXPECT_EQ(board.Take("vornusb/v1/c/status", R"({"state":"offline"})", false, "T2"), "c");
    EXPECT_EQ(board.Take("vornusb/v1/d/status", R"({"state":"offline","reason":"connection lost"})", true, "T2"), "d");
    nlohmann::json s = Stations(board);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0]["name"], "a");
    EXPECT_EQ(s[0]["state"], "online");
    EXPECT_EQ(s[0]["since"], "S");
    EXPECT_EQ(s[0]["version"], "1.0.0");
    EXPECT_FALSE(s[0].contains("x"));
    EXPECT_TRUE(s[0]["tree"].is_null());
    EXPECT_EQ(s[1]["state"], "unknown");
    EXPECT_EQ(s[1]["tree"], nlohmann::json::parse(tree));
    EXPECT_EQ(s[2]["since"], "T2");
    EXPECT_TRUE(s[3]["since"].is_null());
    EXPECT_EQ(s[3]["reason"], "connection lost");

    // A cleared retained message: the station forgets it; with nothing
    // left, the station is gone.
    EXPECT_EQ(board.Take("vornusb/v1/b/tree", "", false, "T3"), "b");
    EXPECT_EQ(Stations(board).size(), 3u);
    EXPECT_EQ(board.Take("vornusb/v1/a/status", "", false, "T3"), "a");
    EXPECT_EQ(Stations(board).size(), 2u);
}

TEST(StationBoard, HoldsAtMostSoManyStations) {
    StationBoard board("mqtt://b:1883", LineLimits{50});
    for (std::size_t i = 0; i < 50; ++i)
        ASSERT_NE(board.Take("vornusb/v1/s" + std::to_string(i) + "/status", R"({"state":"online"})", false, "T"), "");
    EXPECT_EQ(board.Take("vornusb/v1/one-more/status", R"({"state":"online"})", false, "T"), "");
    // One that is there already still changes.
    EXPECT_EQ(board.Take("vornusb/v1/s7/status", R"({"state":"offline"})", false, "T"), "s7");
    EXPECT_EQ(Stations(board).size(), 50u);
    board.BrokerConnected(true);
    EXPECT_EQ(nlohmann::json::parse(*board.Document())["broker"]["connected"], true);
}

// A broker that restarted empty hands over nothing of a station that went
// while it was away: what the board knew of its state is not shown as
// still true.
TEST(StationBoard, StatesUnknownAgainAfterTheBrokerCameBack) {
    StationBoard board("mqtt://b:1883");
    board.BrokerConnected(true);
    ASSERT_NE(board.Take("vornusb/v1/gone/status", R"({"state":"online","since":"S"})", false, "T1"), "");
    ASSERT_NE(board.Take("vornusb/v1/gone/tree", R"({"t":1})", false, "T1"), "");
    ASSERT_NE(board.Take("vornusb/v1/back/status", R"({"state":"online","since":"S"})", false, "T1"), "");
    board.BrokerConnected(false);
    EXPECT_EQ(Stations(board)[1]["state"], "online");  // the last known, while the page says it is not live
    board.BrokerConnected(true);
    ASSERT_NE(board.Take("vornusb/v1/back/status", R"({"state":"online","since":"S2"})", true, "T2"), "");
    nlohmann::json s = Stations(board);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0]["name"], "back");
    EXPECT_EQ(s[0]["state"], "online");
    EXPECT_EQ(s[0]["since"], "S2");
    EXPECT_EQ(s[1]["state"], "unknown");
    EXPECT_TRUE(s[1]["since"].is_null());
    EXPECT_EQ(s[1]["tree"], nlohmann::json::parse(R"({"t":1})"));
}

// What a station sends is read through before anything is built of it: a
// message nested past the bound is refused, and says so in the panel of a
// station on the board; a tree at the bound is taken as it came.
TEST(StationBoard, RefusesMessagesNestedTooDeep) {
    StationBoard board("mqtt://b:1883");
    const std::size_t depth = LineLimits().depth;
    const auto nested = [](std::size_t levels) {
        return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    ASSERT_EQ(board.Take("vornusb/v1/s/status", R"({"state":"online"})", false, "T"), "s");
    ASSERT_EQ(board.Take("vornusb/v1/s/tree", nested(depth), false, "T"), "s");
    EXPECT_EQ(Stations(board)[0]["tree"], nlohmann::json::parse(nested(depth)));
    EXPECT_FALSE(Stations(board)[0].contains("note"));
    struct Refused {
        std::string payload;
        const char* why;
    };
    for (const Refused& r : std::vector<Refused>{{nested(depth + 1), "nested deeper than"},
                                                 {"{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
                                                  "nested deeper than"},
                                                 {"{\"a\":" + std::string(100000, '['), "nested deeper than"},
                                                 {"{\"a\":[}", "not well-formed"},
                                                 {"[{}]", "not a JSON object"},
                                                 {"{} {}", "not well-formed"},
                                                 {std::string(LineLimits().treeBytes + 1, ' '), "larger than"}}) {
        ASSERT_EQ(board.Take("vornusb/v1/s/tree", r.payload, true, "T"), "s") << r.payload.substr(0, 20);
        const nlohmann::json s = Stations(board)[0];
        EXPECT_TRUE(s["tree"].is_null());
        EXPECT_NE(s["note"].get<std::string>().find(r.why), std::string::npos) << s["note"];
        // One that is not on the board gets no panel from it.
        EXPECT_EQ(board.Take("vornusb/v1/other/tree", r.payload, true, "T"), "");
    }
    EXPECT_EQ(board.Take("vornusb/v1/s/status", "{\"state\":" + std::string(100000, '[') + "}", false, "T"), "s");
    EXPECT_EQ(Stations(board)[0]["state"], "online");
    // A good tree again clears the note; it goes into the document as sent.
    ASSERT_EQ(board.Take("vornusb/v1/s/tree", "{ \"t\" : [1, 2] }", false, "T"), "s");
    EXPECT_FALSE(Stations(board)[0].contains("note"));
    EXPECT_NE(board.Document()->find("\"tree\":{ \"t\" : [1, 2] }"), std::string::npos);
    EXPECT_EQ(Stations(board).size(), 1u);
}

// Past the number of stations the page says so, and how many messages it
// turned away.
TEST(StationBoard, SaysWhenTheLineIsFull) {
    StationBoard board("mqtt://b:1883", LineLimits{3});
    EXPECT_TRUE(nlohmann::json::parse(*board.Document())["full"].is_null());
    for (const char* name : {"a", "b", "c", "d", "e"})
        board.Take(std::string("vornusb/v1/") + name + "/status", R"({"state":"online"})", false, "T");
    const nlohmann::json doc = nlohmann::json::parse(*board.Document());
    EXPECT_EQ(doc["stations"].size(), 3u);
    EXPECT_EQ(doc["full"]["stations"], 3);
    EXPECT_EQ(doc["full"]["turnedAway"], 2);

    // A station the line expects keeps its room, however many others come
    // first.
    StationBoard expecting("mqtt://b:1883", LineLimits{3});
    expecting.Expect({"line-9"});
    for (int i = 0; i < 5; ++i)
        expecting.Take("vornusb/v1/junk-" + std::to_string(i) + "/status", R"({"state":"online"})", false, "T");
    EXPECT_EQ(expecting.Take("vornusb/v1/line-9/status", R"({"state":"online"})", false, "T"), "line-9");
    const nlohmann::json line = nlohmann::json::parse(*expecting.Document());
    EXPECT_EQ(line["full"]["turnedAway"], 3);
    EXPECT_EQ(line["stations"].back()["name"], "line-9");
    EXPECT_EQ(line["stations"].back()["state"], "online");
}

// One document for every request until a change; the documents that
// requests still hold are bounded together, past which a request gets the
// newest built.
TEST(StationBoard, BoundsTheDocumentsAlive) {
    LineLimits limits;
    limits.documentBytes = 2 * 100000;
    StationBoard board("mqtt://b:1883", limits);
    ASSERT_EQ(board.Take("vornusb/v1/s/tree", "{\"a\":\"" + std::string(90000, 'x') + "\"}", false, "T"), "s");
    const auto first = board.Document();
    EXPECT_EQ(board.Document(), first);
    std::vector<std::shared_ptr<const std::string>> held{first};
    for (int i = 0; i < 10; ++i) {
        board.Take("vornusb/v1/s/status", i % 2 ? R"({"state":"online"})" : R"({"state":"offline"})", false, "T");
        held.push_back(board.Document());
    }
    std::vector<const std::string*> distinct;
    for (const auto& d : held) {
        if (std::find(distinct.begin(), distinct.end(), d.get()) == distinct.end()) distinct.push_back(d.get());
    }
    EXPECT_EQ(distinct.size(), 2u);  // two of 90 KB fit beside each other, a third does not
    held.clear();
    // Once sent, a change is built again.
    board.Take("vornusb/v1/s/status", R"({"state":"online","since":"later"})", false, "T");
    EXPECT_NE(board.Document()->find("later"), std::string::npos);
}

TEST(StationBoard, HoldsAtMostSoManyTreeBytes) {
    LineLimits limits;
    limits.treeBytes = 1000;
    limits.totalTreeBytes = 5010;
    StationBoard board("mqtt://b:1883", limits);
    const std::string big = "{\"a\":\"" + std::string(limits.treeBytes - 8, 'x') + "\"}";
    const std::size_t fit = limits.totalTreeBytes / big.size();
    for (std::size_t i = 0; i < fit; ++i)
        ASSERT_NE(board.Take("vornusb/v1/s" + std::to_string(i) + "/tree", big, false, "T"), "") << i;
    EXPECT_EQ(board.Take("vornusb/v1/one-more/tree", big, false, "T"), "");
    // A tree replaced, or cleared, makes room again.
    EXPECT_NE(board.Take("vornusb/v1/s0/tree", "{}", false, "T"), "");
    EXPECT_NE(board.Take("vornusb/v1/one-more/tree", big, false, "T"), "");
    EXPECT_EQ(board.Take("vornusb/v1/two-more/tree", big, false, "T"), "");
    EXPECT_NE(board.Take("vornusb/v1/s1/tree", "", false, "T"), "");
    EXPECT_NE(board.Take("vornusb/v1/two-more/tree", big, false, "T"), "");
}

}  // namespace
}  // namespace usbscan
