// Discovery on simulated topologies: what each step leaves in the tree, the
// exact log, the host's map, and that nothing is left open.
#include <gtest/gtest.h>

#include <cstring>

#include "scan/reply.h"
#include "sim/sim_topology.h"
#include "sim_scan.h"

namespace {

using vorn::testing::CountType;
using vorn::testing::SimScan;
using Lines = std::vector<std::string>;

// Runs device discovery against topologies written as JSON and holds the outcome against exact
// expectations. A scan test builds a SimScan from such text, calls Scan(), which returns the
// number of hubs numbered, root hubs included, and then reads nodes by their child indexes from
// the root. The helpers at the top assemble the JSON, so the expected strings further down depend
// on the names and paths they put in. One table drives the single-port outcomes through a
// parameterised test, while the other tests cover numbering, ordering, failures and the request
// sequence. Scan tests end with ExpectClean, which releases the scan, so log, tree and map are
// inspected before it.
const char kBurnPath[] = R"(\\?\usb#vid_5a17&pid_c003#5&2b3c4d5e&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed})";
// The interface path is kBurnPath with each backslash doubled for JSON, and the class GUID is the
// text form of kBurnClass. Change them together, or the log line, the stored path and the GUID
// comparison in the whole-topology test stop matching.
const char kBurnDevice[] = R"({"driverKey": "{36FC9E60-C465-11CF-8056-444553540000}\\0042",
    "hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0100", "USB\\VID_5A17&PID_C003"],
    "interfacePath": "\\\\?\\usb#vid_5a17&pid_c003#5&2b3c4d5e&0&2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
    "classGuid": "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}"})";
// The last two groups of the GUID's text become the eight-byte array in reading order: BC3D gives
// 0xBC, 0x3D and A4FF138216D6 gives the remaining six bytes. The first three groups are whole
// integers.
const USB_GUID kBurnClass = {0x88BAE032, 0x5A81, 0x49F0, {0xBC, 0x3D, 0xA4, 0xFF, 0x13, 0x82, 0x16, 0xD6}};
// Its vendor and product differ from the USB\VID_5A17&PID_C003 prefix, so a port holding it is
// expected to end as USB_TYPE_OTHER_DEVICE with no stored name or path.
const char kMouse[] = R"({"hardwareIds": ["USB\\VID_046D&PID_C077&REV_7200"]})";

// `ports` is the inside of a JSON array, so several ports are separated by commas without
// brackets. `extra` is pasted right after the closing bracket of the controller list and must
// therefore be empty or start with a comma, as in `, "fail": {...}`. The description "D" becomes
// the first part of every location below this controller.
std::string OneController(const std::string& ports, const std::string& extra = "") {
    return R"({"hostControllers": [{"description": "D", "interfacePath": "\\\\?\\pci#hc1",
               "rootHub": {"name": "RH", "ports": [)" + ports + "]}}]" + extra + "}";
}

// Compares the raw 16 bytes, which is exact because the fields of 4, 2, 2 and 8 bytes leave no
// padding between them.
bool GuidIs(CUSBDevice* node, const USB_GUID& guid) { return std::memcmp(node->GetClassGuid(), &guid, 16) == 0; }
bool GuidIsZero(CUSBDevice* node) {
    USB_GUID zero;
    std::memset(&zero, 0, sizeof zero);
    return GuidIs(node, zero);
}

// Must be the last step of a test, because it releases the scan before asking for the account. The
// description is there to tell which resource or misuse spoiled the account when the check fails.
void ExpectClean(SimScan& scan) {
    vorn::sim::Account account = scan.Release();
    EXPECT_TRUE(account.Clean()) << account.Describe();
}

TEST(Reply, WideTextsEndAtTheirTerminatorOrTheBuffersEnd) {
    // Every place of the terminator, or none, at even and odd offsets, in
    // buffers of even and odd size; units with a zero byte are no
    // terminator. The reader takes four units at a time, so each case is
    // held against the plain unit-by-unit reading.
    for (std::size_t size : {0u, 1u, 2u, 7u, 8u, 9u, 16u, 17u, 33u}) {
        // An offset equal to the size is a legal start with nothing left to read, so zero units
        // and no terminator are expected there.
        for (std::size_t offset = 0; offset <= 3 && offset <= size; ++offset) {
            // Positions that the condition below rejects plant no terminator, and these rounds
            // supply the unterminated cases.
            for (std::size_t zeroAt = 0; zeroAt <= size; ++zeroAt) {
                std::vector<unsigned char> buffer(size + 8, 0);  // zeros beyond size: must not be seen
                // Every third byte is zero and its neighbours are not, so a unit may hold one zero
                // byte in either half but not two. At offset 0 the first units are (00,41),
                // (42,00) and (44,45), all of them text. The largest value is 0x40 + 32, which
                // fits a byte.
                for (std::size_t i = 0; i < size; ++i) buffer[i] = (i % 3 == 0) ? 0 : static_cast<unsigned char>(0x40 + i);
                bool expectFound = false;
                std::size_t expectUnits = 0;
                // The pair has to lie wholly inside the buffer and on a unit boundary counted from
                // the offset. With offset 1, position 3 qualifies because 3 - 1 is even, and
                // position 4 does not.
                if (zeroAt + 1 < size && zeroAt >= offset && (zeroAt - offset) % 2 == 0) {
                    buffer[zeroAt] = buffer[zeroAt + 1] = 0;
                }
                // The plain reading that serves as reference. A single byte left at the end is not
                // a unit: size 7 at offset 0 without a terminator gives three units, at 0, 2 and
                // 4. With a terminator planted at 4 it gives two.
                for (std::size_t at = offset; at + 2 <= size; at += 2, ++expectUnits) {
                    if (buffer[at] == 0 && buffer[at + 1] == 0) {
                        expectFound = true;
                        break;
                    }
                }
                // Starts as the opposite of the expected answer, so the check fails if the
                // function leaves the flag unwritten in either case.
                bool terminated = !expectFound;
                EXPECT_EQ(vorn::WideTextUnits(buffer.data(), size, offset, &terminated), expectUnits)
                    << size << " " << offset << " " << zeroAt;
                EXPECT_EQ(terminated, expectFound) << size << " " << offset << " " << zeroAt;
                vorn::WideString text = vorn::ReadWideText(buffer.data(), size, offset);
                // Stops the test on a wrong length, since the memcmp that follows would otherwise
                // read beyond a text that came out too short.
                ASSERT_EQ(text.size(), expectUnits);
                EXPECT_EQ(std::memcmp(text.data(), buffer.data() + offset, expectUnits * 2), 0);
            }
        }
    }
}

// An empty list is a normal outcome: the closing line is still logged, and the root node exists
// without children. Compare the next test, where the list itself cannot be had.
TEST(Scan, NoHostControllers) {
    SimScan scan(R"({"hostControllers": []})");
    EXPECT_EQ(scan.Scan(), 0);
    EXPECT_EQ(scan.Log(), (Lines{"I Scan usb device\n", "I Vorn scan Halvoren Device\n",
                                 "I Scan USB host controller complete\n"}));
    EXPECT_EQ(scan.Root()->GetType(), USB_TYPE_ROOT);
    EXPECT_EQ(scan.Root()->GetChildCount(), 0u);
    EXPECT_TRUE(scan.map.empty());
    ExpectClean(scan);
}

// The return value is 0 here too, so it cannot tell a failed enumeration from an empty one. The
// difference shows in the log, where an error replaces the closing line, and in the code that the
// enumeration returns.
TEST(Scan, NoHostControllerList) {
    SimScan scan(R"({"hostControllers": [{}], "fail": {"hostControllerList": 13}})");
    EXPECT_EQ(scan.Scan(), 0);
    EXPECT_EQ(scan.Log(), (Lines{"I Scan usb device\n", "I Vorn scan Halvoren Device\n",
                                 "E Can not find any host controller, 13\n"}));
    // Asks the manager directly because Scan() reports a hub count and not the error code. The
    // scripted failure applies to this second enumeration as well.
    EXPECT_EQ(scan.manager.EnumHostControllers(), vorn::USB_ERR_QUERY_FAILED);
    ExpectClean(scan);
}

// One root hub with four ports covers the main outcomes in a single scan: empty, burning device, a
// nested hub holding a mouse, and a bad connection status. The expected return is 2, for RH and
// HUB2.
TEST(Scan, WholeTopologyLogTreeAndMap) {
    SimScan scan(OneController(std::string("null, {\"device\": ") + kBurnDevice +
                               R"(}, {"hub": {"name": "HUB2", "ports": [null, {"device": )" + kMouse +
                               R"(}]}}, {"status": 2})"));
    EXPECT_EQ(scan.Scan(), 2);
    EXPECT_EQ(scan.Log(), (Lines{
                              "I Scan usb device\n",
                              "I Vorn scan Halvoren Device\n",
                              "I Host: D\n",
                              "I DevPath:\\\\?\\pci#hc1\n",
                              "I -->Roothub:RH\n",
                              "I ------>[Port0]NoDeviceConnected\n",
                              std::string("I ------>[Port1]") + kBurnPath + "\n",
                              "I ------>[Port2]HUB2\n",
                              "I -------->[Port0]NoDeviceConnected\n",
                              "I -------->[Port1]Other device\n",
                              "E ------>[Port3]Error connect status 2\n",
                              "I Scan USB host controller complete\n",
                          }));

    // Node() takes child indexes starting below the root, so {0} is the controller, {0, 0} its
    // root hub, and {0, 0, 2, 1} the second port of the hub on the third root-hub port.
    CUSBDevice* hc = scan.Node({0});
    EXPECT_EQ(hc->GetType(), USB_TYPE_HOST_CONTROLLER);
    EXPECT_EQ(hc->GetName(), "D");
    EXPECT_EQ(hc->GetDevicePath(), "\\\\?\\pci#hc1");
    EXPECT_TRUE(GuidIs(hc, vorn::kGuidDevinterfaceUsbHostController));
    EXPECT_EQ(hc->GetLocation(), "D");

    CUSBDevice* rh = scan.Node({0, 0});
    EXPECT_EQ(rh->GetType(), USB_TYPE_ROOT_HUB);
    EXPECT_EQ(rh->GetName(), "RH");
    EXPECT_EQ(rh->GetDevicePath(), "\\\\.\\RH");
    EXPECT_TRUE(GuidIsZero(rh));
    EXPECT_EQ(rh->GetHubNumber(), 1);
    // The flag marks a hub with a burning device directly on one of its ports. RH has one on port
    // 1, whereas HUB2 below holds just a mouse and keeps the flag clear.
    EXPECT_EQ(rh->TestFlags(USB_FLAG_BURN_DEVICE_ATTACHED), 1);
    // An assertion rather than an expectation, because the nodes fetched next are dereferenced
    // without a null check.
    ASSERT_EQ(rh->GetChildCount(), 4u);

    CUSBDevice* burn = scan.Node({0, 0, 1});
    EXPECT_EQ(burn->GetType(), USB_TYPE_BURN_DEVICE);
    EXPECT_EQ(burn->GetName(), "USB\\VID_5A17&PID_C003&REV_0100");
    EXPECT_EQ(burn->GetDevicePath(), kBurnPath);
    EXPECT_TRUE(GuidIs(burn, kBurnClass));
    // A location is the controller's name followed by one /P part per level. P0 is the root hub's
    // place under the controller, and P1 is the device's port on that hub.
    EXPECT_EQ(burn->GetLocation(), "D/P0/P1");
    EXPECT_EQ(burn->GetPortIndex(), 1);
    EXPECT_EQ(burn->GetHubNumber(), 1);

    CUSBDevice* hub = scan.Node({0, 0, 2});
    EXPECT_EQ(hub->GetType(), USB_TYPE_HUB);
    EXPECT_EQ(hub->GetName(), "HUB2");
    EXPECT_EQ(hub->GetDevicePath(), "\\\\.\\HUB2");
    EXPECT_EQ(hub->GetHubNumber(), 2);
    EXPECT_EQ(hub->GetLocation(), "D/P0/P2");
    EXPECT_EQ(hub->TestFlags(USB_FLAG_BURN_DEVICE_ATTACHED), 0);
    EXPECT_EQ(scan.Node({0, 0, 2, 1})->GetType(), USB_TYPE_OTHER_DEVICE);
    EXPECT_EQ(scan.Node({0, 0, 2, 1})->GetName(), "");
    EXPECT_EQ(scan.Node({0, 0, 2, 1})->GetLocation(), "D/P0/P2/P1");
    EXPECT_EQ(scan.Node({0, 0, 3})->GetType(), USB_TYPE_ERROR);
    // Non-hub nodes carry the running hub count at the time they are reached, not the number of
    // their parent. Port 1 came before HUB2 and has 1; port 3 comes after it and has 2, although
    // both sit on hub 1.
    EXPECT_EQ(scan.Node({0, 0, 3})->GetHubNumber(), 2);

    // Just the hubs are keyed, by device path, and the values are the tree's own nodes and not
    // copies. The comparison covers the whole map, so an extra entry fails it too.
    EXPECT_EQ(scan.map, (HubMap{{"\\\\.\\HUB2", hub}, {"\\\\.\\RH", rh}}));
    ExpectClean(scan);
}

// One port of a root hub, what it holds, and what that makes of it.
struct PortCase {
    // Doubles as the printed parameter and, after character replacement, as the test's name. It
    // must therefore stay distinct from the other labels even when punctuation and blanks have
    // become underscores.
    const char* label;
    std::string port;
    std::string extra;  // more top-level keys
    USB_DEVICE_TYPE type;
    Lines portLog;      // the lines between "-->Roothub:RH" and the closing line
    // The empty defaults for name and path are checked like given values, so a row that leaves
    // them out demands that nothing was stored.
    std::string name = "";
    std::string devicePath = "";
    const USB_GUID* guid = nullptr;  // the class GUID stored; null: all zero
};

std::string Device(const std::string& body) { return "{\"device\": " + body + "}"; }
// `more` lands just before the closing brace, so it must be empty or begin with a comma, as in `,
// "listed": false`.
std::string Burn(const std::string& more) {
    return R"({"hardwareIds": ["USB\\VID_5A17&PID_C003&REV_0100"], "interfacePath": "\\\\?\\usb#burn",
               "classGuid": "{88BAE032-5A81-49F0-BC3D-A4FF138216D6}")" + more + "}";
}

// Hardware IDs are matched against the prefix without regard to letter case, but driver keys are
// compared byte for byte. A device without a classGuid is expected to store kGuidClassUsb. When
// the interface path cannot be read, the port still counts as a burning device and keeps its name,
// while path and GUID stay empty and zero. A configuration value of 0 turns a matching device into
// an error. The status 4294967295 is logged as -1 because its 32 bits are printed as a signed
// number.
const PortCase kPortCases[] = {
    {"nothing connected", "null", "", USB_TYPE_NO_DEVICE, {"I ------>[Port0]NoDeviceConnected\n"}},
    {"status 0 over a device", "{\"status\": 0, \"device\": {}}", "", USB_TYPE_NO_DEVICE,
     {"I ------>[Port0]NoDeviceConnected\n"}},
    {"status 3", "{\"status\": 3}", "", USB_TYPE_ERROR, {"E ------>[Port0]Error connect status 3\n"}},
    {"status all ones", "{\"status\": 4294967295}", "", USB_TYPE_ERROR,
     {"E ------>[Port0]Error connect status -1\n"}},
    {"connection information unreadable", "{\"device\": {}, \"fail\": {\"connectionInfo\": 31}}", "",
     USB_TYPE_UNCLASSIFIED, {"E Unable to get device connection information, 31\n"}},
    {"driver key unreadable", "{\"device\": {}, \"fail\": {\"driverKey\": 1167}}", "", USB_TYPE_ERROR,
     {"E ------>[Port0]Unable to get driver key, 1167\n"}},
    {"hub whose driver key is unreadable is not descended",
     R"({"hub": {"name": "H", "ports": [null]}, "fail": {"driverKey": 50}})", "", USB_TYPE_ERROR,
     {"E ------>[Port0]Unable to get driver key, 50\n"}},
    {"hub whose name is unreadable", R"({"hub": {"name": "H"}, "fail": {"connectionName": 31}})", "",
     USB_TYPE_ERROR, {"E ------>[Port0]Unable to get hub symbolic link name\n"}},
    {"hub without ports", R"({"hub": {"name": "H", "portCount": 0}})", "", USB_TYPE_HUB,
     {"I ------>[Port0]H\n"}, "H", "\\\\.\\H"},
    {"hub that cannot be opened", R"({"hub": {"name": "H", "ports": [null], "fail": {"open": 5}}})", "",
     USB_TYPE_HUB, {"I ------>[Port0]H\n", "E Open Roothub failed, 5\n"}, "H", "\\\\.\\H"},
    {"hub whose information is unreadable", R"({"hub": {"name": "H", "ports": [null], "fail": {"nodeInfo": 1}}})",
     "", USB_TYPE_HUB, {"I ------>[Port0]H\n", "E Get hub info failed, 1\n"}, "H", "\\\\.\\H"},
    {"other device", Device(kMouse), "", USB_TYPE_OTHER_DEVICE, {"I ------>[Port0]Other device\n"}},
    {"burning device", Device(Burn("")), "", USB_TYPE_BURN_DEVICE, {"I ------>[Port0]\\\\?\\usb#burn\n"},
     "USB\\VID_5A17&PID_C003&REV_0100", "\\\\?\\usb#burn", &kBurnClass},
    {"burning device in lower case", Device(R"({"hardwareIds": ["usb\\vid_5a17&pid_c003&rev_0100"],
        "interfacePath": "\\\\?\\usb#low"})"), "", USB_TYPE_BURN_DEVICE, {"I ------>[Port0]\\\\?\\usb#low\n"},
     "usb\\vid_5a17&pid_c003&rev_0100", "\\\\?\\usb#low", &vorn::kGuidClassUsb},
    {"the prefix alone, 21 characters", Device(R"({"hardwareIds": ["USB\\VID_5A17&PID_C003"],
        "interfacePath": "\\\\?\\usb#p"})"), "", USB_TYPE_BURN_DEVICE, {"I ------>[Port0]\\\\?\\usb#p\n"},
     "USB\\VID_5A17&PID_C003", "\\\\?\\usb#p", &vorn::kGuidClassUsb},
    {"the prefix short of its last character", Device(R"({"hardwareIds": ["USB\\VID_5A17&PID_C00"]})"), "",
     USB_TYPE_OTHER_DEVICE, {"I ------>[Port0]Other device\n"}},
    {"a near miss", Device(R"({"hardwareIds": ["USB\\VID_5A17&PID_C004&REV_0100"]})"), "", USB_TYPE_OTHER_DEVICE,
     {"I ------>[Port0]Other device\n"}},
    {"burning device without a configuration", "{\"config\": 0, \"device\": " + Burn("") + "}", "", USB_TYPE_ERROR,
     {"I ------>[Port0]Error burning device configuration value\n"}},
    {"burning device with configuration 2", "{\"config\": 2, \"device\": " + Burn("") + "}", "",
     USB_TYPE_BURN_DEVICE, {"I ------>[Port0]\\\\?\\usb#burn\n"}, "USB\\VID_5A17&PID_C003&REV_0100",
     "\\\\?\\usb#burn", &kBurnClass},
    {"only the first hardware ID counts",
     Device(R"({"hardwareIds": ["USB\\VID_1234&PID_0001", "USB\\VID_5A17&PID_C003&REV_0100"]})"), "",
     USB_TYPE_OTHER_DEVICE, {"I ------>[Port0]Other device\n"}},
    {"device not in the device list", Device(Burn(", \"listed\": false")), "", USB_TYPE_OTHER_DEVICE,
     {"I ------>[Port0]Other device\n"}},
    {"driver keys differ in letter case only",
     Device(R"({"driverKey": "{36fc9e60-c465-11cf-8056-444553540000}\\0001", "listed": false})"),
     R"(, "devices": [{"driverKey": "{36FC9E60-C465-11CF-8056-444553540000}\\0001",
                       "hardwareIds": ["USB\\VID_5A17&PID_C003"]}])",
     USB_TYPE_OTHER_DEVICE, {"I ------>[Port0]Other device\n"}},
    {"the first byte-exact driver key wins", Device(R"({"driverKey": "K", "listed": false})"),
     R"(, "devices": [{"driverKey": "k", "hardwareIds": ["USB\\VID_5A17&PID_C003&REV_1"]},
                      {"driverKey": "K", "hardwareIds": ["USB\\VID_5A17&PID_C003&REV_2"], "interfacePath": "\\\\?\\two"},
                      {"driverKey": "K", "hardwareIds": ["USB\\VID_5A17&PID_C003&REV_3"], "interfacePath": "\\\\?\\three"}])",
     USB_TYPE_BURN_DEVICE, {"I ------>[Port0]\\\\?\\two\n"}, "USB\\VID_5A17&PID_C003&REV_2", "\\\\?\\two", &vorn::kGuidClassUsb},
    {"a property that holds the key and more, the key's start, or its length and last character, is not the key",
     Device(R"({"driverKey": "KEY", "listed": false})"),
     R"(, "devices": [{"driverKey": "KEYS", "hardwareIds": ["USB\\VID_5A17&PID_C003&REV_1"]},
                      {"driverKey": "KE", "hardwareIds": ["USB\\VID_5A17&PID_C003&REV_2"]},
                      {"driverKey": "KAY", "hardwareIds": ["USB\\VID_5A17&PID_C003&REV_3"]},
                      {"driverKey": "KEY", "hardwareIds": ["USB\\VID_5A17&PID_C003&REV_4"], "interfacePath": "\\\\?\\four"}])",
     USB_TYPE_BURN_DEVICE, {"I ------>[Port0]\\\\?\\four\n"}, "USB\\VID_5A17&PID_C003&REV_4", "\\\\?\\four", &vorn::kGuidClassUsb},
    {"a device whose driver property is unreadable is skipped", Device(Burn(", \"fail\": {\"driver\": 13}")), "",
     USB_TYPE_OTHER_DEVICE, {"I ------>[Port0]Other device\n"}},
    {"no device list", Device(Burn("")), R"(, "fail": {"deviceList": 13})", USB_TYPE_OTHER_DEVICE,
     {"E Can not find  USB connect device\n", "I ------>[Port0]Other device\n"}},
    {"hardware ID unreadable", Device(Burn(", \"fail\": {\"hardwareId\": 13}")), "", USB_TYPE_OTHER_DEVICE,
     {"E SetupDiGetDeviceRegistryProperty, can not device describe\n", "I ------>[Port0]Other device\n"}},
    {"burning device without a USB device interface", Device(Burn(", \"noInterface\": true")), "",
     USB_TYPE_BURN_DEVICE, {"I ------>[Port0]\n"}, "USB\\VID_5A17&PID_C003&REV_0100"},
    {"burning device whose interface detail is unreadable", Device(Burn(", \"fail\": {\"interfaceDetail\": 31}")),
     "", USB_TYPE_BURN_DEVICE, {"I ------>[Port0]\n"}, "USB\\VID_5A17&PID_C003&REV_0100"},
    {"a detail size too small for the record", Device(Burn(", \"reportedDetailSize\": 5")), "",
     USB_TYPE_BURN_DEVICE, {"I ------>[Port0]\n"}, "USB\\VID_5A17&PID_C003&REV_0100"},
    {"a detail size below the path's", Device(Burn(", \"reportedDetailSize\": 12")), "", USB_TYPE_BURN_DEVICE,
     {"I ------>[Port0]\n"}, "USB\\VID_5A17&PID_C003&REV_0100"},
    {"an empty hardware ID list", Device(R"({"hardwareIds": []})"), "", USB_TYPE_OTHER_DEVICE,
     {"I ------>[Port0]Other device\n"}},
    {"an unterminated hardware ID property is read to the buffer's end",
     Device(R"({"hardwareIds": {"units": [85, 83, 66, 92, 86, 73, 68, 95, 53, 65, 49, 55, 38, 80, 73, 68, 95,
                                          67, 48, 48, 51]}, "interfacePath": "\\\\?\\u"})"),
     "", USB_TYPE_BURN_DEVICE, {"I ------>[Port0]\\\\?\\u\n"}, "USB\\VID_5A17&PID_C003", "\\\\?\\u", &vorn::kGuidClassUsb},
};

// GoogleTest finds this overload through the namespace of PortCase, so it has to stay in the same
// namespace as the struct. Without it a failing row would be shown as raw bytes.
void PrintTo(const PortCase& c, std::ostream* out) { *out << c.label; }

// Carries no state of its own. It exists to hand a table row to the test body, which builds a
// fresh SimScan for each row.
class PortOutcome : public ::testing::TestWithParam<PortCase> {};

// Places the row's port as the sole port of the root hub, then checks what the scan logged, stored
// and left open. The log is compared as a whole, so an unexpected additional line fails the row.
TEST_P(PortOutcome, TypeLogAndStoredTexts) {
    const PortCase& c = GetParam();
    SimScan scan(OneController(c.port, c.extra));
    scan.Scan();
    // These five lines do not depend on the port, which is why the rows list just what comes
    // between them and the closing line.
    Lines expected = {"I Scan usb device\n", "I Vorn scan Halvoren Device\n", "I Host: D\n",
                      "I DevPath:\\\\?\\pci#hc1\n", "I -->Roothub:RH\n"};
    expected.insert(expected.end(), c.portLog.begin(), c.portLog.end());
    expected.push_back("I Scan USB host controller complete\n");
    EXPECT_EQ(scan.Log(), expected);

    CUSBDevice* port = scan.Node({0, 0, 0});
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->GetType(), c.type);
    EXPECT_EQ(port->GetName(), c.name);
    EXPECT_EQ(port->GetDevicePath(), c.devicePath);
    EXPECT_TRUE(c.guid ? GuidIs(port, *c.guid) : GuidIsZero(port));
    // Hubs may have children, so they are exempt. The check matters for the row whose hub has an
    // unreadable driver key: the topology gives that hub a port, and having no child here shows
    // that the scan did not descend.
    if (c.type != USB_TYPE_HUB) {
        EXPECT_EQ(port->GetChildCount(), 0u);
    }
    // The location is set whatever the outcome, including empty ports and errors. The first P0 is
    // the root hub, the second this port.
    EXPECT_EQ(port->GetLocation(), "D/P0/P0");
    // The flag follows the final type and not the hardware ID: a matching device with
    // configuration 0 ends as an error and leaves the hub's flag clear.
    EXPECT_EQ(scan.Node({0, 0})->TestFlags(USB_FLAG_BURN_DEVICE_ATTACHED), c.type == USB_TYPE_BURN_DEVICE);
    ExpectClean(scan);
}

INSTANTIATE_TEST_SUITE_P(Ports, PortOutcome, ::testing::ValuesIn(kPortCases),
                         [](const ::testing::TestParamInfo<PortCase>& param) {
                             std::string name;
                             for (const char* p = param.param.label; *p; ++p) {
                                 // GoogleTest accepts letters, digits and underscores in a name,
                                 // so "status 3" becomes "status_3". The cast is needed because
                                 // std::isalnum is undefined for negative char values.
                                 name += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                             }
                             return name;
                         });

// What each host-controller step leaves when it fails.
TEST(Scan, HostControllerFailures) {
    // The failures are set at successively later steps: interface detail, opening the controller,
    // root hub name, and opening the root hub. The fourth controller fails nowhere but has no
    // description, so it logs no "Host:" line.
    SimScan scan(R"({"hostControllers": [
        {"description": "A", "interfacePath": "\\\\?\\a", "fail": {"interfaceDetail": 13}},
        {"description": "B", "interfacePath": "\\\\?\\b", "fail": {"open": 5}},
        {"description": "C", "interfacePath": "\\\\?\\c", "fail": {"rootHubName": 31}},
        {"interfacePath": "\\\\?\\e", "rootHub": {"name": "RHE", "ports": [null]}},
        {"description": "F", "interfacePath": "\\\\?\\f", "rootHub": {"name": "RHF", "fail": {"open": 2}}}]})");
    // Counts RHE and RHF. A root hub that could not be opened has already been numbered by then.
    EXPECT_EQ(scan.Scan(), 2);
    EXPECT_EQ(scan.Log(), (Lines{
                              "I Scan usb device\n",
                              "I Vorn scan Halvoren Device\n",
                              "I Host: A\n",
                              "E Get host interface detail failed, 13\n",
                              "I Host: B\n",
                              "I DevPath:\\\\?\\b\n",
                              "E open host controller failed, 5\n",
                              "I Host: C\n",
                              "I DevPath:\\\\?\\c\n",
                              "E Get root hub name failed\n",
                              "I DevPath:\\\\?\\e\n",
                              "I -->Roothub:RHE\n",
                              "I ------>[Port0]NoDeviceConnected\n",
                              "I Host: F\n",
                              "I DevPath:\\\\?\\f\n",
                              "I -->Roothub:RHF\n",
                              "E Open Roothub failed, 2\n",
                              "I Scan USB host controller complete\n",
                          }));
    // A and B left no node; C stays without children; E has an empty name.
    ASSERT_EQ(scan.Root()->GetChildCount(), 3u);
    // Indexes count the nodes that remain, so with A and B gone, C is 0, the controller without a
    // description is 1, and F is 2.
    EXPECT_EQ(scan.Node({0})->GetName(), "C");
    EXPECT_EQ(scan.Node({0})->GetChildCount(), 0u);
    EXPECT_EQ(scan.Node({1})->GetName(), "");
    // The controller's empty name leaves nothing before the first separator, hence the leading
    // slash.
    EXPECT_EQ(scan.Node({1, 0})->GetLocation(), "/P0");
    EXPECT_EQ(scan.Node({1, 0, 0})->GetLocation(), "/P0/P0");
    CUSBDevice* unopened = scan.Node({2, 0});
    EXPECT_EQ(unopened->GetDevicePath(), "\\\\.\\RHF");
    EXPECT_EQ(unopened->GetChildCount(), 0u);
    EXPECT_EQ(unopened->GetHubNumber(), 2);
    // The hub is entered in the map although opening it failed, so a map entry does not imply that
    // the hub's ports were read.
    EXPECT_EQ(scan.map.at("\\\\.\\RHF"), unopened);
    // The root-hub-name failure passes its code although the text does not print it.
    ExpectClean(scan);
}

// Hub numbers run on across controllers and follow the descent: R1 is 1, the hub below it 2, and
// R2 on the second controller 3. The last number equals the value that Scan() returns.
TEST(Scan, TwoControllersInInterfaceOrder) {
    SimScan scan(R"({"hostControllers": [
        {"description": "Intel(R) USB 3.0 eXtensible Host Controller", "rootHub": {"name": "R1",
            "ports": [{"hub": {"name": "H", "ports": [null]}}]}},
        {"description": "Intel(R) USB 3.0 eXtensible Host Controller #2", "rootHub": {"name": "R2", "ports": [null]}}]})");
    EXPECT_EQ(scan.Scan(), 3);
    EXPECT_EQ(scan.Node({0, 0})->GetHubNumber(), 1);
    EXPECT_EQ(scan.Node({0, 0, 0})->GetHubNumber(), 2);
    EXPECT_EQ(scan.Node({1, 0})->GetHubNumber(), 3);
    // The description goes into the location unchanged, with its blanks, parentheses and number
    // sign.
    EXPECT_EQ(scan.Node({1, 0, 0})->GetLocation(), "Intel(R) USB 3.0 eXtensible Host Controller #2/P0/P0");
    int closing = 0;
    // Adds one for every equal line. The total of 1 shows that the closing line belongs to the
    // whole scan and not to each controller.
    for (const std::string& line : scan.Log()) closing += line == "I Scan USB host controller complete\n";
    EXPECT_EQ(closing, 1);
    ExpectClean(scan);
}

TEST(Scan, PrefixGrowsWithEveryLevelAndIsNeverCut) {
    // A chain of hubs, each with an empty first port and the next hub on its second.
    std::string hub = "null";
    // Builds from the inside out: the text so far becomes the second port of the next outer hub,
    // so L7 is innermost and L1 ends up on the root hub.
    for (int level = 7; level >= 1; --level) {
        hub = R"({"hub": {"name": "L)" + std::to_string(level) + R"(", "ports": [null, )" + hub + "]}}";
    }
    SimScan scan(OneController("null, " + hub));
    EXPECT_EQ(scan.Scan(), 8);
    std::vector<std::size_t> prefixes;
    for (const std::string& line : scan.Log()) {
        std::size_t at = line.find("[Port0]NoDeviceConnected");
        // The position found is the length of everything before the bracket. In "I ------>[Port0]"
        // that is 9, and without "I " the arrow alone is 7 characters.
        if (at != std::string::npos) prefixes.push_back(at - 2);  // minus the level letter and blank
    }
    // Eight values, one for the empty first port of the root hub and of each of the seven nested
    // hubs. The arrow gains two characters per level, from 7 up to 7 + 7 * 2 = 21.
    EXPECT_EQ(prefixes, (std::vector<std::size_t>{7, 9, 11, 13, 15, 17, 19, 21}));
    EXPECT_EQ(CountType(scan.Root(), USB_TYPE_HUB), 7);
    ExpectClean(scan);
}

// Two ports lead to hubs with the same name and so the same map key. Both are scanned and
// numbered, giving 3 with the root hub, but the first one found keeps the key.
TEST(Scan, HubsSharingAPathAreEachScannedAndKeyedOnce) {
    SimScan scan(OneController(std::string(R"({"hub": {"name": "DUP", "ports": [{"device": )") + Burn("") +
                               R"(}]}}, {"hub": {"name": "DUP", "ports": [null, null]}})"));
    EXPECT_EQ(scan.Scan(), 3);
    CUSBDevice* first = scan.Node({0, 0, 0});
    CUSBDevice* second = scan.Node({0, 0, 1});
    EXPECT_EQ(first->GetChildCount(), 1u);
    EXPECT_EQ(second->GetChildCount(), 2u);
    EXPECT_EQ(scan.map.at("\\\\.\\DUP"), first);
    EXPECT_EQ(second->GetHubNumber(), 3);
    EXPECT_EQ(first->TestFlags(USB_FLAG_BURN_DEVICE_ATTACHED), 1);
    EXPECT_EQ(scan.Log()[scan.Log().size() - 2], "I Scan USB host controller complete\n");
    // The failed insertion is logged after the closing line, so the map is filled once the scan
    // itself is finished. The line carries the level letter I, not E.
    EXPECT_EQ(scan.Log().back(), "I Insert hub to hubmap failed\n");
    ExpectClean(scan);
}

// A failed request for the list is not remembered. Both ports hold a device, so both ask and both
// log the error.
TEST(Scan, UnobtainableDeviceListIsAskedForAgainOnEveryPort) {
    SimScan scan(OneController(Device(kMouse) + ", " + Device(Burn("")), R"(, "fail": {"deviceList": 31})"));
    scan.Scan();
    int errors = 0;
    // The two blanks after "find" are part of the logged text; with a single one the count would
    // stay at 0.
    for (const std::string& line : scan.Log()) errors += line == "E Can not find  USB connect device\n";
    EXPECT_EQ(errors, 2);
    // The device on this port would match the prefix, but without the list its hardware ID cannot
    // be looked up, so it falls back to the ordinary type.
    EXPECT_EQ(scan.Node({0, 0, 1})->GetType(), USB_TYPE_OTHER_DEVICE);
    ExpectClean(scan);
}

TEST(Scan, LookupAsksEveryDeviceBeforeTheMatchAndConvertsEachProperty) {
    // The order of the Windows library, request by request, with the global
    // block of every conversion between them: a new list per port, every
    // device's driver property read and compared (as the platform gave it,
    // without a conversion) until the match, then the matched device's
    // hardware ID and interface. Faster lookups must keep it.
    SimScan scan(OneController(Device(kMouse) + ", null, " + Device(Burn(""))));
    scan.platform.FailAllocation(~uint64_t(0));  // counts the blocks, fails none
    scan.platform.KeepCallRecord(true);
    scan.Scan();
    std::vector<std::string> got;
    // Index of the next block not yet written out. It advances across the whole loop, which merges
    // two ascending lists into one sequence.
    std::size_t block = 0;
    const std::vector<uint64_t>& blocks = scan.platform.AllocationCalls();
    for (const vorn::sim::CallRecord& call : scan.platform.Calls()) {
        // Writes out the blocks numbered below this request before the request itself. With blocks
        // 3 and 7 and requests 2, 4 and 8, the result is request, block, request, block, request.
        for (; block < blocks.size() && blocks[block] < call.number; ++block) got.push_back("block");
        // The device index is appended when the request concerns a listed device; it is negative
        // otherwise. This separates the controller's "SetupDiEnumDeviceInterfaces" from a device's
        // "SetupDiEnumDeviceInterfaces 0".
        got.push_back(std::string(vorn::sim::RequestName(call.request)) +
                      (call.subject.device >= 0 ? " " + std::to_string(call.subject.device) : ""));
    }
    // Picks up blocks made after the last request. The expected sequence ends with a request, so
    // any such block makes the comparison fail.
    for (; block < blocks.size(); ++block) got.push_back("block");
    // The numbers are places in the device list, not ports: the burning device sits on port 2 but
    // is device 1. The mouse's interface is requested as well, although its hardware ID does not
    // match. The last entry has no number because it asks for a further controller.
    const Lines expected = {
        "host-controller list", "SetupDiEnumDeviceInterfaces", "SetupDiEnumDeviceInfo", "SPDRP_DEVICEDESC",
        "block", "interface detail", "block", "CreateFileW", "IOCTL_USB_GET_ROOT_HUB_NAME", "block",
        "CreateFileW", "IOCTL_USB_GET_NODE_INFORMATION",
        // Port 0, the mouse: first in the list.
        "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX", "IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME", "block",
        "USB device list", "SetupDiEnumDeviceInfo 0", "SPDRP_DRIVER 0", "SPDRP_HARDWAREID 0", "block",
        "SetupDiEnumDeviceInterfaces 0", "interface detail size 0", "block", "interface detail 0", "block",
        // Port 1, empty; port 2, the burning device: the mouse is asked again.
        "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX",
        "IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX", "IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME", "block",
        "USB device list", "SetupDiEnumDeviceInfo 0", "SPDRP_DRIVER 0", "SetupDiEnumDeviceInfo 1",
        "SPDRP_DRIVER 1", "SPDRP_HARDWAREID 1", "block", "SetupDiEnumDeviceInterfaces 1",
        "interface detail size 1", "block", "interface detail 1", "block",
        "SetupDiEnumDeviceInterfaces"};
    EXPECT_EQ(got, expected);
    ExpectClean(scan);
}

TEST(Scan, ConnectionInformationOutlivesTheLookupAndPrecedesTheDescent) {
    // The configuration value is read after the lookup; the next port is asked
    // afresh after a hub's descent overwrote the buffer.
    SimScan scan(OneController("{\"config\": 0, \"device\": " + Burn("") + R"(}, {"hub": {"name": "H", "ports": [
        {"config": 7, "device": )" + Burn("") + "}]}}, {\"config\": 0, \"device\": " + Burn("") + "}"));
    scan.Scan();
    // The device matches the prefix, so this error comes from its configuration value of 0.
    EXPECT_EQ(scan.Node({0, 0, 0})->GetType(), USB_TYPE_ERROR);
    EXPECT_EQ(scan.Node({0, 0, 1, 0})->GetType(), USB_TYPE_BURN_DEVICE);
    // Had the 7 read inside the hub remained in the buffer, this port would come out as a burning
    // device.
    EXPECT_EQ(scan.Node({0, 0, 2})->GetType(), USB_TYPE_ERROR);
    ExpectClean(scan);
}

// 255 is the most that the one-byte port count of a hub can express. Ports beyond the single
// listed one are answered as empty.
TEST(Scan, PortCountBeyondTheListedPortsAndTheLargestHub) {
    SimScan scan(R"({"hostControllers": [{"description": "D", "rootHub": {"name": "RH", "portCount": 255,
        "ports": [{"status": 1}]}}]})");
    EXPECT_EQ(scan.Scan(), 1);
    ASSERT_EQ(scan.Node({0, 0})->GetChildCount(), 255u);
    EXPECT_EQ(scan.Node({0, 0, 0})->GetType(), USB_TYPE_ERROR);  // connected, no driver key
    // Port indexes start at 0, so 254 is the last of 255 ports and the one that would be missing
    // if the loop ended a step early.
    EXPECT_EQ(scan.Node({0, 0, 254})->GetType(), USB_TYPE_NO_DEVICE);
    EXPECT_EQ(scan.Node({0, 0, 254})->GetLocation(), "D/P0/P254");
    EXPECT_EQ(scan.Log()[scan.Log().size() - 2], "I ------>[Port254]NoDeviceConnected\n");
    ExpectClean(scan);
}

TEST(Scan, PortRequestsCarryTheConnectionIndex) {
    SimScan scan(OneController("null, null, " + Device(kMouse)));
    scan.Scan();
    // The platform refuses a port request whose index is not 1..N, and
    // counts it as misuse; a clean account shows every index was right.
    EXPECT_EQ(scan.Node({0, 0, 2})->GetType(), USB_TYPE_OTHER_DEVICE);
    // The stored index counts from 0 while the request counts from 1: the third port is node 2 and
    // is asked for with index 3.
    EXPECT_EQ(scan.Node({0, 0, 2})->GetPortIndex(), 2);
    ExpectClean(scan);
}

}  // namespace

// The shipped example files are what users try first: each must load, scan
// and leave nothing open.
TEST(Scan, ShippedExamples) {
    // Expected totals for one example file. `hubs` is compared with the return value of Scan() and
    // so includes root hubs; `errorLines` counts log lines whose level letter is E. Editing an
    // example file means adjusting its row.
    struct Case {
        const char* file;
        int32_t hubs;
        int burnDevices;
        int errorLines;
    };
    const Case cases[] = {
        {"minimal.json", 1, 0, 0},
        {"two-controllers.json", 5, 2, 0},
        {"failures.json", 2, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // VORN_EXAMPLES_DIR must be defined by the build as a string. Each file gets its own
        // SimScan, so counts and open handles do not carry over from one to the next.
        SimScan scan(vorn::sim::LoadTopologyFile(std::string(VORN_EXAMPLES_DIR) + "/" + c.file));
        EXPECT_EQ(scan.Scan(), c.hubs);
        EXPECT_EQ(CountType(scan.Root(), USB_TYPE_BURN_DEVICE), c.burnDevices);
        int errors = 0;
        for (const std::string& line : scan.Log()) errors += line[0] == 'E';
        EXPECT_EQ(errors, c.errorLines);
        ExpectClean(scan);
    }
}
