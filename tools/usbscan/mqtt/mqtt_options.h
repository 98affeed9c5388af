// What usbscan is told about a broker on its command line: the broker's
// address, the station's name, who to log in as and how to check the
// broker's certificate. Read and checked here, with no MQTT library, so a
// build without one still refuses the options with a clear message.
#ifndef VORN_USBSCAN_MQTT_OPTIONS_H
#define VORN_USBSCAN_MQTT_OPTIONS_H

#include <string>
#include <vector>

namespace usbscan {

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; HOST may be an IPv6 address
// in brackets.
struct BrokerAddress {
    bool tls = false;
    std::string host;
    int port = 0;
    std::string Shown() const;  // the address as it goes into messages
};

struct MqttOptions {
    std::string url;            // empty: no broker
    BrokerAddress broker;
    std::string station;        // empty: the host name
    std::string user;
    std::string passwordFile;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string stationsFile;   // the line view: the stations expected on the line
};

// Where the password comes from: never the command line, which every user
// of the machine can read in the process list.
constexpr const char* kMqttPasswordVariable = "VORNUSB_MQTT_PASSWORD";

// The longest station name, in bytes: it goes into every topic and onto
// the line's dashboard.
constexpr std::size_t kMaxStationName = 64;

// Empty when url is a broker address usbscan can use, else what is wrong.
std::string ParseBrokerAddress(const std::string& url, BrokerAddress* address);

// Empty when name can stand in a topic as one level and on a panel as
// itself: not empty, at most kMaxStationName bytes of UTF-8 without '/',
// '+', '#', control characters, characters that change the text's
// direction, break its line or show nothing (U+200B, U+FEFF, ...), and no
// space at either end; else what is wrong with it. The line view holds
// the names it is sent to the same rule.
std::string CheckStationName(const std::string& name);

// The station's name: --station, else the host name. Empty with *error
// when there is none usable.
std::string StationName(const MqttOptions& options, std::string* error);

// The password for --mqtt-user: from --mqtt-password-file (its first line),
// else from VORNUSB_MQTT_PASSWORD. *has is false when neither gives one;
// false with *error when the file cannot be read.
bool ReadMqttPassword(const MqttOptions& options, std::string* password, bool* has, std::string* error);

// This usbscan was built with an MQTT client.
bool MqttBuiltIn();
// ... and its client speaks TLS (mqtts://): not on Windows.
bool MqttTlsBuiltIn();
// Why an mqtts:// address or a certificate option is refused where there
// is no TLS.
std::string MqttTlsMissing();

// This machine's name (empty when there is none) and this process's id:
// who publishes, in every status.
std::string HostName();
long ProcessId();

}  // namespace usbscan

#endif  // VORN_USBSCAN_MQTT_OPTIONS_H
