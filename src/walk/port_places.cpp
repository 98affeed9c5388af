#include "walk/port_places.h"

#include <algorithm>

namespace vorn {

PortPlace ChildPlace(const PortPlace& hub, int32_t hubNumber, const std::string& hubPath, uint32_t index) {
    PortPlace place;
    place.portNumber = static_cast<int32_t>(index + 1);
    // The root hub's ports start the chain after the "-"; every further
    // hub adds "." and its port.
    const std::string step = (hub.portNumber == 0 ? "-" : ".") + std::to_string(index + 1);
    if (!hub.portKey.empty()) place.portKey = hub.portKey + step;
    if (!hub.shortKey.empty()) place.shortKey = hub.shortKey + step;
    place.parentHubNumber = hubNumber;
    place.parentHubPath = hubPath;
    return place;
}

std::string RootKey(const std::string& rootHubName) {
    // Linux names the root hub of bus N "usbN", and the kernel's own device
    // names ("5-2.3") start with the bare bus number.
    if (rootHubName.size() > 3 && rootHubName.size() <= 13 && rootHubName.compare(0, 3, "usb") == 0 &&
        rootHubName[3] != '0' &&
        rootHubName.find_first_not_of("0123456789", 3) == std::string::npos) {
        return rootHubName.substr(3);
    }
    // Windows: "USB#ROOT_HUB30#4&2a6d1c3b&0&0#{f18a0e88-...}". The class
    // GUID at the end is the same for every hub, and "USB#" too.
    std::string key = rootHubName;
    const std::string head = "USB#";
    if (key.size() > head.size() && key.compare(0, head.size(), head) == 0) key.erase(0, head.size());
    std::size_t guid = key.rfind("#{");
    if (guid != std::string::npos && guid > 0 && key.back() == '}') key.resize(guid);
    return key;
}

std::vector<std::string> RootKeys(const std::vector<std::string>& rootHubNames) {
    std::vector<std::string> keys;
    for (const std::string& name : rootHubNames) keys.push_back(RootKey(name));
    // The map holds each root hub's device path once, so the whole names
    // differ; the short forms might not, and then the whole name is used.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        bool repeated = keys[i].empty();
        for (std::size_t j = 0; j < keys.size() && !repeated; ++j) {
            repeated = j != i && RootKey(rootHubNames[j]) == RootKey(rootHubNames[i]);
        }
        if (repeated) keys[i] = rootHubNames[i].empty() ? std::string("(unnamed)") : rootHubNames[i];
    }
    return keys;
}

namespace {

bool ShellPlain(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        if (!plain) return false;
    }
    return true;
}

std::string HashedKey(const std::string& key) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : key) hash = (hash ^ c) * 16777619u;
    static const char kHex[] = "0123456789abcdef";
    std::string text = "r";
    for (int shift = 28; shift >= 0; shift -= 4) text += kHex[(hash >> shift) & 0xF];
    return text;
}

}  // namespace

std::vector<std::string> ShortRootKeys(const std::vector<std::string>& rootKeys) {
    std::vector<std::string> keys;
    for (const std::string& key : rootKeys) keys.push_back(ShellPlain(key) ? key : HashedKey(key));
    std::vector<std::string> out = keys;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (std::size_t j = 0; j < keys.size(); ++j) {
            if (j != i && keys[j] == keys[i]) {
                out[i] = keys[i] + "." + std::to_string(i + 1);
                break;
            }
        }
    }
    return out;
}

std::vector<IUSBDevice*> MappedRootHubs(const HubMap& map) {
    std::vector<IUSBDevice*> rootHubs;
    for (const auto& entry : map) {
        if (entry.second && entry.second->GetType() == USB_TYPE_ROOT_HUB) rootHubs.push_back(entry.second);
    }
    std::stable_sort(rootHubs.begin(), rootHubs.end(),
                     [](IUSBDevice* a, IUSBDevice* b) { return a->GetHubNumber() < b->GetHubNumber(); });
    return rootHubs;
}

}  // namespace vorn
