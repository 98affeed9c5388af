// Where usbscan --serve listens: "[HOST:]PORT". Read with the rest of the
// command line, so that a bad address is a usage error before any scan.
#ifndef VORN_USBSCAN_SERVE_ADDRESS_H
#define VORN_USBSCAN_SERVE_ADDRESS_H

#include <string>
#include <vector>

namespace usbscan {

struct ServeAddress {
    // Loopback unless asked otherwise: sharing the station's page with the
    // network is a decision, "0.0.0.0:8080".
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port, the one chosen is printed
    // What a request's Host may name besides the address itself and
    // localhost (--serve-name), lower case: a page of another site that
    // its DNS points here names that site, and is not answered.
    std::vector<std::string> names;
};

// "8080", "127.0.0.1:8080", "0.0.0.0:8080", "[::1]:8080", "localhost:0".
// Returns an error text, or empty.
std::string ParseServeAddress(const std::string& text, ServeAddress* address);

// --serve-name NAME[,NAME...]: host names of this machine that a browser
// may use. Returns an error text, or empty.
std::string ParseServeNames(const std::string& text, ServeAddress* address);

// Whether a request's Host header names this server: the listening
// address, the address the connection came in on, localhost, or one of
// the names; a port after the name is not looked at.
bool HostNamesServer(const std::string& host, const ServeAddress& address, const std::string& localAddress);

// The address to open in a browser: "http://127.0.0.1:8080/".
std::string ServeUrl(const std::string& host, int port);

}  // namespace usbscan

#endif  // VORN_USBSCAN_SERVE_ADDRESS_H
