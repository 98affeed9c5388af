// Replies that a broken or hostile driver or device may send: texts at and
// past every buffer's edge, texts that are not UTF-16, counts and statuses at
// their extremes, sizes that lie, hubs nested far deeper than USB allows.
// Every scan must end sound, with nothing left open; each case pins what
// the reply makes of the port, hub or controller it came from.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "sim/sim_topology.h"
#include "sim_scan.h"
#include "text/text_convert.h"
#include "tree_check.h"

namespace {

using vorn::testing::SimScan;
using Lines = std::vector<std::string>;

std::string A(std::size_t n, char c = 'A') { return std::string(n, c); }

// {"units": [...]} for a text given as code units.
std::string Units(const std::vector<unsigned>& units) {
    std::string out = "{\"units\": [";
    for (std::size_t i = 0; i < units.size(); ++i) out += (i ? ", " : "") + std::to_string(units[i]);
    return out + "]}";
}

std::string Controller(const std::string& rootHub, const std::string& more = "") {
    return R"({"hostControllers": [{"description": "D", "interfacePath": "\\\\?\\pci#hc")" + more +
           ", \"rootHub\": " + rootHub + "}]}";
}
std::string RootHub(const std::string& ports) { return R"({"name": "RH", "ports": [)" + ports + "]}"; }
std::string OnePort(const std::string& port) { return Controller(RootHub(port)); }
std::string Burn(const std::string& more = "") {
    return R"({"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0100"], "interfacePath": "\\\\?\\usb#b")" +
           more + "}}";
}
std::string BurnWithIds(const std::string& ids) {
    return R"({"device": {"hardwareIds": )" + ids + R"(, "interfacePath": "\\\\?\\usb#b"}})";
}

bool Logged(SimScan& scan, const std::string& line) {
    for (const std::string& l : scan.Log()) {
        if (l == line) return true;
    }
    return false;
}

struct HostileCase {
    const char* label;
    std::string topology;
    std::function<void(SimScan&)> check;
};

void PrintTo(const HostileCase& c, std::ostream* out) { *out << c.label; }

// The first port of the root hub.
CUSBDevice* Port0(SimScan& s) { return s.Node({0, 0, 0}); }

const std::string kReplacement = "\xEF\xBF\xBD";

// A narrow text as the tree holds it: UTF-8 where node texts are UTF-8,
// else the bytes a host whose ANSI code page is the western one (1252, the
// only other code page the tests run under) gets.
std::string Narrow(const std::string& utf8, const std::string& cp1252) {
    return vorn::testing::NarrowIsUtf8() ? utf8 : cp1252;
}

// Node texts are UTF-8 outside Windows and on Windows only when the ANSI
// code page is; the cases that pin non-ASCII narrow texts need it.
const HostileCase kCases[] = {
    // Root hub names arrive at byte 4 of a 513-byte reply: 253 characters
    // and the terminator fit, 254 fill it with no terminator.
    {"root hub name of 251 characters opens", Controller(R"({"name": ")" + A(251) + R"(", "ports": [null]})"),
     [](SimScan& s) {
         EXPECT_EQ(s.Node({0, 0})->GetDevicePath(), "\\\\.\\" + A(251));
         EXPECT_EQ(s.Node({0, 0})->GetChildCount(), 1u);
     }},
    {"root hub name of 252 characters is too long to open",
     Controller(R"({"name": ")" + A(252) + R"(", "ports": [null]})"),
     [](SimScan& s) {
         EXPECT_TRUE(Logged(s, "E Open Roothub failed, 206\n"));
         EXPECT_EQ(s.Node({0, 0})->GetDevicePath(), "\\\\.\\" + A(252));
         EXPECT_EQ(s.Node({0, 0})->GetChildCount(), 0u);
         EXPECT_EQ(s.map.count("\\\\.\\" + A(252)), 1u);
     }},
    {"root hub name of 253 characters, the longest reply that is terminated",
     Controller(R"({"name": ")" + A(253) + R"(", "ports": [null]})"),
     [](SimScan& s) {
         EXPECT_EQ(s.Node({0, 0})->GetName(), A(253));
         EXPECT_TRUE(Logged(s, "E Open Roothub failed, 206\n"));
     }},
    {"root hub name that fills its reply unterminated",
     Controller(R"({"name": ")" + A(254) + R"(", "ports": [null]})"),
     [](SimScan& s) {
         EXPECT_TRUE(Logged(s, "E Get root hub name failed\n"));
         EXPECT_EQ(s.Node({0})->GetChildCount(), 0u);
     }},
    {"root hub name of 1000 characters", Controller(R"({"name": ")" + A(1000) + R"(", "ports": [null]})"),
     [](SimScan& s) {
         EXPECT_TRUE(Logged(s, "E Get root hub name failed\n"));
         EXPECT_EQ(s.result, 0);
     }},
    // Hub names arrive at byte 8 of the port's own 513-byte buffer: 251
    // characters and the terminator fit, and "\\.\" + 251 fills the path.
    {"hub name of 251 characters opens", OnePort(R"({"hub": {"name": ")" + A(251) + R"(", "ports": [null]}})"),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_HUB);
         EXPECT_EQ(Port0(s)->GetChildCount(), 1u);
     }},
    {"hub name that fills its reply unterminated", OnePort(R"({"hub": {"name": ")" + A(252) + R"(", "ports": [null]}})"),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_ERROR);
         EXPECT_TRUE(Logged(s, "E ------>[Port0]Unable to get hub symbolic link name\n"));
     }},
    {"hub name of 1000 characters", OnePort(R"({"hub": {"name": ")" + A(1000) + R"(", "ports": [null]}})"),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_ERROR);
         EXPECT_EQ(Port0(s)->GetName(), "");
     }},
    {"hub names with a path separator are not opened",
     OnePort(R"({"hub": {"name": "a\\..\\b", "ports": [null]}}, {"hub": {"name": "c/d", "ports": [null]}})"),
     [](SimScan& s) {
         int refused = 0;
         for (const std::string& l : s.Log()) refused += l == "E Open Roothub failed, 123\n";
         EXPECT_EQ(refused, 2);
         EXPECT_EQ(s.Node({0, 0, 1})->GetDevicePath(), "\\\\.\\c/d");
         EXPECT_EQ(s.result, 3);
     }},
    // The description fills 513 bytes at 255 characters and its terminator.
    {"description of 255 characters",
     R"({"hostControllers": [{"description": ")" + A(255) + R"(", "rootHub": {"name": "RH", "ports": [null]}}]})",
     [](SimScan& s) { EXPECT_EQ(s.Node({0, 0, 0})->GetLocation(), A(255) + "/P0/P0"); }},
    {"description of 256 characters is not read",
     R"({"hostControllers": [{"description": ")" + A(256) + R"(", "rootHub": {"name": "RH", "ports": [null]}}]})",
     [](SimScan& s) {
         EXPECT_EQ(s.Node({0})->GetName(), "");
         EXPECT_EQ(s.Log()[2], "I DevPath:\\\\?\\sim#hostcontroller#1#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}\n");
     }},
    {"host interface path that cannot fit the buffer",
     R"({"hostControllers": [{"description": "D", "interfacePath": ")" + A(254) + R"(", "rootHub": {"name": "RH"}}]})",
     [](SimScan& s) {
         EXPECT_TRUE(Logged(s, "E Get host interface detail failed, 122\n"));
         EXPECT_EQ(s.Root()->GetChildCount(), 0u);
     }},
    {"host interface path of 253 characters, the longest that fits",
     R"({"hostControllers": [{"description": "D", "interfacePath": ")" + A(253) + R"(", "rootHub": {"name": "RH"}}]})",
     [](SimScan& s) { EXPECT_EQ(s.Node({0})->GetDevicePath(), A(253)); }},
    // Driver keys arrive at byte 8 of a 513-byte reply: 251 characters and
    // the terminator fit. A longer key is cut with no terminator, and the
    // cut text is the key of no device or of another one: the request
    // counts as failed, however long the key and whoever else is listed.
    {"driver key of 251 characters, the longest that fits",
     OnePort(Burn(R"(, "driverKey": ")" + A(251) + "\"")),
     [](SimScan& s) { EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_BURN_DEVICE); }},
    {"driver key cut by the hub is not matched against an impostor holding the cut text",
     [] {
         // A mouse on the port; further down the device list a burning
         // device whose key is the mouse's key as the hub cuts it.
         std::string t = OnePort(R"({"device": {"hardwareIds": ["USB\\VID_046D&PID_C077"], "driverKey": ")" +
                                 A(252) + R"(B"}})");
         t.pop_back();
         return t + R"(, "devices": [{"hardwareIds": ["USB\\VID_5A17&PID_C003"], "driverKey": ")" + A(252) +
                R"(", "interfacePath": "\\\\?\\usb#impostor"}]})";
     }(),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_ERROR);
         EXPECT_EQ(Port0(s)->GetDevicePath(), "");
         EXPECT_EQ(Port0(s)->GetName(), "");
         EXPECT_EQ(s.Node({0, 0})->TestFlags(USB_FLAG_BURN_DEVICE_ATTACHED), 0);
         EXPECT_TRUE(Logged(s, "E ------>[Port0]Unable to get driver key, 122\n"));
     }},
    {"driver key of 252 characters, filling the reply without a terminator",
     OnePort(Burn(R"(, "driverKey": ")" + A(252) + "\"")),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_ERROR);
         EXPECT_TRUE(Logged(s, "E ------>[Port0]Unable to get driver key, 122\n"));
     }},
    // The port of a device with a 256-character key fails its driver-key
    // request; that device's property does not fit the lookup's buffer
    // either, so the lookup of the next port skips it quietly and finds its
    // own device after it.
    {"driver key of 256 characters: the device's property cannot be read",
     Controller(RootHub(R"({"device": {"driverKey": ")" + A(256) + R"("}}, )" + Burn())),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_ERROR);
         EXPECT_EQ(s.Node({0, 0, 1})->GetType(), USB_TYPE_BURN_DEVICE);
         // No line for the skipped property.
         EXPECT_EQ(s.Log(), (Lines{"I Scan usb device\n", "I Vorn scan Halvoren Device\n", "I Host: D\n",
                                   "I DevPath:\\\\?\\pci#hc\n", "I -->Roothub:RH\n",
                                   "E ------>[Port0]Unable to get driver key, 122\n",
                                   "I ------>[Port1]\\\\?\\usb#b\n", "I Scan USB host controller complete\n"}));
     }},
    {"driver key of 1000 characters", OnePort(Burn(R"(, "driverKey": ")" + A(1000) + "\"")),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_ERROR);
         EXPECT_TRUE(Logged(s, "E ------>[Port0]Unable to get driver key, 122\n"));
     }},
    {"hub whose driver key is cut is not descended",
     OnePort(R"({"hub": {"name": "H", "driverKey": ")" + A(252) + R"(", "ports": [null]}})"),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_ERROR);
         EXPECT_EQ(Port0(s)->GetChildCount(), 0u);
         EXPECT_TRUE(Logged(s, "E ------>[Port0]Unable to get driver key, 122\n"));
     }},
    {"hardware ID of 254 characters, the longest property that fits",
     OnePort(BurnWithIds(R"([")" + std::string("USB\\\\VID_5A17&PID_C003") + A(233) + "\"]")),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_BURN_DEVICE);
         EXPECT_EQ(Port0(s)->GetName().size(), 254u);
     }},
    {"hardware ID of 255 characters: the property cannot be read",
     OnePort(BurnWithIds(R"([")" + std::string("USB\\\\VID_5A17&PID_C003") + A(234) + "\"]")),
     [](SimScan& s) {
         EXPECT_TRUE(Logged(s, "E SetupDiGetDeviceRegistryProperty, can not device describe\n"));
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_OTHER_DEVICE);
     }},
    {"hardware ID that fills the whole buffer unterminated", [] {
         std::vector<unsigned> units;
         for (char c : std::string("USB\\VID_5A17&PID_C003")) units.push_back(static_cast<unsigned char>(c));
         units.resize(256, 'Z');
         return OnePort(BurnWithIds(Units(units)));
     }(),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_BURN_DEVICE);
         EXPECT_EQ(Port0(s)->GetName().size(), 256u);
     }},
    {"device interface path of 1000 characters is kept whole, logged cut",
     OnePort(R"({"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003"], "interfacePath": ")" + A(1000) + "\"}}"),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetDevicePath(), A(1000));
         EXPECT_TRUE(Logged(s, "I ------>[Port0]" + A(255) + "\n"));
     }},
    // "\\?\" and 250 letters are 254 units: the emoji's high half is the
    // 255th, the last the line takes, and goes with its low half.
    {"device interface path cut at a surrogate pair is logged without its half",
     OnePort(R"({"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003"], "interfacePath": "\\\\?\\)" + A(250, 'a') +
             "\U0001F600\"}}"),
     [](SimScan& s) {
         EXPECT_TRUE(Logged(s, "I ------>[Port0]\\\\?\\" + A(250, 'a') + "\n")) << ::testing::PrintToString(s.Log());
     }},
    // Texts that are not well-formed UTF-16, and texts beyond ASCII.
    {"unpaired surrogates in every text", [] {
         const std::string lone = Units({'X', 0xD800, 'Y'});
         const std::string low = Units({0xDC00, 'K'});
         return R"({"hostControllers": [{"description": )" + lone + R"(, "interfacePath": )" + Units({'P', 0xDBFF}) +
                R"(, "rootHub": {"name": "RH", "ports": [{"device": {"hardwareIds": )" +
                Units({'U', 'S', 'B', '\\', 'V', 'I', 'D', '_', '5', 'A', '1', '7', '&', 'P', 'I', 'D', '_', 'C', '0',
                       '0', '3', 0xD800, 0, 0}) +
                R"(, "driverKey": )" + low + R"(, "interfacePath": )" + Units({'I', 0xDFFF}) +
                R"(}}, {"hub": {"name": )" + Units({'H', 0xD800}) + R"(, "ports": [null]}}]}}]})";
     }(),
     [](SimScan& s) {
         // UTF-8 gives a lone surrogate as U+FFFD, the western code page as
         // its default character.
         const std::string lone = Narrow(kReplacement, "?");
         EXPECT_EQ(s.Node({0})->GetName(), "X" + lone + "Y");
         EXPECT_EQ(s.Node({0})->GetDevicePath(), "P" + lone);
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_BURN_DEVICE);
         EXPECT_EQ(Port0(s)->GetName(), "USB\\VID_5A17&PID_C003" + lone);
         EXPECT_EQ(Port0(s)->GetDevicePath(), "I" + lone);
         // The narrow form of a lone surrogate names another device: the
         // host reads it, the hub is opened by the name it gave.
         CUSBDevice* hub = s.Node({0, 0, 1});
         EXPECT_EQ(hub->GetDevicePath(), "\\\\.\\H" + lone);
         EXPECT_EQ(hub->GetChildCount(), 1u);
         EXPECT_FALSE(Logged(s, "E Open Roothub failed, 2\n"));
     }},
    {"non-ASCII in every text",
     R"({"hostControllers": [{"description": "Contrôleur hôte USB 3.0 – 主机", "interfacePath": "\\\\?\\pci#ü",
        "rootHub": {"name": "Wurzel-Hub-ß", "ports": [
          {"device": {"hardwareIds": ["USB\\VID_5A17&PID_C003&REV_Ä1"], "driverKey": "Schlüssel-𝄞",
                      "interfacePath": "\\\\?\\usb#gerät#𝄞"}},
          {"hub": {"name": "Concentrateur-日本", "ports": [null]}}]}}]})",
     [](SimScan& s) {
         // The western code page keeps what it has (ô, the dash, ä, ß) and
         // gives its default character for each unit of the rest.
         EXPECT_EQ(s.Node({0, 0, 0})->GetLocation(),
                   Narrow("Contrôleur hôte USB 3.0 – 主机/P0/P0", "Contr\xF4leur h\xF4te USB 3.0 \x96 ?\?/P0/P0"));
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_BURN_DEVICE);
         EXPECT_EQ(Port0(s)->GetDevicePath(), Narrow("\\\\?\\usb#gerät#𝄞", "\\\\?\\usb#ger\xE4t#??"));
         EXPECT_EQ(s.Node({0, 0, 1})->GetChildCount(), 1u);
         EXPECT_EQ(s.map.count(Narrow("\\\\.\\Wurzel-Hub-ß", "\\\\.\\Wurzel-Hub-\xDF")), 1u);
     }},
    {"a dotless i is no I of the target prefix", OnePort(BurnWithIds(R"(["USB\\VıD_5A17&PID_C003"])")),
     [](SimScan& s) {
         // The prefix is compared in the narrow form, and the western code
         // page, which has no dotless i, holds its best fit there: the plain
         // i of the prefix, so a host of that code page takes the device for
         // a burning-mode one. UTF-8 (and the C interface, whose narrow form
         // it always is) keeps the two apart.
         if (vorn::testing::NarrowIsUtf8()) {
             EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_OTHER_DEVICE);
         } else {
             EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_BURN_DEVICE);
             EXPECT_EQ(Port0(s)->GetName(), "USB\\ViD_5A17&PID_C003");
         }
     }},
    {"hardware ID of 22 characters", OnePort(BurnWithIds(R"(["USB\\VID_5A17&PID_C0030"])")),
     [](SimScan& s) { EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_BURN_DEVICE); }},
    {"hardware ID of 20 characters in lower case", OnePort(BurnWithIds(R"(["usb\\vid_5a17&pid_c00"])")),
     [](SimScan& s) { EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_OTHER_DEVICE); }},
    // Multi-strings.
    {"a hardware-ID property of no bytes at all", OnePort(BurnWithIds(Units({}))),
     [](SimScan& s) { EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_OTHER_DEVICE); }},
    {"a hardware-ID list whose first text is empty",
     OnePort(BurnWithIds(Units({0, 'U', 'S', 'B', '\\', 'V', 'I', 'D', '_', '5', 'A', '1', '7', '&', 'P', 'I', 'D', '_',
                                'C', '0', '0', '3', 0, 0}))),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_OTHER_DEVICE);
         EXPECT_EQ(Port0(s)->GetName(), "");
     }},
    // Sizes the interface-detail query reports.
    {"detail sizes 0 to 4 leave no room for the record", [] {
         std::string ports;
         for (int size = 0; size <= 4; ++size) {
             ports += (size ? ", " : "") + Burn(", \"reportedDetailSize\": " + std::to_string(size));
         }
         return OnePort(ports);
     }(),
     [](SimScan& s) {
         for (uint32_t i = 0; i < 5; ++i) {
             EXPECT_EQ(s.Node({0, 0, i})->GetType(), USB_TYPE_BURN_DEVICE);
             EXPECT_EQ(s.Node({0, 0, i})->GetDevicePath(), "");
         }
     }},
    {"a detail size larger than the record needs", OnePort(Burn(", \"reportedDetailSize\": 4096")),
     [](SimScan& s) { EXPECT_EQ(Port0(s)->GetDevicePath(), "\\\\?\\usb#b"); }},
    {"detail sizes no process could be given",
     OnePort(Burn(", \"reportedDetailSize\": 4294967295") + ", " + Burn(", \"reportedDetailSize\": 268435457")),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetDevicePath(), "");
#if defined(_WIN32)
         // GlobalAlloc itself may well give a 32-bit process 256 MB.
         const std::string& large = s.Node({0, 0, 1})->GetDevicePath();
         EXPECT_TRUE(large.empty() || large == "\\\\?\\usb#b") << large;
#else
         EXPECT_EQ(s.Node({0, 0, 1})->GetDevicePath(), "");
#endif
         EXPECT_EQ(Port0(s)->GetName(), "USB\\VID_5A17&PID_C003&REV_0100");
     }},
    // Counts and statuses.
    {"a root hub with no ports", Controller(R"({"name": "RH", "portCount": 0})"),
     [](SimScan& s) {
         EXPECT_EQ(s.result, 1);
         EXPECT_EQ(s.Node({0, 0})->GetChildCount(), 0u);
     }},
    {"an external hub of 255 ports, every one a device",
     [] {
         std::string ports;
         for (int i = 0; i < 255; ++i) ports += std::string(i ? ", " : "") + "{\"device\": {}}";
         return OnePort(R"({"hub": {"name": "H", "ports": [)" + ports + "]}}");
     }(),
     [](SimScan& s) {
         ASSERT_EQ(Port0(s)->GetChildCount(), 255u);
         EXPECT_EQ(s.Node({0, 0, 0, 254})->GetType(), USB_TYPE_OTHER_DEVICE);
         EXPECT_EQ(s.Node({0, 0, 0, 254})->GetLocation(), "D/P0/P0/P254");
     }},
    {"a hub behind connection status 2 is not descended",
     OnePort(R"({"status": 2, "hub": {"name": "H", "ports": [null]}})"),
     [](SimScan& s) {
         EXPECT_EQ(Port0(s)->GetType(), USB_TYPE_ERROR);
         EXPECT_EQ(s.result, 1);
     }},
    {"connection status 0xFFFFFFFF on a hub's port", OnePort(R"({"hub": {"name": "H", "ports": [{"status": 4294967295}]}})"),
     [](SimScan& s) {
         EXPECT_EQ(s.Node({0, 0, 0, 0})->GetType(), USB_TYPE_ERROR);
         EXPECT_TRUE(Logged(s, "E -------->[Port0]Error connect status -1\n"));
     }},
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, ScanStaysSoundAndNothingIsLeftOpen) {
    const HostileCase& c = GetParam();
    SimScan scan(c.topology);
    scan.Scan();
    EXPECT_EQ(vorn::testing::CheckScan(scan.Root(), scan.map, scan.result), "");
    c.check(scan);
    vorn::sim::Account account = scan.Release();
    EXPECT_TRUE(account.Clean()) << account.Describe();
}

INSTANTIATE_TEST_SUITE_P(Replies, Hostile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& p) {
                             std::string name;
                             for (const char* at = p.param.label; *at; ++at) {
                                 name += std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_';
                             }
                             return name;
                         });

// A chain of external hubs, each with its next hub on port 0 and a
// burning device on port 1.
std::string HubChain(int hubs) {
    std::string port = "null";
    for (int level = hubs; level >= 1; --level) {
        port = "{\"hub\": {\"name\": \"L" + std::to_string(level) + "\", \"ports\": [" + port + ", " + Burn() + "]}}";
    }
    return OnePort(port);
}

TEST(HostileDepth, HubsNestedFarBeyondUsbAreScannedToTheLimitThenCut) {
    struct Case {
        int hubs;
        int scanned;  // external hubs whose ports were scanned
    };
    for (const Case c : {Case{7, 7}, Case{30, 30}, Case{vorn::kMaxHubDepth, vorn::kMaxHubDepth},
                         Case{vorn::kMaxHubDepth + 1, vorn::kMaxHubDepth}, Case{60, vorn::kMaxHubDepth}}) {
        SCOPED_TRACE(std::to_string(c.hubs) + " hubs");
        SimScan scan(HubChain(c.hubs));
        scan.Scan();
        EXPECT_EQ(vorn::testing::CheckScan(scan.Root(), scan.map, scan.result), "");
        EXPECT_EQ(scan.result, 1 + std::min(c.hubs, vorn::kMaxHubDepth + 1));
        EXPECT_EQ(vorn::testing::CountType(scan.Root(), USB_TYPE_BURN_DEVICE), c.scanned);
        CUSBDevice* deepest = scan.Node({0, 0, 0});
        for (int level = 1; level < c.scanned; ++level) deepest = deepest->GetChildren()[0];
        EXPECT_EQ(deepest->GetName(), "L" + std::to_string(c.scanned));
        EXPECT_EQ(deepest->GetChildCount(), 2u);
        const std::string prefix = "E " + std::string(2 * (c.scanned + 3), '-') + ">[Port0]";
        EXPECT_EQ(Logged(scan, prefix + "Hub nested too deep, not scanned\n"), c.hubs > vorn::kMaxHubDepth);
        if (c.hubs > vorn::kMaxHubDepth) {
            CUSBDevice* cut = deepest->GetChildren()[0];
            EXPECT_EQ(cut->GetType(), USB_TYPE_HUB);
            EXPECT_EQ(cut->GetChildCount(), 0u);
            EXPECT_EQ(scan.map.at("\\\\.\\L" + std::to_string(vorn::kMaxHubDepth + 1)), cut);
        }
        vorn::sim::Account account = scan.Release();
        EXPECT_TRUE(account.Clean()) << account.Describe();
    }
}

}  // namespace

namespace {

// Forwards to the simulated platform, but a hub's name request answers
// with the name of the hub that was asked: a driver whose every port leads
// back into the same hub. Counts requests, and gives up on a scan that
// would never end.
class LoopingHubs : public vorn::UsbPlatform {
public:
    explicit LoopingHubs(vorn::sim::SimPlatform& sim) : m_sim(sim) {}
    vorn::DevInfoList GetClassDevs(const USB_GUID& g, uint32_t f) override { return Count(m_sim.GetClassDevs(g, f)); }
    bool EnumDeviceInterfaces(vorn::DevInfoList l, const vorn::SpDevinfoData* d, const USB_GUID& g, uint32_t i,
                              vorn::SpDeviceInterfaceData* o) override {
        return Count(m_sim.EnumDeviceInterfaces(l, d, g, i, o));
    }
    bool EnumDeviceInfo(vorn::DevInfoList l, uint32_t i, vorn::SpDevinfoData* d) override {
        return Count(m_sim.EnumDeviceInfo(l, i, d));
    }
    bool GetDeviceInterfaceDetail(vorn::DevInfoList l, const vorn::SpDeviceInterfaceData* i, void* d, uint32_t s,
                                  uint32_t* r, vorn::SpDevinfoData* o) override {
        return Count(m_sim.GetDeviceInterfaceDetail(l, i, d, s, r, o));
    }
    bool GetDeviceRegistryProperty(vorn::DevInfoList l, const vorn::SpDevinfoData* d, uint32_t p, uint32_t* t,
                                   void* b, uint32_t s, uint32_t* r) override {
        return Count(m_sim.GetDeviceRegistryProperty(l, d, p, t, b, s, r));
    }
    bool DestroyDeviceInfoList(vorn::DevInfoList l) override { return m_sim.DestroyDeviceInfoList(l); }
    vorn::Handle CreateFile(const USB_WCHAR* p, uint32_t a, uint32_t s, uint32_t d, uint32_t f) override {
        return Count(m_sim.CreateFile(p, a, s, d, f));
    }
    bool CloseHandle(vorn::Handle h) override { return m_sim.CloseHandle(h); }
    bool DeviceIoControl(vorn::Handle h, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                         uint32_t* returned) override {
        bool ok = Count(m_sim.DeviceIoControl(h, code, in, inSize, out, outSize, returned));
        if (ok && code == vorn::kIoctlUsbGetNodeConnectionName) {
            const std::u16string name = u"LOOP";
            unsigned char* bytes = static_cast<unsigned char*>(out);
            for (std::size_t i = 0; i <= name.size(); ++i) {
                const uint16_t unit = i < name.size() ? name[i] : 0;
                std::memcpy(bytes + vorn::kConnNameOffset + 2 * i, &unit, 2);
            }
        }
        return ok;
    }
    uint32_t GetLastError() override { return m_sim.GetLastError(); }
    uint64_t requests = 0;

private:
    template <typename T>
    T Count(T result) {
        // Far more than the largest legal machine needs.
        if (++requests > 20000000) throw std::runtime_error("the scan does not end");
        return result;
    }
    vorn::sim::SimPlatform& m_sim;
};

TEST(HostileLoop, HubsWhosePortsLeadBackIntoThemselvesEndTheScan) {
    // LOOP's four ports each report a hub, and every one of them is LOOP.
    vorn::sim::SimPlatform sim(vorn::sim::ParseTopology(
        OnePort(R"({"hub": {"name": "LOOP", "ports": [{"hub": {"name": "X1"}}, {"hub": {"name": "X2"}},
                    {"hub": {"name": "X3"}}, {"hub": {"name": "X4"}}]}})"),
        "loop"));
    LoopingHubs platform(sim);
    CUSBDeviceManager manager(&platform);
    vorn::LogCollector logger;
    manager.Initialize(&logger);
    HubMap map;
    int32_t result = 0;
    ASSERT_NO_THROW(result = manager.ScanDevices(&map));
    EXPECT_EQ(vorn::testing::CheckScan(manager.RootDevice(), map, result), "");
    // No more hubs are scanned below one controller than USB can address.
    EXPECT_LE(vorn::testing::CountType(manager.RootDevice(), USB_TYPE_HUB), 4 * vorn::kMaxHubsPerController + 1);
    EXPECT_LT(platform.requests, 200000u);
    map.clear();
    manager.ReleaseDevices();
    EXPECT_TRUE(sim.GetAccount().Clean()) << sim.GetAccount().Describe();
}

}  // namespace

namespace {

TEST(HostileLoop, EveryHubUsbCanAddressIsScannedOnEachController) {
    // 128 hubs below each root hub, one more than a bus can address; every
    // hub holds a burning device.
    std::string ports;
    for (int i = 0; i < vorn::kMaxHubsPerController + 1; ++i) {
        ports += std::string(i ? ", " : "") + R"({"hub": {"ports": [)" + Burn() + "]}}";
    }
    const std::string controller = R"({"rootHub": {"ports": [)" + ports + "]}}";
    SimScan scan(R"({"hostControllers": [)" + controller + ", " + controller + "]}");
    scan.Scan();
    EXPECT_EQ(vorn::testing::CheckScan(scan.Root(), scan.map, scan.result), "");
    for (uint32_t hc = 0; hc < 2; ++hc) {
        CUSBDevice* rootHub = scan.Node({hc, 0});
        for (int i = 0; i < vorn::kMaxHubsPerController; ++i) EXPECT_EQ(rootHub->GetChildren()[i]->GetChildCount(), 1u);
        EXPECT_EQ(rootHub->GetChildren()[vorn::kMaxHubsPerController]->GetChildCount(), 0u);
    }
    int cut = 0;
    for (const std::string& line : scan.Log()) {
        cut += line == "E ------>[Port127]Too many hubs below one controller, not scanned\n";
    }
    EXPECT_EQ(cut, 2);
    EXPECT_EQ(vorn::testing::CountType(scan.Root(), USB_TYPE_BURN_DEVICE), 2 * vorn::kMaxHubsPerController);
    vorn::sim::Account account = scan.Release();
    EXPECT_TRUE(account.Clean()) << account.Describe();
}

}  // namespace
