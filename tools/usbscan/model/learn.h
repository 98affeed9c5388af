// usbscan --learn: the expected layout learned by plugging one board into
// each slot in turn, and the station file written from it. What the file
// held before is kept: a port it labelled keeps its label, its name, hubs,
// scope and thresholds stay.
#ifndef VORN_USBSCAN_MODEL_LEARN_H
#define VORN_USBSCAN_MODEL_LEARN_H

#include <string>
#include <vector>

#include "model/diff.h"
#include "model/station_file.h"

namespace usbscan {

class LayoutLearner {
public:
    // slots: how many to learn; 0: until stopped.
    LayoutLearner(const StationFile& before, int slots);

    // What to tell the operator now: "Plug a board into slot 1 (Ctrl-C ends)".
    std::string Prompt() const;
    // A rescan's changes: a device that arrived at a port not learned yet
    // is the next slot. Returns the lines to tell ("Slot 1: seen at 1-2.3").
    std::vector<std::string> Changed(const std::vector<PortChange>& changes);
    bool Done() const { return m_slots > 0 && static_cast<int>(m_learned.size()) >= m_slots; }
    std::size_t Learned() const { return m_learned.size(); }
    // The station file: the one before with the learned slots (and the hubs
    // they are on) added.
    StationFile Result() const;

private:
    std::string NextLabel() const;

    StationFile m_before;
    int m_slots;
    std::vector<StationPort> m_learned;
};

// The station file as text (the schema of docs/usbscan-station.md), and
// written to path through a file beside it renamed over it; false with
// *error naming the file.
std::string StationFileText(const StationFile& station);
bool WriteStationFile(const StationFile& station, const std::string& path, std::string* error);

}  // namespace usbscan

#endif  // VORN_USBSCAN_MODEL_LEARN_H
