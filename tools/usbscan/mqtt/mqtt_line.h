// The line view: every station that publishes under vornusb/v1/ on one
// broker, as its retained status and tree tell it, for usbscan --serve
// --mqtt. Everything here comes from the network: a message that is not a
// station's status or tree as usbscan publishes them changes nothing, and
// the number of stations and the size of a tree are bounded.
#ifndef VORN_USBSCAN_MQTT_LINE_H
#define VORN_USBSCAN_MQTT_LINE_H

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/stop_signal.h"
#include "mqtt/mqtt_options.h"
#include "serve/serve_address.h"
#include "watch/watch_events.h"

namespace usbscan {

// What the board holds at most, and so the line view's memory (see
// docs/usbscan.md#line-view for the whole bound).
struct LineLimits {
    std::size_t stations = 1000;
    // One station's tree. A host controller filled to USB's 127
    // addresses, every text as long as a device reports, is 437 KB of the
    // document: 4 MiB is nine of them, more than any station has.
    std::size_t treeBytes = 4u << 20;
    std::size_t totalTreeBytes = 32u << 20;  // every station's together
    // The /api/stations documents alive at once: the newest, and older
    // ones that requests are still sending. Past it a request gets the
    // newest built, until the older ones are sent.
    std::size_t documentBytes = 72u << 20;
    // How deep a message's JSON may nest. 32 tiers of hubs, the library's
    // limit, nest a tree 70 deep.
    std::size_t depth = 128;
};

class StationBoard {
public:
    explicit StationBoard(std::string broker, LineLimits limits = LineLimits());

    // A message from vornusb/v1/+/status or vornusb/v1/+/tree, retained
    // when the broker sent it from its store; now is the time it came.
    // The station's name when it changed what the board shows, else empty.
    std::string Take(const std::string& topic, const std::string& payload, bool retained, const std::string& now);
    // The broker connection came or went. On a connection after an
    // earlier one every station's state is unknown until told again.
    void BrokerConnected(bool connected);
    // The stations the line is to have: each is shown (of unknown state)
    // until it is heard, and stays when what it published is cleared.
    void Expect(const std::vector<std::string>& names);

    // GET /api/stations: {"broker": {...}, "full": null or {"stations",
    // "turnedAway"}, "stations": [{"name", "state", "since", "tree",
    // "note", ...}]}, the stations by name. One document for every request
    // until something changes.
    std::shared_ptr<const std::string> Document();

private:
    struct Station {
        // Whether a status is known, and those of its texts the page shows
        // (started, version, reason, in that order), as it had them.
        bool status = false;
        std::vector<std::pair<const char*, std::string>> statusTexts;
        std::string state;    // "online", "offline"
        std::string since;    // empty: not known
        std::string tree;     // the --json document as it came; empty: none
        // The instances (their tokens) whose last status said online, with
        // who they are ("host 3141"): two at once is one name on two
        // stations, and one of them going offline is not the station.
        std::map<std::string, std::string> live;
        bool expected = false;
        std::string note;     // why its last message was refused; empty: none
    };
    // The document's bytes alive, shared with the documents themselves,
    // which may outlive the board in a request being sent.
    struct DocumentBytes {
        std::mutex mutex;
        std::size_t alive = 0;
    };
    std::shared_ptr<const std::string> Build();
    std::size_t Estimate() const;  // bytes, at least the next document's

    const std::string m_broker;
    const LineLimits m_limits;
    std::mutex m_mutex;
    std::map<std::string, Station> m_stations;
    std::size_t m_treeBytes = 0;  // the trees' sizes, together
    std::size_t m_turnedAway = 0;  // messages of stations past the limit
    bool m_connected = false;
    bool m_wasConnected = false;  // a broker connection has ended before
    std::shared_ptr<const std::string> m_document;  // the newest built; null: none yet
    bool m_changed = true;  // since m_document was built
    std::shared_ptr<DocumentBytes> m_documentBytes = std::make_shared<DocumentBytes>();
};

// The names of a --line-stations file: one a line, blank lines and lines
// beginning with # skipped, each a name a station may have; at most
// `most`. False with *error ("FILE:3: ...") otherwise.
bool ReadLineStations(const std::string& file, std::size_t most, std::vector<std::string>* names, std::string* error);

// usbscan --serve [HOST:]PORT --mqtt URL: the line's dashboard, the page
// at "/", GET /api/stations, and /api/events telling of every station that
// changed, until stopped. Says where on `say`, broker trouble on `note`;
// false with *error when it cannot listen or the options cannot work.
bool ServeLine(const ServeAddress& address, const MqttOptions& mqtt, const StopSignal& stop,
               const std::function<void(const std::string&)>& say,
               const std::function<void(const std::string&)>& note, std::string* error);

}  // namespace usbscan

#endif  // VORN_USBSCAN_MQTT_LINE_H
