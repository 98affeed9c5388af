// The station's read-out of a finished tree (station/readout.h), over
// hand-built trees that the manager's walk has numbered and mapped: which
// nodes a host gets, read through the map alone (usbscan) and from the
// root (the C interface), with one rule and one depth bound for both.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "hand_tree.h"
#include "station/readout.h"

namespace {

using vorn::station::NodeFacts;

// A host's nodes as the C interface keeps them (in reading order, linked),
// counting what it hands out.
struct Node : NodeFacts {
    const Node* parent = nullptr;
    std::vector<const Node*> children;
};

class Sink : public vorn::station::NodeSink {
public:
    NodeFacts& Add(NodeFacts* parent, uint32_t) override {
        nodes.emplace_back();
        Node& node = nodes.back();
        if (parent) {
            node.parent = static_cast<Node*>(parent);
            static_cast<Node*>(parent)->children.push_back(&node);
        } else {
            tops.push_back(&node);
        }
        return node;
    }
    bool KeepsMap() const override { return true; }

    std::deque<Node> nodes;
    std::vector<const Node*> tops;
};

class NodeTree : public vorn::station::Tree {
public:
    std::size_t ChildCount(const NodeFacts& node) const override {
        return static_cast<const Node&>(node).children.size();
    }
    const NodeFacts& Child(const NodeFacts& node, std::size_t index) const override {
        return *static_cast<const Node&>(node).children[index];
    }
};

// The root hubs of what a sink took: the tops, or the controllers'
// children where the root came first.
std::vector<const NodeFacts*> RootHubsOf(const Sink& sink) {
    std::vector<const NodeFacts*> roots;
    for (const Node* top : sink.tops) {
        if (top->type != USB_TYPE_ROOT) {
            roots.push_back(top);
            continue;
        }
        for (const Node* controller : top->children)
            roots.insert(roots.end(), controller->children.begin(), controller->children.end());
    }
    return roots;
}

// "5 5-2 5-2.1 ..." : every node at or below the root hubs with its port
// key, in reading order, and the depth below its root hub of the deepest.
void Keys(const Node& node, int depth, std::string& out, int& deepest) {
    out += (out.empty() ? "" : " ") + node.portKey;
    if (depth > deepest) deepest = depth;
    for (const Node* child : node.children) Keys(*child, depth + 1, out, deepest);
}

class ReadoutTest : public vorn::testing::HandTree {
protected:
    // The read-out both ways, which must agree at and below the root hubs.
    struct Read {
        Sink sink;
        vorn::station::Readout readout;
        std::string keys;
        int deepest = -1;
    };
    void ReadBothWays(Read& mapOnly, Read& fromRoot) {
        Walk();
        mapOnly.readout = vorn::station::ReadTree(map, nullptr, mapOnly.sink);
        fromRoot.readout = vorn::station::ReadTree(map, root, fromRoot.sink);
        for (Read* read : {&mapOnly, &fromRoot}) {
            for (const NodeFacts* rootHub : RootHubsOf(read->sink))
                Keys(static_cast<const Node&>(*rootHub), 0, read->keys, read->deepest);
        }
        EXPECT_EQ(mapOnly.keys, fromRoot.keys);
        EXPECT_EQ(mapOnly.deepest, fromRoot.deepest);
        EXPECT_EQ(mapOnly.readout.hubsRead, fromRoot.readout.hubsRead);
    }
};

// Two root hubs with one device path (a platform that reads one twice, or
// two that read none): the map holds the first; the second is left out with
// everything below it, boards and hubs, so that no board lacks a port key,
// whether the host reads through the map or from the root.
TEST_F(ReadoutTest, ARootHubTheMapDoesNotHoldIsLeftOutWithEverythingBelowIt) {
    CUSBDevice* first = Add(Controller("A"), USB_TYPE_ROOT_HUB, "usb5");
    Add(first, USB_TYPE_NO_DEVICE);
    CUSBDevice* hub = Add(first, USB_TYPE_HUB, "hub-a");
    Add(hub, USB_TYPE_BURN_DEVICE);
    Add(hub, USB_TYPE_OTHER_DEVICE);
    CUSBDevice* second = Add(Controller("B"), USB_TYPE_ROOT_HUB, "usb5");
    Add(second, USB_TYPE_BURN_DEVICE);
    Add(Add(second, USB_TYPE_HUB, "hub-b"), USB_TYPE_BURN_DEVICE);

    Read mapOnly, fromRoot;
    ReadBothWays(mapOnly, fromRoot);
    EXPECT_EQ(mapOnly.keys, "5 5-1 5-2 5-2.1 5-2.2");
    EXPECT_EQ(mapOnly.sink.nodes.size(), 5u);
    // The root, both controllers (the second now without its root hub).
    EXPECT_EQ(fromRoot.sink.nodes.size(), 8u);
    ASSERT_EQ(fromRoot.sink.tops.size(), 1u);
    ASSERT_EQ(fromRoot.sink.tops[0]->children.size(), 2u);
    EXPECT_TRUE(fromRoot.sink.tops[0]->children[1]->children.empty());

    for (Read* read : {&mapOnly, &fromRoot}) {
        const std::vector<const NodeFacts*> burn = vorn::station::BurnDevices(NodeTree(), RootHubsOf(read->sink));
        ASSERT_EQ(burn.size(), 1u);
        EXPECT_EQ(burn[0]->portKey, "5-2.1");
        const vorn::station::Summary counts = vorn::station::CountPorts(NodeTree(), RootHubsOf(read->sink));
        EXPECT_EQ(counts.hubs, 2);
        EXPECT_EQ(counts.burning, 1);
        EXPECT_EQ(counts.devices, 1);
        EXPECT_EQ(counts.empty, 1);
        // The map's entries in key order; the hub below the root hub left
        // out is there, without a place.
        ASSERT_EQ(read->readout.hubs.size(), 3u);
        EXPECT_EQ(read->readout.hubs[0].key, "hub-a");
        EXPECT_EQ(read->readout.hubs[0].node.portKey, "5-2");
        EXPECT_EQ(read->readout.hubs[0].node.parentHubPath, "usb5");
        EXPECT_EQ(read->readout.hubs[1].key, "hub-b");
        EXPECT_EQ(read->readout.hubs[1].node.portKey, "");
        EXPECT_EQ(read->readout.hubs[2].node.portKey, "5");
    }
}

// A chain of hubs deeper than any scan makes: both ways stop at the same
// depth below the root hub.
TEST_F(ReadoutTest, OneDepthBoundBelowTheRootHubWhicheverWayItIsRead) {
    CUSBDevice* node = Add(Controller("A"), USB_TYPE_ROOT_HUB, "usb1");
    for (int i = 0; i < vorn::station::kMaxDepth + 3; ++i) node = Add(node, USB_TYPE_HUB, "hub" + std::to_string(i));
    Add(node, USB_TYPE_BURN_DEVICE);

    Read mapOnly, fromRoot;
    ReadBothWays(mapOnly, fromRoot);
    EXPECT_EQ(mapOnly.deepest, vorn::station::kMaxDepth);
    EXPECT_EQ(mapOnly.sink.nodes.size(), static_cast<std::size_t>(vorn::station::kMaxDepth) + 1);
    EXPECT_EQ(fromRoot.sink.nodes.size(), static_cast<std::size_t>(vorn::station::kMaxDepth) + 3);
    EXPECT_EQ(mapOnly.readout.hubsRead, vorn::station::kMaxDepth + 1);
}

}  // namespace
