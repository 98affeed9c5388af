#include "mqtt/mqtt_line.h"

#include <fstream>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_writer.h"
#include "mqtt/mqtt_options.h"

namespace usbscan {
namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kPrefix = "vornusb/v1/";
constexpr std::size_t kMaxStatusBytes = 4096;
// Instances told apart under one name, at most.
constexpr std::size_t kMaxInstances = 8;

// Reads a message through without building it, so that neither its depth
// nor a value for every byte of it ever costs memory or stack: an object
// at the top, nested at most so deep.
class MessageCheck : public nlohmann::json_sax<Json> {
public:
    explicit MessageCheck(std::size_t depth) : m_maxDepth(depth) {}
    std::string problem;

    bool null() override { return Value(); }
    bool boolean(bool) override { return Value(); }
    bool number_integer(number_integer_t) override { return Value(); }
    bool number_unsigned(number_unsigned_t) override { return Value(); }
    bool number_float(number_float_t, const string_t&) override { return Value(); }
    bool string(string_t&) override { return Value(); }
    bool binary(binary_t&) override { return Value(); }
    bool key(string_t&) override { return true; }
    bool start_object(std::size_t) override { return Open(); }
    bool start_array(std::size_t) override { return m_depth > 0 ? Open() : Fail("it is not a JSON object"); }
    bool end_object() override { return Close(); }
    bool end_array() override { return Close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return Fail("it is not well-formed JSON");
    }

private:
    bool Value() { return m_depth > 0 ? true : Fail("it is not a JSON object"); }
    bool Open() {
        if (++m_depth > m_maxDepth) return Fail("it is nested deeper than " + std::to_string(m_maxDepth) + " levels");
        return true;
    }
    bool Close() {
        --m_depth;
        return true;
    }
    bool Fail(std::string why) {
        if (problem.empty()) problem = std::move(why);
        return false;
    }

    const std::size_t m_maxDepth;
    std::size_t m_depth = 0;
};

// Empty when the message is a JSON object within the depth, else why not.
std::string CheckMessage(const std::string& payload, std::size_t depth) {
    MessageCheck check(depth);
    const bool ok = Json::sax_parse(payload, &check, nlohmann::json::input_format_t::json, true);
    if (!ok && check.problem.empty()) return "it is not well-formed JSON";
    return check.problem;
}

// A text member of a status, or empty.
std::string TextOf(const Json& object, const char* name) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::string();
    std::string text = found->get<std::string>();
    return text.size() <= 64 ? text : std::string();
}

}  // namespace

StationBoard::StationBoard(std::string broker, LineLimits limits) : m_broker(std::move(broker)), m_limits(limits) {}

void StationBoard::Expect(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string& name : names) {
        if (m_stations.size() >= m_limits.stations && m_stations.count(name) == 0) break;
        m_stations[name].expected = true;
    }
    m_changed = true;
}

bool ReadLineStations(const std::string& file, std::size_t most, std::vector<std::string>* names, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        *error = "--line-stations: cannot read " + file;
        return false;
    }
    // More than the names the line view holds could take (with comments)
    // is not a list of stations; nothing of it is read.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || static_cast<std::size_t>(size) > (most + 1) * 256) {
        *error = "--line-stations: " + file + " is larger than a list of " + std::to_string(most) + " stations";
        return false;
    }
    in.seekg(0, std::ios::beg);
    std::string line;
    long number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t begin = line.find_first_not_of(" \t");
        if (begin == std::string::npos || line[begin] == '#') continue;
        const std::size_t end = line.find_last_not_of(" \t");
        const std::string name = line.substr(begin, end + 1 - begin);
        const std::string wrong = CheckStationName(name);
        if (!wrong.empty()) {
            *error = "--line-stations: " + file + ":" + std::to_string(number) + ": " + wrong;
            return false;
        }
        if (names->size() >= most) {
            *error = "--line-stations: " + file + ": more than " + std::to_string(most) + " stations";
            return false;
        }
        names->push_back(name);
    }
    return true;
}

void StationBoard::BrokerConnected(bool connected) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_connected == connected) return;
    m_connected = connected;
    m_changed = true;
    if (!connected) {
        m_wasConnected = true;
        return;
    }
    if (!m_wasConnected) return;
    // What a station said before is no longer known to be so: a broker
    // that restarted empty has lost it, and a station may have gone while
    // nobody listened. Each state is unknown until the broker hands it
    // over again (from its store, at once) or the station tells it anew;
    // the last tree stays as the last one known.
    for (auto& entry : m_stations) {
        entry.second.status.clear();
        entry.second.state.clear();
        entry.second.since.clear();
        entry.second.live.clear();
    }
}

std::string StationBoard::Take(const std::string& topic, const std::string& payload, bool retained,
                               const std::string& now) {
    const std::size_t prefix = std::char_traits<char>::length(kPrefix);
    if (topic.compare(0, prefix, kPrefix) != 0) return std::string();
    const std::size_t slash = topic.find('/', prefix);
    if (slash == std::string::npos) return std::string();
    const std::string name = topic.substr(prefix, slash - prefix);
    const std::string leaf = topic.substr(slash + 1);
    if ((leaf != "status" && leaf != "tree") || !CheckStationName(name).empty()) return std::string();

    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_stations.find(name);
    if (payload.empty()) {
        // A retained message cleared: the station forgets it, and a station
        // with nothing left is gone from the line.
        if (found == m_stations.end()) return std::string();
        if (leaf == "status") {
            found->second = Station{std::string(), std::string(), std::string(), found->second.tree, {},
                                    found->second.expected, std::string()};
        } else {
            m_treeBytes -= found->second.tree.size();
            found->second.tree.clear();
        }
        if (found->second.status.empty() && found->second.tree.empty() && !found->second.expected) m_stations.erase(found);
        m_changed = true;
        return name;
    }
    if (found == m_stations.end() && m_stations.size() >= m_limits.stations) {
        // The page says that the line is full, and how much it missed.
        // The stations the line expects are on the board from the start:
        // the room they need is theirs.
        ++m_turnedAway;
        m_changed = true;
        return std::string();
    }
    const std::size_t bound = leaf == "status" ? kMaxStatusBytes : m_limits.treeBytes;
    std::string problem = payload.size() > bound ? "it is larger than " + std::to_string(bound) + " bytes"
                                                 : CheckMessage(payload, m_limits.depth);
    if (!problem.empty()) {
        // A station on the board says in its panel why its message is not
        // shown; one that is not there gets no panel from a bad message.
        if (found == m_stations.end()) return std::string();
        if (leaf == "tree") {
            m_treeBytes -= found->second.tree.size();
            found->second.tree.clear();
        }
        found->second.note = "Its last " + leaf + " was refused: " + problem + ".";
        m_changed = true;
        return name;
    }
    Station update = found != m_stations.end() ? found->second : Station();
    update.note.clear();
    if (leaf == "tree") {
        // Checked, and kept as it came: the document carries it as it is.
        // All the trees together are bounded too: a new one that would
        // pass the bound is not taken.
        const std::size_t total = m_treeBytes - update.tree.size() + payload.size();
        if (total > m_limits.totalTreeBytes) return std::string();
        m_treeBytes = total;
        update.tree = payload;
    } else {
        const Json parsed = Json::parse(payload, nullptr, false);
        if (!parsed.is_object()) return std::string();
        const std::string state = TextOf(parsed, "state");
        if (state != "online" && state != "offline") return std::string();
        // Who says it, where the publisher tells (usbscan does).
        std::string token;
        std::string who;
        auto instance = parsed.find("instance");
        if (instance != parsed.end() && instance->is_object()) {
            token = TextOf(*instance, "token");
            auto pid = instance->find("pid");
            who = TextOf(*instance, "host") +
                  (pid != instance->end() && pid->is_number_integer() ? " " + std::to_string(pid->get<long long>())
                                                                      : std::string());
        }
        if (!token.empty()) {
            if (state == "online") {
                if (update.live.count(token) > 0 || update.live.size() < kMaxInstances) update.live[token] = who;
            } else {
                update.live.erase(token);
                // Another instance of the name is still online: its going
                // is not the station's.
                if (!update.live.empty()) {
                    if (found != m_stations.end()) found->second = std::move(update);
                    m_changed = true;
                    return name;
                }
            }
        } else {
            update.live.clear();
        }
        Json kept = Json::object();
        for (const char* key : {"started", "version", "reason"}) {
            const std::string value = TextOf(parsed, key);
            if (!value.empty()) kept[key] = value;
        }
        update.status = kept.dump(-1, ' ', false, Json::error_handler_t::replace);
        update.state = state;
        // A last will cannot know when it is sent: the time it came, unless
        // it came from the broker's store at some earlier time.
        update.since = TextOf(parsed, "since");
        if (update.since.empty() && !retained) update.since = now;
    }
    if (found == m_stations.end()) {
        m_stations.emplace(name, std::move(update));
    } else {
        found->second = std::move(update);
    }
    m_changed = true;
    return name;
}

std::shared_ptr<const std::string> StationBoard::Document() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_document && !m_changed) return m_document;
    if (m_document) {
        // Requests that are slow to take theirs hold older documents: past
        // the bound they get the newest there is until those are sent, and
        // the next change's event makes their pages ask again.
        const std::size_t next = Estimate();
        std::lock_guard<std::mutex> bytes(m_documentBytes->mutex);
        const std::size_t released = m_document.use_count() == 1 ? m_document->size() : 0;
        if (m_documentBytes->alive - released + next > m_limits.documentBytes) return m_document;
    }
    return Build();
}

std::size_t StationBoard::Estimate() const {
    // A station's name, state, time, status texts and note are far below
    // this beside its tree.
    return 256 + m_treeBytes + m_stations.size() * (kMaxStatusBytes / 4 + 256 + kMaxInstances * 96);
}

std::shared_ptr<const std::string> StationBoard::Build() {
    // The trees were checked as they came and go in as they are, rather
    // than parsed again for every page. Written into room taken at once:
    // a string that doubles as it grows takes up to twice the document.
    std::string out;
    out.reserve(Estimate());
    out += "{\"broker\":{\"url\":" + JsonString(m_broker) + ",\"connected\":" + (m_connected ? "true" : "false") +
           "},\"full\":";
    out += m_stations.size() < m_limits.stations && m_turnedAway == 0
               ? std::string("null")
               : "{\"stations\":" + std::to_string(m_limits.stations) +
                     ",\"turnedAway\":" + std::to_string(m_turnedAway) + "}";
    out += ",\"stations\":[";
    bool first = true;
    for (const auto& entry : m_stations) {
        const Station& s = entry.second;
        out += first ? "{" : ",{";
        first = false;
        out += "\"name\":" + JsonString(entry.first);
        out += ",\"state\":" + JsonString(s.state.empty() ? "unknown" : s.state);
        out += ",\"since\":" + (s.since.empty() ? std::string("null") : JsonString(s.since));
        if (!s.status.empty() && s.status != "{}") out += "," + s.status.substr(1, s.status.size() - 2);
        // More than one instance online under this name: a fault the page
        // shows, with who they are.
        out += ",\"expected\":" + std::string(s.expected ? "true" : "false");
        out += ",\"duplicate\":" + std::string(s.live.size() > 1 ? "true" : "false");
        if (s.live.size() > 1) {
            out += ",\"instances\":[";
            bool firstInstance = true;
            for (const auto& instance : s.live) {
                out += (firstInstance ? "" : ",") + JsonString(instance.second);
                firstInstance = false;
            }
            out += "]";
        }
        out += ",\"tree\":" + (s.tree.empty() ? std::string("null") : s.tree);
        if (!s.note.empty()) out += ",\"note\":" + JsonString(s.note);
        out += "}";
    }
    out += "]}\n";
    const std::size_t size = out.size();
    std::shared_ptr<DocumentBytes> bytes = m_documentBytes;
    {
        std::lock_guard<std::mutex> lock(bytes->mutex);
        bytes->alive += size;
    }
    m_document.reset(new const std::string(std::move(out)), [bytes, size](const std::string* document) {
        delete document;
        std::lock_guard<std::mutex> lock(bytes->mutex);
        bytes->alive -= size;
    });
    m_changed = false;
    return m_document;
}

}  // namespace usbscan
