// The command line's MQTT rows (--mqtt, --station, --mqtt-user, ...) and
// the rules between them and the other options; what they fill in is
// mqtt/mqtt_options.h's.
#include <string>
#include <vector>

#include "options.h"

namespace usbscan {
namespace {

// The options that hold a file name: the name must not be empty.
std::string SetFile(const char* option, const std::string& value, std::string* field) {
    // Only the name is checked; the file is not opened here, so a missing file does not show up at
    // this point.
    if (value.empty()) return std::string("--") + option + ": the file name is empty";
    *field = value;
    return std::string();
}

// A certificate option where there is TLS; refused (as mqtts:// is)
// where there is none.
std::string SetTlsFile(const char* option, const std::string& value, std::string* field) {
    // Asked before the name is looked at, so a build without TLS gives that as the reason even
    // when the name is empty as well.
    if (!MqttTlsBuiltIn()) return std::string("--") + option + ": " + MqttTlsMissing();
    return SetFile(option, value, field);
}

#if defined(VORN_HAVE_SERVE)
constexpr bool kServe = true;
#else
constexpr bool kServe = false;
#endif

}  // namespace

void AddMqttOptions(std::vector<OptionSpec>& t) {
    const std::size_t first = t.size();
    // Only what this build has: TLS, and the line view where there is a
    // dashboard.
    static const std::string mqttHelp =
        std::string("with --watch: publish the station's state to the MQTT broker at URL, mqtt://HOST[:PORT]") +
        (MqttTlsBuiltIn() ? " or mqtts://HOST[:PORT]" : "") +
        (kServe ? " (with --watch --serve too: the page and the line from one watch); with --serve alone: show "
                  "every station on that broker"
                : "") +
        " (docs/usbscan.md#mqtt)";
    // The row keeps only the pointer, so the text must live as long as the table does; that is why
    // mqttHelp is static. The c_str() of an ordinary local string would dangle once this function
    // returns.
    t.push_back({"mqtt", 0, "URL", false, mqttHelp.c_str(),
                 [](Options& o, const std::string& v, bool) {
                     if (!MqttBuiltIn())
                         return std::string("--mqtt: this usbscan was built without MQTT (libmosquitto)");
                     // The address is parsed before the TLS check because parsing is what fills in
                     // broker.tls.
                     std::string error = ParseBrokerAddress(v, &o.mqtt.broker);
                     if (!error.empty()) return "--mqtt: " + error;
                     if (o.mqtt.broker.tls && !MqttTlsBuiltIn()) return "--mqtt: " + MqttTlsMissing();
                     // Set only once every check has passed, whereas broker may already be filled
                     // in when an error is returned.
                     o.mqtt.url = v;
                     return std::string();
                 }});
    t.push_back({"station", 0, "NAME", false,
                 "with --mqtt: the station's name in the topics (default: the host name)",
                 [](Options& o, const std::string& v, bool) {
                     std::string error = CheckStationName(v);
                     if (!error.empty()) return "--station: " + error;
                     o.mqtt.station = v;
                     return std::string();
                 }});
    t.push_back({"line-stations", 0, "FILE", false,
                 "with --serve --mqtt: the line's stations, one name a line; each is shown, greyed, until it is "
                 "heard (docs/usbscan.md#the-line-view)",
                 [](Options& o, const std::string& v, bool) {
                     return SetFile("line-stations", v, &o.mqtt.stationsFile);
                 }});
    // An index rather than a reference, since the push_backs that follow may move the rows in
    // memory.
    const std::size_t lineStations = t.size() - 1;
    t.push_back({"mqtt-user", 0, "USER", false,
                 "with --mqtt: log in to the broker as USER; the password comes from VORNUSB_MQTT_PASSWORD or "
                 "--mqtt-password-file",
                 [](Options& o, const std::string& v, bool) {
                     if (v.empty()) return std::string("--mqtt-user: the user name is empty");
                     o.mqtt.user = v;
                     return std::string();
                 }});
    t.push_back({"mqtt-password-file", 0, "FILE", false,
                 "with --mqtt-user: read the password from the first line of FILE",
                 [](Options& o, const std::string& v, bool) {
                     return SetFile("mqtt-password-file", v, &o.mqtt.passwordFile);
                 }});
    t.push_back({"mqtt-cafile", 0, "FILE", false,
                 "with mqtts://: trust the broker's certificate when this CA signed it (default: the system's "
                 "CAs)",
                 [](Options& o, const std::string& v, bool) { return SetTlsFile("mqtt-cafile", v, &o.mqtt.caFile); }});
    // From this row to the end of the table, every row counts as a TLS option in the loop below. A
    // new row that does not need TLS belongs above it.
    const std::size_t firstTls = t.size() - 1;
    t.push_back({"mqtt-cert", 0, "FILE", false, "with mqtts://: this station's own certificate (PEM)",
                 [](Options& o, const std::string& v, bool) { return SetTlsFile("mqtt-cert", v, &o.mqtt.certFile); }});
    t.push_back({"mqtt-key", 0, "FILE", false, "with --mqtt-cert: its private key (PEM, not encrypted)",
                 [](Options& o, const std::string& v, bool) { return SetTlsFile("mqtt-key", v, &o.mqtt.keyFile); }});
    // A build without an MQTT client leaves them out of --help; one
    // without TLS (Windows) its certificates, one without the dashboard
    // the line view's list.
    for (std::size_t i = first; i < t.size(); ++i) t[i].inHelp = MqttBuiltIn();
    // Narrows what the loop before it set, so it must come second: a certificate row is listed
    // only when the build has both MQTT and TLS.
    for (std::size_t i = firstTls; i < t.size(); ++i) t[i].inHelp = t[i].inHelp && MqttTlsBuiltIn();
    t[lineStations].inHelp = t[lineStations].inHelp && kServe;
}

// Returns the first broken rule, or empty. Later rules lean on earlier ones having passed, so
// their order matters. It also reads broker.tls, which is set when --mqtt is applied.
std::string CheckMqttOptions(const Options& o) {
    // --serve --mqtt is the line view; --watch --serve --mqtt a station
    // that serves its own page and publishes to the line.
    const bool line = o.Given("serve") && !o.Given("watch");
    // --serve --mqtt passes as the line view and --watch --mqtt as a publishing station; --mqtt
    // alone is refused.
    if (o.Given("mqtt") && !o.Given("watch") && !line) return "--mqtt needs --watch (or --serve for the line view)";
    // --line-stations is not in this list because it has a stricter rule of its own below.
    for (const char* name : {"station", "mqtt-user", "mqtt-password-file", "mqtt-cafile", "mqtt-cert", "mqtt-key"}) {
        if (o.Given(name) && !o.Given("mqtt")) return std::string("--") + name + " needs --mqtt";
    }
    // The checks above have already made sure of --mqtt, and of either --watch or the line view,
    // so a missing --watch can only mean the line view here.
    if (o.Given("station") && !o.Given("watch")) return "--station needs --watch: the line view has no station";
    // With --watch --serve --mqtt, line is false, so the list is refused there too: that station
    // serves its own page.
    if (o.Given("line-stations") && !(line && o.Given("mqtt"))) return "--line-stations needs --serve and --mqtt (the line view)";
    // These options steer a scan of this machine or the watch's timing, so they are refused rather
    // than silently ignored.
    if (line && o.Given("mqtt")) {
        for (const char* name : {"topology", "record", "settle", "interval", "events", "timeout"}) {
            if (o.Given(name))
                return std::string("--serve with --mqtt shows the line's stations and scans nothing here; --") +
                       name + " has no place in it";
        }
    }
    if (o.Given("mqtt-password-file") && !o.Given("mqtt-user")) return "--mqtt-password-file needs --mqtt-user";
    // --mqtt is known to be given by now, so broker.tls comes from the parsed address and not from
    // a default.
    for (const char* name : {"mqtt-cafile", "mqtt-cert", "mqtt-key"}) {
        if (o.Given(name) && !o.mqtt.broker.tls) return std::string("--") + name + " needs an mqtts:// address";
    }
    // Unequal exactly when one of the two is given without the other.
    if (o.Given("mqtt-cert") != o.Given("mqtt-key")) return "--mqtt-cert and --mqtt-key go together";
    // The key needs no check of its own, as the rule above ties it to the certificate.
    if (o.Given("mqtt-cert") && !o.Given("mqtt-cafile")) return "--mqtt-cert needs --mqtt-cafile";
    return std::string();
}

}  // namespace usbscan
