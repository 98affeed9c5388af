// The walk over hand-built trees: hub numbers, locations, port indices,
// the burning-device flag and the host's map.
#include <gtest/gtest.h>

#include "hand_tree.h"
#include "sim_scan.h"

namespace {

using vorn::testing::LogLines;

class WalkTest : public vorn::testing::HandTree {};

TEST_F(WalkTest, RootAloneCountsNothing) {
    EXPECT_EQ(Walk(), 0);
    EXPECT_TRUE(map.empty());
    EXPECT_TRUE(logger.Entries().empty());
    EXPECT_EQ(root->GetLocation(), "");
    EXPECT_EQ(root->GetHubNumber(), 0);
}

TEST_F(WalkTest, RootHubWithFourEmptyPorts) {
    CUSBDevice* hc = Controller("D");
    CUSBDevice* rh = Add(hc, USB_TYPE_ROOT_HUB, "\\\\.\\RH");
    for (int i = 0; i < 4; ++i) Add(rh, USB_TYPE_NO_DEVICE);

    // The result counts hubs: one root hub gives 1, and the controller and the four ports add
    // nothing.
    EXPECT_EQ(Walk(), 1);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("\\\\.\\RH"), rh);
    EXPECT_EQ(hc->GetLocation(), "D");
    EXPECT_EQ(hc->GetHubNumber(), 0);
    // A location is the parent's location, then /P and the index among the siblings: D, then /P0
    // for the controller's first child.
    EXPECT_EQ(rh->GetLocation(), "D/P0");
    EXPECT_EQ(rh->GetHubNumber(), 1);
    EXPECT_EQ(rh->GetPortIndex(), 0);
    for (int i = 0; i < 4; ++i) {
        CUSBDevice* port = rh->GetChildren()[i];
        EXPECT_EQ(port->GetHubNumber(), 1);
        EXPECT_EQ(port->GetPortIndex(), i);
        EXPECT_EQ(port->GetLocation(), "D/P0/P" + std::to_string(i));
    }
    EXPECT_TRUE(logger.Entries().empty());
}

TEST_F(WalkTest, LaterPortsTakeTheLastHubNumbered) {
    CUSBDevice* rh = Add(Controller("D"), USB_TYPE_ROOT_HUB, "\\\\.\\RH");
    CUSBDevice* p0 = Add(rh, USB_TYPE_NO_DEVICE);
    CUSBDevice* hub = Add(rh, USB_TYPE_HUB, "\\\\.\\H");
    CUSBDevice* h0 = Add(hub, USB_TYPE_OTHER_DEVICE);
    CUSBDevice* h1 = Add(hub, USB_TYPE_NO_DEVICE);
    CUSBDevice* p2 = Add(rh, USB_TYPE_OTHER_DEVICE);

    // The walk carries one running hub number: rh makes it 1, hub makes it 2, and it is still 2
    // when the walk comes back up to p2.
    EXPECT_EQ(Walk(), 2);
    EXPECT_EQ(rh->GetHubNumber(), 1);
    EXPECT_EQ(hub->GetHubNumber(), 2);
    EXPECT_EQ(hub->GetLocation(), "D/P0/P1");
    EXPECT_EQ(hub->GetPortIndex(), 0);  // containers get no index
    EXPECT_EQ(p0->GetHubNumber(), 1);
    EXPECT_EQ(h0->GetHubNumber(), 2);
    EXPECT_EQ(h0->GetLocation(), "D/P0/P1/P0");
    EXPECT_EQ(h1->GetLocation(), "D/P0/P1/P1");
    EXPECT_EQ(h1->GetPortIndex(), 1);
    EXPECT_EQ(p2->GetHubNumber(), 2);  // not its parent's 1
    EXPECT_EQ(p2->GetLocation(), "D/P0/P2");
    EXPECT_EQ(p2->GetPortIndex(), 2);
}

TEST_F(WalkTest, TwoControllersNumberDepthFirst) {
    CUSBDevice* rh1 = Add(Controller("A"), USB_TYPE_ROOT_HUB, "\\\\.\\RH1");
    CUSBDevice* hub = Add(rh1, USB_TYPE_HUB, "\\\\.\\H");
    CUSBDevice* rh2 = Add(Controller("B"), USB_TYPE_ROOT_HUB, "\\\\.\\RH2");
    CUSBDevice* port = Add(rh2, USB_TYPE_NO_DEVICE);

    EXPECT_EQ(Walk(), 3);
    EXPECT_EQ(rh1->GetHubNumber(), 1);
    EXPECT_EQ(hub->GetHubNumber(), 2);
    // Going level by level would have given rh2 the number 2; the walk finishes what is below
    // controller A first, so hub takes it.
    EXPECT_EQ(rh2->GetHubNumber(), 3);
    EXPECT_EQ(rh2->GetLocation(), "B/P0");
    EXPECT_EQ(port->GetLocation(), "B/P0/P0");
    EXPECT_EQ(port->GetHubNumber(), 3);
    EXPECT_EQ(map.size(), 3u);
}

TEST_F(WalkTest, BurnFlagOnlyOnDirectParents) {
    CUSBDevice* rh = Add(Controller("D"), USB_TYPE_ROOT_HUB, "\\\\.\\RH");
    CUSBDevice* withBurn = Add(rh, USB_TYPE_HUB, "\\\\.\\H1");
    Add(withBurn, USB_TYPE_OTHER_DEVICE);
    Add(withBurn, USB_TYPE_BURN_DEVICE);
    Add(withBurn, USB_TYPE_BURN_DEVICE);
    CUSBDevice* withOther = Add(rh, USB_TYPE_HUB, "\\\\.\\H2");
    Add(withOther, USB_TYPE_OTHER_DEVICE);
    Add(withOther, USB_TYPE_ERROR);

    Walk();
    EXPECT_EQ(withBurn->TestFlags(USB_FLAG_BURN_DEVICE_ATTACHED), 1);
    // rh's own children are hubs, and the flag that withBurn gets is not passed up to it.
    EXPECT_EQ(rh->TestFlags(USB_FLAG_BURN_DEVICE_ATTACHED), 0);
    EXPECT_EQ(withOther->TestFlags(USB_FLAG_BURN_DEVICE_ATTACHED), 0);
    EXPECT_EQ(withBurn->GetFlags(), USB_FLAG_BURN_DEVICE_ATTACHED);  // no other bit
}

TEST_F(WalkTest, DuplicateKeysKeepTheFirstEntry) {
    CUSBDevice* rh = Add(Controller("D"), USB_TYPE_ROOT_HUB, "\\\\.\\RH");
    CUSBDevice* first = Add(rh, USB_TYPE_HUB, "");
    CUSBDevice* second = Add(rh, USB_TYPE_HUB, "");
    CUSBDevice stranger;
    map["\\\\.\\RH"] = &stranger;  // held before the scan

    // A hub counts and takes a number even when its key is already in the map: rh meets the preset
    // entry, second meets first's empty path, and the count still reaches 3. Those two clashes
    // give the two log lines below.
    EXPECT_EQ(Walk(), 3);
    EXPECT_EQ(map.at("\\\\.\\RH"), &stranger);
    EXPECT_EQ(map.at(""), first);
    EXPECT_EQ(second->GetHubNumber(), 3);
    EXPECT_EQ(second->GetLocation(), "D/P0/P1");
    EXPECT_EQ(LogLines(logger.Entries()),
              (std::vector<std::string>{"I Insert hub to hubmap failed\n", "I Insert hub to hubmap failed\n"}));
}

TEST_F(WalkTest, IndicesOfTenAndMoreRenderInFull) {
    CUSBDevice* rh = Add(Controller("D"), USB_TYPE_ROOT_HUB, "\\\\.\\RH");
    for (int i = 0; i < 13; ++i) Add(rh, USB_TYPE_NO_DEVICE);
    Walk();
    // Thirteen children have the indices 0 to 12, so the last one shows that both digits are
    // written.
    EXPECT_EQ(rh->GetChildren()[12]->GetLocation(), "D/P0/P12");
    EXPECT_EQ(rh->GetChildren()[10]->GetPortIndex(), 10);
}

TEST_F(WalkTest, UnknownTypesAreLeavesAndControllersWithoutNameStartEmpty) {
    CUSBDevice* rh = Add(Controller(""), USB_TYPE_ROOT_HUB, "\\\\.\\RH");
    CUSBDevice* odd = Add(rh, static_cast<USB_DEVICE_TYPE>(8));
    Add(odd, USB_TYPE_HUB, "\\\\.\\hidden");  // below a leaf: never visited
    EXPECT_EQ(Walk(), 1);
    // An empty controller name leaves just the part added for the child.
    EXPECT_EQ(rh->GetLocation(), "/P0");
    EXPECT_EQ(odd->GetLocation(), "/P0/P0");
    EXPECT_EQ(map.count("\\\\.\\hidden"), 0u);
}

}  // namespace
