// The scan fuzzer's input, read the way the fuzzer reads it: two bytes
// (little endian) give the length of the topology part, which follows and
// builds a topology for the simulated platform; the rest decides the
// requests in order (answered truly, failed, or answered and scribbled
// over). Shared with the Windows harness, which replays the corpus through
// the DLL.
#ifndef VORN_FUZZ_SCAN_INPUT_H
#define VORN_FUZZ_SCAN_INPUT_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scan/reply.h"
#include "sim/sim_platform.h"
#include "sim/sim_topology.h"
#include "text/text_convert.h"

namespace vorn {
namespace fuzzinput {

using namespace vorn::sim;

// Turns input bytes into a simulated USB topology and into a platform that bends the simulation's
// answers. Split makes two Bytes readers: Builder reads the first into a Topology, and
// FuzzPlatform, wrapped around the SimPlatform made from it, draws from the second for the
// requests it decides. Builder and FuzzPlatform hold their reader by reference, so it must outlive
// them. Each draw moves the reader on, so the order of draws is the input format: adding, dropping
// or swapping one changes what a corpus file means from that point on.
class Bytes {
public:
    Bytes(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    // Past the end this returns 0 and leaves m_at where it is, so callers need no check of their
    // own.
    uint8_t U8() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
    // One byte serves the draw, so the result stays below 256 however large n is; 200 with n = 6
    // gives 2. n = 0 gives 0 and uses no byte.
    unsigned Below(unsigned n) { return n == 0 ? 0 : U8() % n; }
    // Only the low three bits count: 0x0D gives 5, true for Chance(6) and false for Chance(5). The
    // zeros after the input's end make every nonzero chance true.
    bool Chance(unsigned inEight) { return (U8() & 7u) < inEight; }
    bool Empty() const { return m_at >= m_size; }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// Pieces of the texts real machines answer with, so short inputs reach the
// interesting branches (target prefix, device namespace, separators).
static const char* const kPieces[] = {
    "USB\\VID_5A17&PID_C003", "usb\\vid_5a17&pid_c003", "&REV_0100", "USB\\VID_046D&PID_C077", "\\\\?\\usb#",
    "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", "USB#ROOT_HUB30#4&1&0", "{36FC9E60-C465-11CF-8056-444553540000}\\",
    "0001", "\\", "/", "..", "HUB", "\xC3\xBC", "\xE6\x97\xA5",
};

// The bound longest applies only to the rarer runs of mode 2; raw units stop at 63 and the last
// mode joins one to four pieces. An exhausted reader picks mode 0, the empty text.
inline WideString Text(Bytes& in, std::size_t longest) {
    WideString text;
    const unsigned mode = in.Below(4);
    if (mode == 0) return text;
    if (mode == 1) {
        // Raw code units: surrogates, zeros, anything.
        std::size_t n = in.Below(64);
        for (std::size_t i = 0; i < n; ++i) text += static_cast<USB_WCHAR>(in.U16());
        return text;
    }
    if (mode == 2) {
        // Long runs around every buffer's edge.
        std::size_t n = 240 + in.Below(32);
        // One run in eight swaps the 240 to 271 units for a length from 0 to longest, both
        // included.
        if (in.Chance(1)) n = in.U16() % (longest + 1);
        return WideString(n, static_cast<USB_WCHAR>('a' + in.Below(26)));
    }
    const unsigned pieces = 1 + in.Below(4);
    for (unsigned i = 0; i < pieces; ++i) text += Utf8ToUtf16(kPieces[in.Below(sizeof kPieces / sizeof kPieces[0])]);
    return text;
}

inline void MaybeFail(Bytes& in, Failure& failure) {
    // An exhausted reader passes both chances, so every failure asked for after the topology part
    // has run out is set to 31.
    if (in.Chance(1)) failure.Set(in.Chance(4) ? 31 : in.U32());
}

class Builder {
public:
    explicit Builder(Bytes& in) : m_in(in) {}

    Topology Build() {
        Topology t;
        // BuildPort appends devices through this pointer, so it must be set before the first hub
        // is built.
        m_topology = &t;
        const unsigned controllers = m_in.Below(4);
        for (unsigned i = 0; i < controllers; ++i) {
            HostController hc;
            hc.hasDescription = m_in.Chance(6);
            if (hc.hasDescription) hc.description = Text(m_in, 600);
            hc.interfacePath = Utf8ToUtf16("\\\\?\\pci#hc" + std::to_string(i));
            // This can make the path empty or equal to another controller's, which the numbered
            // default cannot.
            if (m_in.Chance(1)) hc.interfacePath = Text(m_in, 600);
            if (m_in.Chance(7)) hc.rootHub = BuildHub(0, true);
            MaybeFail(m_in, hc.failInterfaceDetail);
            MaybeFail(m_in, hc.failOpen);
            MaybeFail(m_in, hc.failRootHubName);
            t.hostControllers.push_back(std::move(hc));
        }
        // Devices appended after all the ports are built shift no index a port already holds, and
        // no port refers to them.
        const unsigned extra = m_in.Below(4);
        for (unsigned i = 0; i < extra; ++i) t.devices.push_back(BuildDevice());
        MaybeFail(m_in, t.failHostControllerList);
        MaybeFail(m_in, t.failDeviceList);
        return t;
    }

private:
    std::unique_ptr<Hub> BuildHub(int depth, bool root) {
        std::unique_ptr<Hub> hub(new Hub);
        // Counted before naming, and a root hub is built before those below it, so the first hub
        // of a topology is RH1 unless it gets a free text. The scan fuzzer's prefilled map key
        // relies on that name.
        ++m_hubs;
        hub->name = m_in.Chance(6) ? Utf8ToUtf16((root ? "RH" : "H") + std::to_string(m_hubs)) : Text(m_in, 600);
        hub->driverKey = Utf8ToUtf16("hubkey" + std::to_string(m_hubs));
        // A chain far deeper than USB allows, now and then.
        const bool chain = depth == 0 && m_in.Chance(1);
        unsigned ports = chain ? 1 : m_in.Below(6);
        for (unsigned i = 0; i < ports && m_nodes < 200; ++i) {
            // Counted before the recursion, so hubs further down see the same total and the limit
            // of 200 holds across all controllers. Hubs made by BuildChainHub add nothing to it.
            ++m_nodes;
            // Passing 40 switches BuildPort to its chain branch, a depth that ordinary hubs, which
            // end at 5, do not reach.
            hub->ports.push_back(BuildPort(chain ? 40 : depth));
        }
        hub->portCount = static_cast<uint32_t>(hub->ports.size());
        // Claims ports the hub does not hold, while the sum stays within 255: with 5 real ports
        // Below(251) adds at most 250.
        if (m_in.Chance(1)) hub->portCount += m_in.Below(256 - hub->portCount);
        MaybeFail(m_in, hub->failOpen);
        MaybeFail(m_in, hub->failNodeInfo);
        return hub;
    }

    Port BuildPort(int depth) {
        Port port;
        // At depth 40 and beyond Below(1) can only give 0, yet it still uses up a byte.
        switch (m_in.Below(depth >= 40 ? 1 : 4)) {
            case 0:
                // Calls BuildChainHub, which calls back here one level deeper: a start at 40 gives
                // hubs at depths 41 to 80, forty below the root hub.
                if (depth >= 40 && depth < 80) {
                    port.status = 1;
                    port.isHub = true;
                    port.hub = BuildChainHub(depth + 1);
                }
                break;
            case 1:
                port.status = m_in.Chance(4) ? 1 : m_in.U32();
                break;
            case 2:
                port.status = 1;
                // At depth 5 the port stays connected but holds neither hub nor device, which ends
                // the ordinary recursion.
                if (depth < 5) {
                    port.isHub = true;
                    port.hub = BuildHub(depth + 1, false);
                }
                break;
            default:
                port.status = 1;
                port.config = static_cast<uint8_t>(m_in.Chance(6) ? 1 : m_in.U8());
                // The index is taken before the push, so it is the new device's own place: with
                // three devices present it is 3.
                port.device = static_cast<int>(m_topology->devices.size());
                m_topology->devices.push_back(BuildDevice());
                break;
        }
        // Drawn after the contents are settled, so a port with a hub or device behind it may
        // report a status that contradicts it.
        if (m_in.Chance(1)) port.status = m_in.U32();
        MaybeFail(m_in, port.failConnectionInfo);
        MaybeFail(m_in, port.failDriverKey);
        MaybeFail(m_in, port.failConnectionName);
        return port;
    }

    std::unique_ptr<Hub> BuildChainHub(int depth) {
        std::unique_ptr<Hub> hub(new Hub);
        ++m_hubs;
        hub->name = Utf8ToUtf16("C" + std::to_string(m_hubs));
        hub->driverKey = Utf8ToUtf16("chainkey" + std::to_string(m_hubs));
        // The hub at depth 80 gets no port and so ends the chain.
        if (depth < 80) hub->ports.push_back(BuildPort(depth));
        hub->portCount = static_cast<uint32_t>(hub->ports.size());
        return hub;
    }

    Device BuildDevice() {
        Device d;
        ++m_devices;
        d.driverKey = m_in.Chance(6) ? Utf8ToUtf16("devkey" + std::to_string(m_devices)) : Text(m_in, 600);
        std::vector<WideString> ids;
        const unsigned n = m_in.Below(3);
        for (unsigned i = 0; i < n; ++i) ids.push_back(Text(m_in, 600));
        // One time in eight the property is a bare text instead of a string list built by
        // MultiString.
        d.hardwareIdProperty = m_in.Chance(1) ? Text(m_in, 600) : MultiString(ids);
        d.interfacePath = m_in.Chance(6) ? Utf8ToUtf16("\\\\?\\usb#dev" + std::to_string(m_devices)) : Text(m_in, 2000);
        d.listed = m_in.Chance(7);
        d.hasInterface = m_in.Chance(7);
        if (m_in.Chance(1)) {
            d.hasReportedDetailSize = true;
            d.reportedDetailSize = m_in.Chance(4) ? m_in.Below(16) : m_in.U32();
        }
        MaybeFail(m_in, d.failDriver);
        MaybeFail(m_in, d.failHardwareId);
        MaybeFail(m_in, d.failInterfaceDetail);
        return d;
    }

    Bytes& m_in;
    Topology* m_topology = nullptr;
    unsigned m_hubs = 0, m_devices = 0, m_nodes = 0;
};

// Answers through the simulated platform, as the input decides.
class FuzzPlatform : public UsbPlatform {
public:
    FuzzPlatform(SimPlatform& sim, Bytes& in) : m_sim(sim), m_in(in) {}

    DevInfoList GetClassDevs(const USB_GUID& classGuid, uint32_t flags) override {
        // Only failure is acted on here; a Scribble outcome passes the list on unchanged.
        if (Decide() == Outcome::Fail) return kInvalidDevInfo;
        return Pass(m_sim.GetClassDevs(classGuid, flags));
    }
    bool EnumDeviceInterfaces(DevInfoList list, const SpDevinfoData* devInfo, const USB_GUID& guid, uint32_t index,
                              SpDeviceInterfaceData* data) override {
        Outcome outcome = Decide();
        if (outcome == Outcome::Fail) return false;
        bool ok = Pass(m_sim.EnumDeviceInterfaces(list, devInfo, guid, index, data));
        // Only the class GUID is altered, so the other fields, which later requests hand back to
        // the simulation, stay as it wrote them.
        if (ok && outcome == Outcome::Scribble) Scribble(&data->InterfaceClassGuid, sizeof data->InterfaceClassGuid);
        return ok;
    }
    bool EnumDeviceInfo(DevInfoList list, uint32_t index, SpDevinfoData* devInfo) override {
        Outcome outcome = Decide();
        if (outcome == Outcome::Fail) return false;
        bool ok = Pass(m_sim.EnumDeviceInfo(list, index, devInfo));
        if (ok && outcome == Outcome::Scribble) Scribble(&devInfo->ClassGuid, sizeof devInfo->ClassGuid);
        return ok;
    }
    bool GetDeviceInterfaceDetail(DevInfoList list, const SpDeviceInterfaceData* data, void* detail, uint32_t size,
                                  uint32_t* required, SpDevinfoData* devInfo) override {
        Outcome outcome = Decide();
        if (outcome == Outcome::Fail) return false;
        bool ok = Pass(m_sim.GetDeviceInterfaceDetail(list, data, detail, size, required, devInfo));
        if (outcome == Outcome::Scribble) {
            // Does not depend on ok, because a size query without a buffer reports failure even
            // when it has delivered the size.
            if (!detail && required) *required = m_in.Chance(4) ? m_in.Below(16) : m_in.U32();
            if (detail && ok) Scribble(detail, size);
        }
        return ok;
    }
    bool GetDeviceRegistryProperty(DevInfoList list, const SpDevinfoData* devInfo, uint32_t property,
                                   uint32_t* regType, void* buffer, uint32_t size, uint32_t* required) override {
        Outcome outcome = Decide();
        if (outcome == Outcome::Fail) return false;
        bool ok = Pass(m_sim.GetDeviceRegistryProperty(list, devInfo, property, regType, buffer, size, required));
        if (ok && outcome == Outcome::Scribble) Scribble(buffer, size);
        return ok;
    }
    // Takes no decision, so an injected failure cannot keep a list open: what remains open at the
    // end was never released by the scan. CloseHandle does the same for handles.
    bool DestroyDeviceInfoList(DevInfoList list) override { return m_sim.DestroyDeviceInfoList(list); }
    Handle CreateFile(const USB_WCHAR* path, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t flags) override {
        if (Decide() == Outcome::Fail) return kInvalidHandle;
        const WideString& kDeviceNamespace = WideDeviceNamespacePrefix();
        const WideString name = path ? WideString(path) : WideString();
        // Paths are noted before the simulation is asked, so refused ones count too, and the
        // prefix is cut off because hub name replies are written without it.
        if (name.compare(0, kDeviceNamespace.size(), kDeviceNamespace) == 0 && m_openedHubs.size() < 64) {
            m_openedHubs.push_back(name.substr(kDeviceNamespace.size()));
        }
        return Pass(m_sim.CreateFile(path, access, share, disposition, flags));
    }
    bool CloseHandle(Handle handle) override { return m_sim.CloseHandle(handle); }
    bool DescribeDevice(DevInfoList list, const SpDevinfoData* devInfo, DeviceDescription* description) override {
        return m_sim.DescribeDevice(list, devInfo, description);
    }
    bool DescribePort(Handle hub, uint32_t connectionIndex, bool isHub, DeviceDescription* description) override {
        return m_sim.DescribePort(hub, connectionIndex, isHub, description);
    }
    bool DeviceIoControl(Handle handle, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                         uint32_t* returned) override {
        Outcome outcome = Decide();
        if (outcome == Outcome::Fail) return false;
        // A hub whose port count was scribbled over is asked about ports it
        // does not have; its driver refuses them, as a real one would.
        const bool portRequest = code == kIoctlUsbGetNodeConnectionInformationEx ||
                                 code == kIoctlUsbGetNodeConnectionDriverkeyName || code == kIoctlUsbGetNodeConnectionName;
        auto known = m_portCounts.find(handle);
        if (portRequest && in && inSize >= 4 && known != m_portCounts.end()) {
            uint32_t index;
            std::memcpy(&index, in, sizeof index);
            // If a hub of 4 ports was made to claim 9, requests for 5 to 9 end here. An index
            // above 255 still goes to the simulation.
            if (index > known->second && index <= 255) return Own(kErrorInvalidParameter);
        }
        bool ok = Pass(m_sim.DeviceIoControl(handle, code, in, inSize, out, outSize, returned));
        // Must come before the Scribble below, which may overwrite this very byte in the reply.
        if (ok && code == kIoctlUsbGetNodeInformation && out && outSize > kNodeInfoNumberOfPortsOffset) {
            m_portCounts[handle] = static_cast<unsigned char*>(out)[kNodeInfoNumberOfPortsOffset];
        }
        if (ok && code == kIoctlUsbGetNodeConnectionName && out && outSize >= kConnNameOffset) {
            // The name of a hub opened before: a port leading back up the
            // tree. Once sticky, every later hub name request answers it.
            if (outcome == Outcome::Scribble && !m_openedHubs.empty() && m_in.Chance(4)) {
                m_echo = m_openedHubs[m_in.Below(static_cast<unsigned>(m_openedHubs.size()))];
                // Drawn anew with every echo, so a later one can also end the sticky state.
                m_sticky = m_in.Chance(2);
                WriteName(out, outSize, m_echo);
                return ok;
            }
            // Applies to truly answered requests as well, so it outlasts the input. If the echoed
            // hub has a hub port, the tree leads into itself at every level and only the scan's
            // own limit ends it.
            if (m_sticky) {
                WriteName(out, outSize, m_echo);
                return ok;
            }
        }
        if (ok && outcome == Outcome::Scribble) Scribble(out, outSize);
        return ok;
    }
    // A request failed here never reached the simulation, which has no error for it. The error
    // stays readable until the next decided request, even across a close.
    uint32_t GetLastError() override { return m_ownError ? m_error : m_sim.GetLastError(); }

private:
    enum class Outcome { Pass, Fail, Scribble };

    Outcome Decide() {
        m_ownError = false;
        const uint8_t b = m_in.U8();
        // Of 256 byte values 160 pass, 40 fail and 56 scribble. Zero has to remain a pass, since
        // that is what an exhausted reader yields.
        if (b < 160) return Outcome::Pass;
        if (b < 200) {
            static const uint32_t kErrors[] = {2, 5, 13, 31, 87, 122, 259, 1167};
            m_ownError = true;
            // The 40 failing values spread evenly, five to each error: 165 % 8 is 5, which picks
            // 122.
            m_error = kErrors[b % 8];
            return Outcome::Fail;
        }
        return Outcome::Scribble;
    }
    bool Own(uint32_t error) {
        m_ownError = true;
        m_error = error;
        return false;
    }
    template <typename T>
    T Pass(T result) {
        m_ownError = false;
        return result;
    }

    static void WriteName(void* out, uint32_t outSize, const WideString& name) {
        unsigned char* bytes = static_cast<unsigned char*>(out);
        // The loop runs one past the name to add the terminator, but a name that does not fit is
        // cut off without one: room for three units turns RH12 into RH1. Bytes before
        // kConnNameOffset keep what the simulation wrote.
        for (std::size_t i = 0; i <= name.size() && kConnNameOffset + 2 * i + 2 <= outSize; ++i) {
            const uint16_t unit = i < name.size() ? static_cast<uint16_t>(name[i]) : 0;
            std::memcpy(bytes + kConnNameOffset + 2 * i, &unit, sizeof unit);
        }
    }

    // Overwrites parts of a reply within the buffer the caller gave.
    void Scribble(void* buffer, uint32_t size) {
        // Guards the modulo below against a size of zero, and lets queries without a buffer
        // through untouched.
        if (!buffer || size == 0) return;
        unsigned char* bytes = static_cast<unsigned char*>(buffer);
        const unsigned patches = 1 + m_in.Below(4);
        for (unsigned p = 0; p < patches; ++p) {
            const uint32_t at = m_in.U16() % size;
            switch (m_in.Below(4)) {
                case 0:  // one byte
                    bytes[at] = m_in.U8();
                    break;
                case 1: {  // a 32-bit value: a count, status or length
                    const uint32_t value = m_in.U32();
                    // Written lowest byte first and cut at the buffer's end: 0x104 becomes 04 01
                    // 00 00, or just 04 at the last byte.
                    for (uint32_t i = 0; i < 4 && at + i < size; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
                    break;
                }
                case 2:  // no terminator from here to the end
                    // Even offsets get 0x5B and odd ones 0x01, so no byte is zero and no 16-bit
                    // unit can end a text, wherever the run starts.
                    for (uint32_t i = at; i < size; ++i) bytes[i] = static_cast<unsigned char>(i % 2 ? 0x00 : 'Z') | 0x01;
                    break;
                default:  // zeros
                    std::memset(bytes + at, 0, std::min<uint32_t>(size - at, 1 + m_in.Below(16)));
                    break;
            }
        }
    }

    SimPlatform& m_sim;
    Bytes& m_in;
    bool m_ownError = false;
    uint32_t m_error = 0;
    std::map<Handle, uint32_t> m_portCounts;  // as the hub told them, before any scribbling
    std::vector<WideString> m_openedHubs;
    WideString m_echo;
    bool m_sticky = false;
};

// The two parts of an input.
struct Parts {
    // Both readers point into the fuzzer's own buffer without copying, so it must stay alive while
    // they are used.
    Bytes topology;
    Bytes calls;
};
inline Parts Split(const uint8_t* data, std::size_t size) {
    std::size_t topologySize = size >= 2 ? static_cast<std::size_t>(data[0] | (data[1] << 8)) : 0;
    const std::size_t rest = size >= 2 ? size - 2 : 0;
    // A length that claims too much takes all that is left: 10 bytes claiming 32 give the topology
    // 8 and the requests none, so each is answered truly.
    if (topologySize > rest) topologySize = rest;
    // With fewer than two bytes this points at the end of the input, and both readers start out
    // empty.
    const uint8_t* start = data + (size >= 2 ? 2 : size);
    return Parts{Bytes(start, topologySize), Bytes(start + topologySize, rest - topologySize)};
}

}  // namespace fuzzinput
}  // namespace vorn

#endif  // VORN_FUZZ_SCAN_INPUT_H
