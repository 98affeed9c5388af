// What a hub tells of its ports beyond the connection information, read as
// the Windows backend reads it: a SuperSpeed link the Speed code calls high
// speed, and a hub's IDs and texts from its descriptors; and replies to
// those reads that lie.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "manager/usb_device_manager.h"
#include "scan/port_description.h"
#include "scan/reply.h"
#include "sim/sim_platform.h"
#include "sim/windows_view.h"

namespace {

using namespace vorn;

// One root hub with five ports, scanned under each way of reporting SuperSpeed. The first hub's
// "ids" (2109:0817) differ on purpose from those in its name (05E3:0610), so a test can tell which
// source was read; the second hub has only its name.
std::string Station(const std::string& report) {
    return R"({"hostControllers": [{"description": "xHCI", "rootHub": {"superSpeedReport": ")" + report +
           R"(", "ports": [
        {"device": {"hardwareIds": ["USB\\VID_1234&PID_0001"], "speed": "5G"}},
        {"device": {"hardwareIds": ["USB\\VID_1234&PID_0002"], "speed": "20G"}},
        {"device": {"hardwareIds": ["USB\\VID_1234&PID_0003"], "speed": "12M"}},
        {"hub": {"name": "USB#VID_05E3&PID_0610#6&1#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", "ids": "2109:0817",
                 "manufacturer": "VIA Labs, Inc.", "product": "USB3.0 Hub", "serial": "000000001", "speed": "5G",
                 "ports": [null]}},
        {"hub": {"name": "USB#VID_05E3&PID_0610#6&2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}", "ports": [null]}}]}}]})";
}

// Speeds are in kbit/s, in port order. In vendor and product, index 0 is the hub on port index 3,
// which has descriptors, and index 1 the one on port index 4, which has none. The three texts come
// from the first of these hubs alone.
struct Seen {
    int32_t speed[5];
    int32_t vendor[2], product[2];
    std::string manufacturer, productText, serial;
};

// The station scanned as the Windows backend reads it.
Seen ScanAsWindows(const std::string& report) {
    sim::SimPlatform simulated(sim::ParseTopology(Station(report), report));
    sim::WindowsView platform(simulated);
    CUSBDeviceManager manager(&platform);
    HubMap map;
    // Three hubs count: the root hub and the two external ones. The three devices do not.
    EXPECT_EQ(manager.ScanDevices(&map), 3);
    Seen seen{};
    // From the manager's root, the first child is the host controller, and that one's first child
    // is the root hub.
    IUSBDevice* rootHub = manager.RootDevice()->GetChild(0)->GetChild(0);
    for (uint32_t i = 0; i < 5; ++i) seen.speed[i] = IUSBDeviceDetails::Of(rootHub->GetChild(i))->GetLinkSpeedKbps();
    for (uint32_t i = 0; i < 2; ++i) {
        IUSBDeviceDetails* hub = IUSBDeviceDetails::Of(rootHub->GetChild(3 + i));
        seen.vendor[i] = hub->GetVendorId();
        seen.product[i] = hub->GetProductId();
    }
    IUSBDeviceDetails* hub = IUSBDeviceDetails::Of(rootHub->GetChild(3));
    // The texts go into strings that Seen owns, because ReleaseDevices below destroys the nodes
    // they are read from.
    seen.manufacturer = hub->GetManufacturer();
    seen.productText = hub->GetProduct();
    seen.serial = hub->GetSerialNumber();
    // The map holds plain pointers into the tree, so it is emptied before the nodes go.
    map.clear();
    manager.ReleaseDevices();
    EXPECT_TRUE(simulated.GetAccount().Clean()) << simulated.GetAccount().Describe();
    return seen;
}

TEST(PortDescription, SuperSpeedShowsWhereverTheHubDriverTellsIt) {
    const struct {
        const char* report;
        int32_t fiveG, twentyG;  // what the two SuperSpeed devices read as
    } cases[] = {
        {"ex", 5000000, 5000000},     // the Speed code says super speed; the flags tell SuperSpeedPlus
        {"exV2", 5000000, 10000000},  // only the flags tell (10 or 20 Gbit/s: the flags do not say)
        {"none", 480000, 480000},     // neither: the Speed code's high speed stands
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        const Seen seen = ScanAsWindows(c.report);
        EXPECT_EQ(seen.speed[0], c.fiveG);
        EXPECT_EQ(seen.speed[1], std::string(c.report) == "ex" ? 10000000 : c.twentyG);
        EXPECT_EQ(seen.speed[2], 12000);
        EXPECT_EQ(seen.speed[3], c.fiveG);
        // The station gives this hub no speed, and it reads as high speed under all three reports.
        EXPECT_EQ(seen.speed[4], 480000);
        // A hub's descriptors, whatever its speed; one without them keeps
        // the IDs its name carries.
        EXPECT_EQ(seen.vendor[0], 0x2109);
        EXPECT_EQ(seen.product[0], 0x0817);
        EXPECT_EQ(seen.manufacturer, "VIA Labs, Inc.");
        EXPECT_EQ(seen.productText, "USB3.0 Hub");
        EXPECT_EQ(seen.serial, "000000001");
        EXPECT_EQ(seen.vendor[1], 0x05E3);
        EXPECT_EQ(seen.product[1], 0x0610);
    }
}

// A hub driver that answers the describing requests with whatever the case
// says.
class Lying : public PortRequests {
public:
    // Each reply is held apart from the byte count reported for it, so a case can claim more or
    // less than it delivers. A reply left empty makes its request fail.
    std::vector<unsigned char> v2, device, languages, text;
    uint32_t v2Returned = 0, deviceReturned = 0, languagesReturned = 0, textReturned = 0;
    std::vector<uint16_t> languagesAsked;

    uint32_t Send(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                  uint32_t* returned) override {
        const std::vector<unsigned char>* reply = &v2;
        uint32_t count = v2Returned;
        if (code == kIoctlUsbGetDescriptorFromNodeConnection) {
            const unsigned char* request = static_cast<const unsigned char*>(in);
            // The descriptor type is the high byte of the little-endian value field and the index
            // the low one. Type 1 selects the device descriptor; otherwise index 0 selects the
            // language list and other indexes the one shared text.
            const uint8_t type = request[kDescRequestValueOffset + 1];
            const uint8_t index = request[kDescRequestValueOffset];
            reply = type == 1 ? &device : index == 0 ? &languages : &text;
            count = type == 1 ? deviceReturned : index == 0 ? languagesReturned : textReturned;
            // Bytes 8 and 9 hold the language ID, low byte first: 0x07, 0x04 gives 0x0407. The
            // language list request itself is not recorded.
            if (type == 3 && index != 0) languagesAsked.push_back(static_cast<uint16_t>(request[8] | request[9] << 8));
        }
        if (reply->empty()) return kErrorGenFailure;
        (void)inSize;
        // The filler makes bytes past the reply nonzero, so a reader that trusts a false count
        // picks up visible garbage instead of harmless zeros.
        std::memset(out, 0xCC, outSize);
        // The copy is bounded by the caller's buffer even when the count reported afterwards is
        // not.
        std::memcpy(out, reply->data(), reply->size() < outSize ? reply->size() : outSize);
        *returned = count;
        return 0;
    }
};

// A reply carries the request header before the descriptor, so the bytes start at
// kDescRequestDataOffset, and the counts in the cases include that offset.
std::vector<unsigned char> Descriptor(std::vector<unsigned char> bytes) {
    std::vector<unsigned char> reply(kDescRequestDataOffset + bytes.size(), 0);
    for (std::size_t i = 0; i < bytes.size(); ++i) reply[kDescRequestDataOffset + i] = bytes[i];
    return reply;
}

std::vector<unsigned char> DeviceDescriptor() {
    // Vendor and product are little-endian: 0x09, 0x21 is 0x2109 and 0x17, 0x08 is 0x0817. The
    // string indexes 1, 2 and 3 are nonzero, so the strings are asked for too.
    return Descriptor({18, 1, 0, 3, 9, 0, 3, 9, 0x09, 0x21, 0x17, 0x08, 0, 0, 1, 2, 3, 1});
}

TEST(PortDescription, RepliesThatLieTellNothingTheyDoNotHold) {
    struct Case {
        const char* name;
        void (*shape)(Lying&);
        int32_t speed, vendor;
        std::string product;
    };
    const Case cases[] = {
        {"a whole V2 record, SuperSpeed", [](Lying& l) {
             l.v2 = {1, 0, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0};
             l.v2Returned = 16;
         }, 5000000, -1, ""},
        {"a V2 record cut before its flags", [](Lying& l) {
             l.v2 = {1, 0, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0};
             // The same bytes as above, but one fewer is claimed, which leaves the last four-byte
             // field incomplete: the speed stays 0.
             l.v2Returned = 15;
         }, 0, -1, ""},
        {"a device descriptor cut short", [](Lying& l) {
             l.device = DeviceDescriptor();
             // One byte short of the 18 a device descriptor has, so not even the vendor ID, which
             // did arrive, is taken.
             l.deviceReturned = kDescRequestDataOffset + 17;
         }, 0, -1, ""},
        {"a device descriptor of the wrong type", [](Lying& l) {
             l.device = DeviceDescriptor();
             l.device[kDescRequestDataOffset + 1] = 2;
             l.deviceReturned = kDescRequestDataOffset + 18;
         }, 0, -1, ""},
        {"a count beyond the buffer, a string longer than the reply", [](Lying& l) {
             l.device = DeviceDescriptor();
             l.deviceReturned = 0xFFFFFFFFu;
             l.languages = Descriptor({4, 3, 0x07, 0x04});
             l.languagesReturned = kDescRequestDataOffset + 4;
             // bLength claims 255 bytes but the reply holds 8. Less the two header bytes, 6
             // remain: the three units of "Hub".
             l.text = Descriptor({255, 3, 'H', 0, 'u', 0, 'b', 0});
             l.textReturned = kDescRequestDataOffset + 8;
         }, 0, 0x2109, "Hub"},
        {"a string of odd length, one with a zero unit inside", [](Lying& l) {
             l.device = DeviceDescriptor();
             l.deviceReturned = kDescRequestDataOffset + 18;
             // bLength 7 leaves 5 bytes after the header: two whole units, "OK", and half of the
             // third, which is dropped.
             l.text = Descriptor({7, 3, 'O', 0, 'K', 0, '!', 0, 0, 0, 'x', 0});
             l.textReturned = kDescRequestDataOffset + 12;
         }, 0, 0x2109, "OK"},
        {"a string descriptor of bLength 0 or 1", [](Lying& l) {
             l.device = DeviceDescriptor();
             l.deviceReturned = kDescRequestDataOffset + 18;
             // bLength 1 is less than the two header bytes, so subtracting them unchecked would go
             // below zero. The text must come out empty while the vendor ID stands.
             l.text = Descriptor({1, 3, 'x', 0});
             l.textReturned = kDescRequestDataOffset + 4;
         }, 0, 0x2109, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh hub for each case: whatever its shape does not fill in stays empty and fails.
        Lying hub;
        c.shape(hub);
        DeviceDescription description;
        ReadPortDescription(hub, 1, true, &description);
        // Speed 0 and vendor -1 are what a description holds when no reply could be used.
        EXPECT_EQ(description.speedKbps, c.speed);
        EXPECT_EQ(description.vendorId, c.vendor);
        EXPECT_EQ(std::string(description.product.begin(), description.product.end()), c.product);
        // The language the hub listed first, else US English.
        for (uint16_t language : hub.languagesAsked) EXPECT_EQ(language, hub.languages.empty() ? 0x0409 : 0x0407);
    }
}

}  // namespace
