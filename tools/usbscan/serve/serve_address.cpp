/*
 * Turns the command line's listening address and extra host names into a ServeAddress, and later
 * decides from it whether a request's Host value is meant for this server. Both parsers return an
 * empty string on success or the error text, and write to the caller's struct only once the whole
 * text has passed. Names are stored in lower case, which the Host check relies on when it compares
 * them.
 */
#include "serve/serve_address.h"

namespace usbscan {

namespace {

bool ParsePort(const std::string& text, int* port) {
    // Five digits at most keep value at or below 99999, so it cannot overflow; the range check
    // after the loop then refuses 65536 to 99999.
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

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// "::ffff:127.0.0.1", an IPv4 connection on an IPv6 socket, is 127.0.0.1.
std::string Unmapped(const std::string& address) {
    const std::string mapped = "::ffff:";
    // The dot is required so that only the dotted form is cut; "::ffff:7f00:1" stays whole.
    if (address.size() > mapped.size() && Lower(address.substr(0, mapped.size())) == mapped &&
        address.find('.') != std::string::npos)
        return address.substr(mapped.size());
    return address;
}

}  // namespace

std::string ParseServeNames(const std::string& text, ServeAddress* address) {
    std::vector<std::string> names;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t comma = text.find(',', begin);
        const std::string name = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        // PlausibleHost lets ":" and "%" through for IPv6 addresses, but a name may hold neither.
        // An empty name, as in "a,,b" or after a trailing comma, is refused here too.
        if (!PlausibleHost(name) || name.find_first_of(":%") != std::string::npos)
            return "--serve-name: '" + name + "' is not a host name (NAME[,NAME...])";
        names.push_back(Lower(name));
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    address->names = std::move(names);
    return std::string();
}

bool HostNamesServer(const std::string& host, const ServeAddress& address, const std::string& localAddress) {
    std::string name;
    std::string rest;
    if (!host.empty() && host[0] == '[') {
        const std::size_t close = host.find(']');
        if (close == std::string::npos) return false;
        name = host.substr(1, close - 1);
        rest = host.substr(close + 1);
    } else {
        const std::size_t colon = host.find(':');
        name = host.substr(0, colon);
        if (colon != std::string::npos) rest = host.substr(colon);
    }
    // The port must be well formed, though its value is not compared: "localhost:99" passes,
    // "localhost:" and "localhost:99999" do not.
    if (!rest.empty()) {
        int port = 0;
        if (rest[0] != ':' || !ParsePort(rest.substr(1), &port)) return false;
    }
    name = Lower(name);
    if (!name.empty() && name.back() == '.') name.pop_back();  // "localhost." is localhost
    if (name.empty()) return false;
    if (name == "localhost" || name == Lower(address.host) || name == Lower(Unmapped(localAddress))) return true;
    for (const std::string& allowed : address.names) {
        if (name == allowed) return true;
    }
    return false;
}

std::string ParseServeAddress(const std::string& text, ServeAddress* address) {
    const std::string expected = "--serve: '" + text + "' is not [HOST:]PORT (a port from 0 to 65535; an IPv6 host in brackets: [::1]:8080)";
    ServeAddress result;
    // Names already parsed are carried over, since the final assignment replaces the whole struct.
    result.names = address->names;
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        // An IPv6 address in brackets, as in a URL.
        const std::size_t close = text.find(']');
        // For "[::1]:8080" close is 4, the host is "::1" and the port text starts at 6; "[::1]"
        // alone is refused.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return expected;
        result.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string::npos) {
        result.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (result.host.find(':') != std::string::npos) return expected;  // IPv6 needs its brackets
    }
    // A bare "8080" keeps the default host, while ":8080" leaves the host empty and is refused.
    if (!PlausibleHost(result.host) || !ParsePort(port, &result.port)) return expected;
    *address = result;
    return std::string();
}

std::string ServeUrl(const std::string& host, int port) {
    // Only an IPv6 host contains a colon, and it needs brackets to keep its colons apart from the
    // port's.
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

}  // namespace usbscan
