/*
 * Turns topology files and fuzz inputs into scan cases, has a Side run each one, and renders what
 * the scan left as text that two programs can compare. Run scans a source plain first; the request
 * and block counts of that scan decide which failures the further scans inject. Each case gets a
 * fresh Stack from Source::Make, the side returns an Outcome whose tree and map Render can fill,
 * and Report flattens it into the text that Digest shortens to one line. Lines are compared by
 * position, so the order of sources and cases and the report's format must be the same on both
 * sides.
 */
#include "harness_cases.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "scan_input.h"
#include "sim/sim_topology.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace vorn {
namespace harness {
namespace {

// The error an injected failure gives: one no platform gives by itself.
constexpr uint32_t kInjectedError = 1117;  // ERROR_IO_DEVICE

// Always 16 digits with leading zeros, which Guid relies on when it cuts out the last two.
std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// XORs in one byte at a time and multiplies, wrapping modulo 2^64, so the order of the bytes
// matters as well as their values. Going through unsigned char keeps bytes from 0x80 up from being
// sign-extended.
uint64_t Digest(const std::string& text) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
    return hash;
}

// Narrow texts as bytes, so that any code page's bytes print the same.
std::string Bytes(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        // The backslash is escaped too (as \x5c), so a text that holds the characters of an escape
        // cannot be mistaken for the escaped byte. A newline becomes \x0a and cannot break the
        // report's lines.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        }
    }
    return out;
}

std::string Guid(const USB_GUID* guid) {
    if (!guid) return "none";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(guid);
    std::string out;
    // Bytes are printed in memory order, two digits each: 0x0a becomes fourteen zeros and 0a, and
    // substr(14) keeps the 0a.
    for (std::size_t i = 0; i < sizeof *guid; ++i) out += Hex(bytes[i]).substr(14);
    return out;
}

// Prints one line for the node, then its children indented two spaces deeper. The numbers map is
// shared by the calls of one Render, so numbering runs on from one top-level hub to the next.
void Node(std::ostringstream& out, IUSBDevice* node, int depth, std::map<IUSBDevice*, int>& numbers) {
    // Read before numbers[node] inserts the node, so the first node is #0.
    const int number = static_cast<int>(numbers.size());
    numbers[node] = number;
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << '#' << number << " type=" << node->GetType()
        << " name=" << Bytes(node->GetName()) << " path=" << Bytes(node->GetDevicePath())
        << " location=" << Bytes(node->GetLocation()) << " hub=" << node->GetHubNumber()
        << " port=" << node->GetPortIndex() << " flags=" << node->TestFlags(0xFFFFFFFFu)
        << " guid=" << Guid(node->GetClassGuid());
    if (IUSBDeviceDetails* details = IUSBDeviceDetails::Of(node)) {
        out << " vid=" << details->GetVendorId() << " pid=" << details->GetProductId()
            << " hwid=" << Bytes(details->GetHardwareId()) << " mfg=" << Bytes(details->GetManufacturer())
            << " product=" << Bytes(details->GetProduct()) << " serial=" << Bytes(details->GetSerialNumber())
            << " speed=" << details->GetLinkSpeedKbps() << " cause=" << details->GetCause() << '/'
            << details->GetCauseDetail();
    }
    out << '\n';
    const uint32_t children = node->GetChildCount();
    for (uint32_t i = 0; i < children; ++i) {
        IUSBDevice* child = node->GetChild(i);
        // A missing child is written into the report instead of being followed, so it shows up as
        // a difference between the sides. It takes no number.
        if (!child) {
            out << "null child " << i << '\n';
            continue;
        }
        Node(out, child, depth + 1, numbers);
    }
}

// Binary mode keeps line ends as they are in the file. A file that cannot be opened comes back
// empty, not as an error.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> Files(const std::string& where) {
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(where)) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(where)) {
            // Only the file's own name is tested for the leading dot; files inside a dot folder
            // are still taken.
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
        }
    } else {
        files.push_back(where);
    }
    // Directory iteration has no fixed order, and the outputs are compared line by line, so the
    // list is sorted.
    std::sort(files.begin(), files.end());
    return files;
}

// Gives names such as "a.json fail-from 3", the form --case expects. kKinds is indexed by
// Injection::Kind and must keep the order of that enum.
std::string Name(const Source& source, const Injection& injection) {
    static const char* const kKinds[] = {"plain", "fail-once", "fail-from", "fail-block"};
    std::string name = source.name + " " + kKinds[injection.kind];
    if (injection.kind != Injection::None) name += " " + std::to_string(injection.n);
    return name;
}

// 1 to total, or at most `most` of them spread evenly from the first to the
// last (most 0: all).
std::vector<uint64_t> Points(uint64_t total, uint64_t most) {
    std::vector<uint64_t> points;
    if (most == 0 || total <= most) {
        for (uint64_t n = 1; n <= total; ++n) points.push_back(n);
        return points;
    }
    // With total 10 and most 4 this gives 1, 4, 7 and 10. Here total is greater than most, so no
    // point comes twice. A most of 1 is handled apart, as it would divide by zero, and gives point
    // 1.
    for (uint64_t i = 0; i < most; ++i) points.push_back(1 + (most == 1 ? 0 : i * (total - 1) / (most - 1)));
    return points;
}

}  // namespace

Stack Source::Make() const {
    Stack stack;
    if (!isFuzz) {
        stack.sim.reset(new sim::SimPlatform(sim::ParseTopology(json, name)));
        return stack;
    }
    // Split works on the stack's own copy, and moving a vector keeps its buffer, so pointers into
    // the bytes stay valid after the stack is returned.
    stack.input = fuzz;
    fuzzinput::Parts parts = fuzzinput::Split(stack.input.data(), stack.input.size());
    stack.sim.reset(new sim::SimPlatform(fuzzinput::Builder(parts.topology).Build()));
    // The layer keeps a reference to the bytes it reads.
    struct Layer : fuzzinput::FuzzPlatform {
        Layer(sim::SimPlatform& sim, fuzzinput::Bytes bytes) : fuzzinput::FuzzPlatform(sim, m_bytes), m_bytes(bytes) {}
        // Gives the bytes a home that lives as long as the layer; a reference to the constructor's
        // parameter would dangle.
        fuzzinput::Bytes m_bytes;
    };
    stack.layer.reset(new Layer(*stack.sim, parts.calls));
    return stack;
}

void Render(const HubMap& map, Outcome* outcome) {
    std::ostringstream tree;
    std::map<IUSBDevice*, int> numbers;
    for (const auto& entry : map) {
        // Skips null entries and hubs already printed below a hub that came earlier in key order.
        if (entry.second && numbers.find(entry.second) == numbers.end()) Node(tree, entry.second, 0, numbers);
    }
    outcome->tree = tree.str();
    std::ostringstream keys;
    // Needs the numbers from the first pass, so the tree is rendered before the map. A null entry
    // is in no tree and reads as a node outside it.
    for (const auto& entry : map) {
        auto found = numbers.find(entry.second);
        keys << Bytes(entry.first) << " -> "
             << (found == numbers.end() ? std::string("a node outside the tree") : "#" + std::to_string(found->second))
             << '\n';
    }
    outcome->map = keys.str();
}

std::string Report(const Outcome& outcome) {
    std::ostringstream out;
    out << "result " << outcome.result << "\nrequests " << outcome.requests << "\nblocks asked "
        << outcome.allocations << "\nleft open: " << outcome.lists << " list(s), " << outcome.handles
        << " handle(s), " << outcome.blocks << " block(s)\n";
    for (const std::string& misuse : outcome.misuses) out << "misuse: " << misuse << '\n';
    out << "log:\n";
    for (const LogEntry& line : outcome.log) out << (line.level == LOG_ERROR ? "E " : "I ") << Bytes(line.text) << '\n';
    out << "tree:\n" << outcome.tree << "map:\n" << outcome.map;
    return out.str();
}

// Returns 0 when at least one source was scanned and nothing differed, 1 for a difference or no
// sources, and 2 when the run could not be set up. Arguments take effect in order: --fuzz and
// --budget apply to the paths after them.
int Run(int argc, char** argv, Side& side, const char* sideName) {
    std::vector<Source> sources;
    std::string only;
    std::string outPath;
    bool fuzz = false;
    uint64_t budget = 0;
    std::vector<std::string> expected;
    std::string difference;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--fuzz") {
            fuzz = true;
        } else if (arg == "--case" && i + 1 < argc) {
            only = argv[++i];
        } else if (arg == "--out" && i + 1 < argc) {
            outPath = argv[++i];
        } else if (arg == "--expect" && i + 1 < argc) {
            std::ifstream in(argv[++i], std::ios::binary);
            for (std::string line; std::getline(in, line);) expected.push_back(line);
        } else if (arg == "--budget" && i + 1 < argc) {
            budget = std::stoull(argv[++i]);
        } else if (arg == "--code-page" && i + 1 < argc) {
            const unsigned codePage = static_cast<unsigned>(std::stoul(argv[++i]));
#if defined(_WIN32)
            if (GetACP() != codePage) {
                std::fprintf(stderr, "%s: the process code page is %u, not %u\n", sideName, GetACP(), codePage);
                return 2;
            }
#else
            (void)codePage;
#endif
        } else {
            for (const auto& file : Files(arg)) {
                Source source;
                // The folder is left out, so the output does not depend on where the files lie.
                source.name = (fuzz ? "fuzz:" : "") + file.filename().string();
                source.budget = budget;
                if (fuzz) {
                    source.isFuzz = true;
                    source.fuzz = ReadFile(file);
                } else {
                    const std::vector<uint8_t> bytes = ReadFile(file);
                    source.json.assign(bytes.begin(), bytes.end());
                    // Files the reader refuses are its own tests' business.
                    try {
                        // Parsed here just to see whether it is accepted; Make parses the text
                        // again for each case.
                        sim::ParseTopology(source.json, source.name);
                    } catch (const sim::TopologyError&) {
                        continue;
                    }
                }
                sources.push_back(std::move(source));
            }
        }
    }
    // Binary, so that Windows does not turn line ends into pairs that would differ from the lines
    // --expect reads back in binary.
    std::FILE* out = outPath.empty() ? stdout : std::fopen(outPath.c_str(), "wb");
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", sideName, outPath.c_str());
        return 2;
    }
    uint64_t cases = 0;
    for (const Source& source : sources) {
        auto one = [&](const Injection& injection, Outcome* keep) {
            const std::string name = Name(source, injection);
            // The plain case runs even when --case names another one, because its counts decide
            // which failure cases exist.
            if (!only.empty() && name != only && !keep) return;
            Stack stack = source.Make();
            Outcome outcome = side.Scan(stack, injection);
            const std::string report = Report(outcome);
            if (!only.empty()) {
                if (name == only) std::fprintf(out, "%s\n%s", name.c_str(), report.c_str());
            } else {
                const std::string line = name + " " + Hex(Digest(report));
                std::fprintf(out, "%s\n", line.c_str());
                // The first case that differs from the other side's output.
                if (!expected.empty() && difference.empty() &&
                    (cases >= expected.size() || expected[cases] != line)) {
                    // Only the first difference is reported, but the remaining lines are still
                    // written to out.
                    difference = name;
                    std::fprintf(stderr, "%s: first difference: %s\n%s\n", sideName, name.c_str(), report.c_str());
                }
            }
            // Counted after the comparison, where cases is the zero-based index of this line in
            // expected.
            ++cases;
            if (keep) *keep = outcome;
        };
        Outcome plain;
        one(Injection(), &plain);
        // Every point of a scan, or, for a source read with a budget (a scan
        // may make thousands of requests, each failure a whole scan again),
        // points spread over the scan, as many as keep the requests of each
        // kind of failure within the budget (but at least one).
        const uint64_t most =
            source.budget ? std::max<uint64_t>(1, source.budget / std::max<uint64_t>(1, plain.requests)) : 0;
        // With a budget of 1000 and 200 requests in the plain scan, most is 5 and the points are
        // 1, 50, 100, 150 and 200. The inner max in the line above avoids dividing by zero when a
        // scan makes no request.
        for (uint64_t n : Points(plain.requests, most)) {
            one(Injection{Injection::FailOnce, n}, nullptr);
            one(Injection{Injection::FailFrom, n}, nullptr);
        }
        for (uint64_t n : Points(plain.allocations, most)) one(Injection{Injection::FailBlock, n}, nullptr);
    }
    if (out != stdout) std::fclose(out);
    std::fprintf(stderr, "%s: %zu sources, %llu scans\n", sideName, sources.size(),
                 static_cast<unsigned long long>(cases));
    // Surplus cases were already caught in the loop, so this finds an output that stops short of
    // the expected one.
    if (!expected.empty() && difference.empty() && cases != expected.size()) {
        std::fprintf(stderr, "%s: %llu cases here, %zu expected\n", sideName, static_cast<unsigned long long>(cases),
                     expected.size());
        return 1;
    }
    // A run without sources has compared nothing, so it counts as failed.
    return sources.empty() || !difference.empty() ? 1 : 0;
}

// Does nothing for FailBlock: the simulated platform is not asked for global blocks here, so a
// side has to count and fail those itself.
void InjectRequests(sim::SimPlatform& sim, const Injection& injection) {
    if (injection.kind == Injection::FailOnce || injection.kind == Injection::FailFrom) {
        sim.FailCall(injection.n, kInjectedError, injection.kind == Injection::FailFrom);
    }
}

}  // namespace harness
}  // namespace vorn
