/*
 * Turns what the user gives for the broker connection into values the rest can use: an address
 * parsed from a URL, a station name, a password. The address and name checks return a text that is
 * empty when all is well and otherwise says what is wrong, ready to show. Without a given station
 * name the host's name is taken, and it must pass the station name check first. The functions
 * share no state, though some read the environment, a file or the system. The last ones tell what
 * this build can do, settled when it is compiled.
 */
#include "mqtt/mqtt_options.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/console.h"
#include "common/text.h"

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace usbscan {

std::string BrokerAddress::Shown() const {
    const bool v6 = host.find(':') != std::string::npos;
    return std::string(tls ? "mqtts://" : "mqtt://") + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Fills a local copy and assigns *address only at the end, so a refused URL leaves the caller's
// value untouched.
std::string ParseBrokerAddress(const std::string& url, BrokerAddress* address) {
    BrokerAddress a;
    std::string rest;
    if (url.compare(0, 7, "mqtt://") == 0) {
        rest = url.substr(7);
    } else if (url.compare(0, 8, "mqtts://") == 0) {
        a.tls = true;
        rest = url.substr(8);
    } else {
        return "'" + url + "' is not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]";
    }
    // The scheme's usual port, kept unless the URL names one further down.
    a.port = a.tls ? 8883 : 1883;
    // A password in the address would be in the process list for all to
    // see; the message does not repeat it into a log either.
    if (rest.find('@') != std::string::npos)
        return std::string("no user or password in the address (it holds '@'); use --mqtt-user, and ") +
               kMqttPasswordVariable + " or --mqtt-password-file";
    // Just one closing slash is forgiven: "host/" becomes "host", while "host//" still holds a
    // slash and is refused next.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find_first_of("/?#") != std::string::npos) return "'" + url + "': only HOST[:PORT] may follow the scheme";
    std::string port;
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return "'" + url + "': the IPv6 address has no closing ']'";
        // For "[::1]:1884" close is 4, so the host is the 3 characters "::1" and after is ":1884".
        a.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return "'" + url + "': only :PORT may follow the address";
            port = after.substr(1);
            if (port.empty()) return "'" + url + "': the port is empty";
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets does not get through:
        // "::1" leaves the host empty, and "fe80::1" leaves ":1" as the port, which is not a
        // number.
        const std::size_t colon = rest.find(':');
        a.host = rest.substr(0, colon);
        if (colon != std::string::npos) {
            port = rest.substr(colon + 1);
            if (port.empty()) return "'" + url + "': the port is empty";
        }
    }
    if (a.host.empty()) return "'" + url + "': the host is empty";
    // Read as unsigned, so that bytes of 0x80 and up do not compare as negative and count as
    // control characters.
    for (unsigned char c : a.host) {
        if (c <= ' ' || c == 0x7f) return "'" + url + "': the host holds a space or a control character";
    }
    if (!port.empty()) {
        // Five digits at most also keeps std::stol within range, so it cannot throw; 65536 to
        // 99999 are left to the check on the value.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return "'" + url + "': the port is not a number from 1 to 65535";
        const long value = std::stol(port);
        if (value < 1 || value > 65535) return "'" + url + "': the port is not a number from 1 to 65535";
        a.port = static_cast<int>(value);
    }
    *address = a;
    return std::string();
}

// Returns an empty text for a usable name, else the first problem found. The name becomes one
// level of an MQTT topic, hence the reserved characters.
std::string CheckStationName(const std::string& name) {
    if (name.empty()) return "the station name is empty";
    if (name.size() > kMaxStationName)
        return "the station name is longer than " + std::to_string(kMaxStationName) + " bytes";
    // This must come before the decoding loop below, which reads the bytes after a lead byte
    // without checking that they are there.
    if (CleanUtf8(name) != name) return "the station name is not valid UTF-8";
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return "the station name holds a control character";
        if (c == '/' || c == '+' || c == '#')
            return std::string("the station name holds '") + static_cast<char>(c) +
                   "', which MQTT topics reserve";
    }
    // Valid UTF-8 from here on: each character read whole.
    for (std::size_t i = 0; i < name.size();) {
        // The lead byte gives the length, and 0x7F >> length keeps its payload bits. For E2 80 8B
        // the length is 3 and the mask 0x0F, leaving 2; the next two bytes add six bits each,
        // giving 0x80 and then 0x200B, which is refused as invisible.
        const unsigned char lead = static_cast<unsigned char>(name[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(name[i + k]) & 0x3F);
        i += length;
        // These control characters take two bytes in UTF-8, such as C2 85 for U+0085, so the
        // bytewise loop above lets them by.
        if (c >= 0x80 && c < 0xA0) return "the station name holds a control character";
        // A panel's name must read as what it is: nothing that turns the
        // text around, hides, or breaks a line, so that no name passes for
        // another.
        const bool invisible = c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 ||
                               c == 0x17B4 || c == 0x17B5 || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
                               (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
                               c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFFB) ||
                               (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0000 && c <= 0xE0FFF);
        if (invisible) return "the station name holds an invisible or direction-changing character";
    }
    // Spaces of any kind at either end: " " and "a " pass for nothing or
    // for "a".
    for (const std::string& space : {std::string(" "), std::string("\xC2\xA0"), std::string("\xE3\x80\x80")}) {
        const bool starts = name.compare(0, space.size(), space) == 0;
        // The size is checked first because the subtraction would wrap around for a name shorter
        // than the space, and compare would throw.
        const bool ends = name.size() >= space.size() && name.compare(name.size() - space.size(), space.size(), space) == 0;
        if (starts || ends) return "the station name begins or ends with a space";
    }
    return std::string();
}

std::string HostName() {
    std::string host;
#if defined(_WIN32)
    GetEnvironment("COMPUTERNAME", &host);
#else
    char buffer[256] = {};
    // The last byte is never offered to gethostname, so the zeroed buffer stays terminated even if
    // the name is cut. On failure the host stays empty, which CheckStationName refuses.
    if (gethostname(buffer, sizeof buffer - 1) == 0) host = buffer;
#endif
    return host;
}

long ProcessId() {
#if defined(_WIN32)
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

// A name from the options is returned as it stands; only the host name is checked here. An empty
// result means failure, with *error set.
std::string StationName(const MqttOptions& options, std::string* error) {
    if (!options.station.empty()) return options.station;
    const std::string host = HostName();
    const std::string problem = CheckStationName(host);
    if (!problem.empty()) {
        *error = "the host name '" + EscapeControls(CleanUtf8(host)) + "' cannot name the station (" + problem +
                 "); give --station NAME";
        return std::string();
    }
    return host;
}

// The password file wins over the environment variable. Having neither is no failure: the result
// is true with *has false.
bool ReadMqttPassword(const MqttOptions& options, std::string* password, bool* has, std::string* error) {
    *has = false;
    if (!options.passwordFile.empty()) {
        // Cleared so that the message below does not report an error left over from an earlier
        // call.
        errno = 0;
        std::ifstream in(options.passwordFile, std::ios::binary);
        std::string line;
        if (in) std::getline(in, line);
        // Reaching the end of the file is not an error: an empty file gives an empty password with
        // *has true. Only the first line counts.
        if (!in && !in.eof()) {
            const int code = errno;
            *error = options.passwordFile + ": cannot be read" +
                     (code ? ": " + std::generic_category().message(code) : std::string());
            return false;
        }
        // The file is opened in binary, so a line ended by CR LF still carries its CR, which would
        // become part of the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        *password = line;
        *has = true;
        return true;
    }
    std::string value;
    if (GetEnvironment(kMqttPasswordVariable, &value)) {
        *password = value;
        *has = true;
    }
    return true;
}

bool MqttBuiltIn() {
#if defined(VORN_HAVE_MQTT)
    return true;
#else
    return false;
#endif
}

// False on Windows even with MQTT built in, because the Winsock link has no TLS.
bool MqttTlsBuiltIn() {
#if defined(VORN_HAVE_MQTT) && !defined(_WIN32)
    return true;
#else
    return false;
#endif
}

std::string MqttTlsMissing() {
    return "this usbscan speaks no TLS (the Windows build has none: docs/windows.md); use an mqtt:// address, "
           "through a TLS tunnel where the network needs one";
}

}  // namespace usbscan
