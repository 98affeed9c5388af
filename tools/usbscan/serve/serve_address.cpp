#include "serve/serve_address.h"

namespace usbscan {

namespace {

bool ParsePort(const std::string& text, int* port) {
    if (text.empty() || text.size() > 5) return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    *port = static_cast<int>(value);
    return true;
}

// A host name or an address as the resolver takes it; nothing that could
// be taken for another part of a URL.
bool PlausibleHost(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    for (char c : host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == ':' || c == '_' || c == '%';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string ParseServeAddress(const std::string& text, ServeAddress* address) {
    const std::string expected = "--serve: '" + text + "' is not [HOST:]PORT (a port from 0 to 65535; an IPv6 host in brackets: [::1]:8080)";
    ServeAddress result;
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        // An IPv6 address in brackets, as in a URL.
        const std::size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return expected;
        result.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        result.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (result.host.find(':') != std::string::npos) return expected;  // IPv6 needs its brackets
    }
    if (!PlausibleHost(result.host) || !ParsePort(port, &result.port)) return expected;
    *address = result;
    return std::string();
}

std::string ServeUrl(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

}  // namespace usbscan
