// The device node and its location path.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "device/location_path.h"
#include "device/usb_device.h"
#include "device/usb_device_details.h"

namespace {

using vorn::LocationPath;

// The details are a second interface of the scan's nodes: a host reaches
// them from IUSBDevice, the node stays an IUSBDevice like any other, and a
// node without them says so.
TEST(DeviceNode, DetailsAreASecondInterfaceOfScannedNodes) {
    // Lives on the stack and later becomes the parent of the detailed node, so its destructor at
    // the end of the test ends both.
    CUSBDevice plain(USB_TYPE_ROOT_HUB);
    EXPECT_EQ(IUSBDeviceDetails::Of(&plain), nullptr);
    EXPECT_EQ(IUSBDeviceDetails::Of(nullptr), nullptr);

    CUSBDetailedDevice* node = new CUSBDetailedDevice(USB_TYPE_UNCLASSIFIED);
    IUSBDevice* device = node;
    IUSBDeviceDetails* details = IUSBDeviceDetails::Of(device);
    // The details are a second base class, so their address may differ from that of the node. The
    // cast makes the same adjustment, and the two pointers can be compared.
    ASSERT_EQ(details, static_cast<IUSBDeviceDetails*>(node));
    EXPECT_EQ(details->GetVendorId(), -1);
    EXPECT_EQ(details->GetProductId(), -1);
    EXPECT_EQ(details->GetHardwareId(), "");
    EXPECT_EQ(details->GetProduct(), "");
    EXPECT_EQ(details->GetCause(), USB_CAUSE_NONE);
    // Set through the class and read through the interface pointer obtained earlier, which must
    // see the change because both refer to one object.
    node->SetCause(USB_CAUSE_HUB_OPEN_FAILED, 5);
    node->SetIds(0x5A17, 0xC003);
    EXPECT_EQ(details->GetCause(), USB_CAUSE_HUB_OPEN_FAILED);
    EXPECT_EQ(details->GetCauseDetail(), 5);
    EXPECT_EQ(details->GetVendorId(), 0x5A17);
    // Still an ordinary node, destroyed through IUSBDevice by its parent.
    EXPECT_EQ(device->GetType(), USB_TYPE_UNCLASSIFIED);
    // From here the parent owns the node. A delete in this test would destroy it twice.
    plain.AddChild(node);
}

TEST(DeviceNode, NewNodeIsEmpty) {
    // Both constructors must leave the same empty node. Each node is deleted at the end of its
    // round.
    for (CUSBDevice* node : {new CUSBDevice(), new CUSBDevice(USB_TYPE_ROOT_HUB)}) {
        IUSBDevice* device = node;
        EXPECT_EQ(device->GetName(), "");
        EXPECT_EQ(device->GetDevicePath(), "");
        EXPECT_EQ(device->GetLocation(), "");
        const unsigned char zero[16] = {};
        EXPECT_EQ(std::memcmp(device->GetClassGuid(), zero, 16), 0);
        EXPECT_EQ(device->GetHubNumber(), 0);
        EXPECT_EQ(device->GetPortIndex(), 0);
        EXPECT_EQ(device->GetChildCount(), 0u);
        EXPECT_EQ(device->GetChild(0), nullptr);
        // Every bit is asked for at once, so a single flag set by a constructor would fail this.
        EXPECT_EQ(device->TestFlags(0xFFFFFFFFu), 0);
        EXPECT_EQ(node->GetParent(), nullptr);
        delete node;
    }
    EXPECT_EQ(CUSBDevice().GetType(), USB_TYPE_UNCLASSIFIED);
    EXPECT_EQ(CUSBDevice(USB_TYPE_HUB).GetType(), USB_TYPE_HUB);
}

TEST(DeviceNode, FlagArithmetic) {
    CUSBDevice node;
    IUSBDevice& device = node;
    // Setting and clearing both answer the new flags: 0 | 6 is 6, then 6 with bit 2 cleared is 4.
    EXPECT_EQ(device.SetFlags(0x6), 6u);
    EXPECT_EQ(device.ClearFlags(0x2), 4u);
    EXPECT_EQ(device.TestFlags(0x2), 0);
    // Only 4 of the asked 6 is set, so one shared bit is enough for a yes.
    EXPECT_EQ(device.TestFlags(0x6), 1);  // a truth value, not the shared bits
    // An empty mask shares no bit with anything, so the answer is 0 whatever the flags are.
    EXPECT_EQ(device.TestFlags(0), 0);
    EXPECT_EQ(device.SetFlags(0x80000000u), 0x80000004u);
    EXPECT_EQ(device.ClearFlags(0xFFFFFFFFu), 0u);
}

TEST(DeviceNode, AccessorsReferToTheNodesOwnStorage) {
    CUSBDevice node;
    IUSBDevice& device = node;
    // The getter returns a reference, so assigning to the call changes the node itself.
    device.GetType() = USB_TYPE_BURN_DEVICE;
    EXPECT_EQ(node.GetType(), USB_TYPE_BURN_DEVICE);
    device.GetName() = "written through";
    EXPECT_EQ(node.GetName(), "written through");
    // Equal addresses show that interface and class hand out the same string, not a copy.
    EXPECT_EQ(&device.GetDevicePath(), &node.GetDevicePath());
    device.SetPortIndex(-7);
    EXPECT_EQ(device.GetPortIndex(), -7);
}

TEST(DeviceNode, GetChildIsBoundedByTheCount) {
    CUSBDevice parent;
    for (int i = 0; i < 3; ++i) {
        CUSBDevice* child = new CUSBDevice(USB_TYPE_NO_DEVICE);
        // The test makes both links itself: the child's pointer up here, the parent's entry, and
        // with it ownership, on the next line.
        child->SetParent(&parent);
        parent.AddChild(child);
    }
    EXPECT_EQ(parent.GetChildCount(), 3u);
    EXPECT_EQ(parent.GetChild(2), parent.GetChildren()[2]);
    EXPECT_EQ(parent.GetChild(3), nullptr);
    // Read as signed numbers, this index is -1 and the one below is the smallest int32_t. A signed
    // comparison with the count of 3 would let both through.
    EXPECT_EQ(parent.GetChild(UINT32_MAX), nullptr);
    EXPECT_EQ(parent.GetChild(0x80000000u), nullptr);
}

TEST(DeviceNode, SetDeviceInfoReplacesAllThree) {
    CUSBDevice node;
    USB_GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    node.SetDeviceInfo("USB\\VID_5A17&PID_C003", "\\\\?\\usb#x", guid);
    EXPECT_EQ(node.GetName(), "USB\\VID_5A17&PID_C003");
    EXPECT_EQ(node.GetDevicePath(), "\\\\?\\usb#x");
    EXPECT_EQ(std::memcmp(node.GetClassGuid(), &guid, 16), 0);
    USB_GUID zero;
    std::memset(&zero, 0, sizeof zero);
    // Empty values replace the old ones like any others; they do not mean "keep what is there".
    node.SetDeviceInfo("", "", zero);
    EXPECT_EQ(node.GetName(), "");
    EXPECT_EQ(node.GetDevicePath(), "");
    EXPECT_EQ(std::memcmp(node.GetClassGuid(), &zero, 16), 0);
}

// Counts constructions and destructions, to see that a subtree is
// destroyed exactly once.
struct CountedNode : CUSBDevice {
    // Shared by all counted nodes of the program, so a test must reset both before it counts.
    static int alive;
    static int destroyed;
    explicit CountedNode(USB_DEVICE_TYPE type) : CUSBDevice(type) { ++alive; }
    // Runs for a delete through a CUSBDevice pointer too, since the base destructor is virtual.
    // That is how nodes destroyed by their parent get counted.
    ~CountedNode() override {
        --alive;
        ++destroyed;
    }
};
int CountedNode::alive = 0;
int CountedNode::destroyed = 0;

// Creates a counted node that the parent owns and returns it, so that calls can be nested to build
// deeper trees. The location x/P1 gives each node path segments to release as well.
CUSBDevice* Attach(CUSBDevice* parent, USB_DEVICE_TYPE type) {
    CUSBDevice* child = new CountedNode(type);
    child->SetParent(parent);
    child->GetLocationPath()->ResetToText("x");
    child->GetLocationPath()->AppendNumber(1);
    parent->AddChild(child);
    return child;
}

TEST(DeviceNode, DestroyingANodeDestroysItsSubtreeOnce) {
    CountedNode::alive = CountedNode::destroyed = 0;
    CUSBDevice* root = new CountedNode(USB_TYPE_ROOT);
    for (int a = 0; a < 2; ++a) {
        CUSBDevice* hc = Attach(root, USB_TYPE_HOST_CONTROLLER);
        CUSBDevice* hub = Attach(hc, USB_TYPE_ROOT_HUB);
        for (int p = 0; p < 3; ++p) Attach(hub, USB_TYPE_NO_DEVICE);
    }
    // The root, and for each of two controllers the controller, its root hub and three ports: 1 +
    // 2 * (1 + 1 + 3) = 11.
    EXPECT_EQ(CountedNode::alive, 11);

    root->SetName("kept");
    root->SetFlags(0x30);
    root->SetHubNumber(4);
    // Destroys the ten nodes below the root but leaves the root and its own fields as they were,
    // which the checks that follow go through.
    root->DeleteChildren();
    EXPECT_EQ(CountedNode::alive, 1);
    EXPECT_EQ(CountedNode::destroyed, 10);
    EXPECT_EQ(root->GetChildCount(), 0u);
    EXPECT_EQ(root->GetType(), USB_TYPE_ROOT);
    EXPECT_EQ(root->GetName(), "kept");
    EXPECT_EQ(root->GetFlags(), 0x30u);
    EXPECT_EQ(root->GetHubNumber(), 4);

    CUSBDevice* hc = Attach(root, USB_TYPE_HOST_CONTROLLER);
    // The inner call runs first and returns the root hub, to which the outer one attaches a hub.
    // With the controller that makes three new nodes.
    Attach(Attach(hc, USB_TYPE_ROOT_HUB), USB_TYPE_HUB);
    delete root;
    EXPECT_EQ(CountedNode::alive, 0);
    // Ten from DeleteChildren, three attached since and the root itself: 14. A node destroyed
    // twice would raise this and take alive below 0.
    EXPECT_EQ(CountedNode::destroyed, 14);
}

TEST(LocationPath, Renders) {
    // The path starts with a text, or with a number if the flag is set, and the numbers are
    // appended in order. D with 0, 12 and 3 gives D/P0/P12/P3.
    struct Case {
        std::string firstText;
        bool firstIsNumber;
        std::vector<int32_t> numbers;
        std::string expected;
    };
    const Case cases[] = {
        {"D", false, {}, "D"},
        {"D", false, {0}, "D/P0"},
        {"D", false, {0, 5, 3}, "D/P0/P5/P3"},
        {"D", false, {0, 12, 3}, "D/P0/P12/P3"},
        {"D", false, {123}, "D/P123"},
        {"D", false, {-1}, "D/P-1"},
        {"D", false, {INT32_MIN, INT32_MAX}, "D/P-2147483648/P2147483647"},
        {"", false, {0, 5}, "/P0/P5"},
        {"", false, {}, ""},
        // A number first contributes its (empty) text: the rendering goes by position.
        {"", true, {4}, "/P4"},
    };
    for (const Case& c : cases) {
        LocationPath path;
        // This 3 does not show in the expected /P4, because the first segment is rendered by its
        // text and a number has none.
        if (c.firstIsNumber) path.AppendNumber(3);
        else path.ResetToText(c.firstText);
        for (int32_t n : c.numbers) path.AppendNumber(n);
        EXPECT_EQ(path.Render(), c.expected) << c.expected;
        // The second call may answer from the cache and must neither append to it nor lose it.
        EXPECT_EQ(path.Render(), c.expected) << "second rendering";
    }
    // A path without segments renders as an empty string, the same as one whose only text is
    // empty.
    LocationPath none;
    EXPECT_EQ(none.Render(), "");
}

TEST(LocationPath, CacheFollowsEveryChange) {
    LocationPath parent;
    parent.ResetToText("Host");
    parent.AppendNumber(0);

    LocationPath child;
    child.CopyFrom(parent);  // parent's cache was empty: both now hold it
    EXPECT_EQ(child.Render(), "Host/P0");
    EXPECT_EQ(parent.Render(), "Host/P0");
    // The child has just been rendered, so appending must drop its cached Host/P0. The parent must
    // keep its own.
    child.AppendNumber(7);
    EXPECT_EQ(child.Render(), "Host/P0/P7");
    EXPECT_EQ(parent.Render(), "Host/P0");

    const std::string& cached = child.Render();
    // Drops all three segments, Host, 0 and 7, and leaves the one new text.
    child.ResetToText("New");
    EXPECT_EQ(child.Segments().size(), 1u);
    EXPECT_EQ(child.Render(), "New");
    EXPECT_EQ(&cached, &child.Render());  // the same storage, refilled

    // Copying takes kinds and texts along.
    LocationPath copy;
    // Gives the copy a segment of its own, so that the size check below shows CopyFrom replaces
    // and does not append.
    copy.AppendNumber(9);
    copy.CopyFrom(child);
    ASSERT_EQ(copy.Segments().size(), 1u);
    EXPECT_EQ(copy.Segments()[0]->m_nKind, vorn::PathSegment::kText);
    EXPECT_EQ(copy.Segments()[0]->m_strText, "New");
    // Copying a path to itself must keep it: clearing the target before reading the source would
    // lose the text.
    copy.CopyFrom(copy);
    EXPECT_EQ(copy.Render(), "New");
}

TEST(LocationPath, NodeLocationIsItsPathsRendering) {
    CUSBDevice node;
    node.GetLocationPath()->ResetToText("Ctl");
    node.GetLocationPath()->AppendNumber(0);
    EXPECT_EQ(node.GetLocation(), "Ctl/P0");
    CUSBDevice other;
    // Takes over Ctl/P0, and the number appended next extends only the path of this node, giving
    // Ctl/P0/P12.
    other.CopyLocation(node.GetLocationPath());
    other.GetLocationPath()->AppendNumber(12);
    EXPECT_EQ(other.GetLocation(), "Ctl/P0/P12");
}

}  // namespace
