/*
 * Fits the rendered tree into a given number of terminal lines and columns and adds the escape
 * codes that redraw it in place. RenderTopScreen splits RenderTree's text at its closing counts,
 * reserves lines for the heading, counts and recent changes, and cuts the tree to what is left;
 * FitLine then trims the lines to the width. TopFrame turns the finished screen into what is sent.
 * The split relies on the wording of the counts line, so that wording and ClosingStart have to
 * change together.
 */
#include "terminal/top_view.h"

#include <vector>

#include "common/text.h"

namespace usbscan {

// A line end at the very end adds no empty line: "a\n\nb\n" gives "a", "" and "b". An empty text
// gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

namespace {

// The text of a line without its colour sequences.
std::string Plain(const std::string& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            i += 2;
            while (i < line.size() && line[i] != 'm') ++i;
            continue;
        }
        out += line[i];
    }
    return out;
}

// The tree's closing lines: its counts ("16 hubs: 10 burning, ...") and
// what follows them.
std::size_t ClosingStart(const std::vector<std::string>& lines) {
    // Searched from the end, since a line higher up could begin the same way. Without a match the
    // whole text counts as tree.
    for (std::size_t i = lines.size(); i-- > 0;) {
        const std::string plain = Plain(lines[i]);
        std::size_t digits = 0;
        while (digits < plain.size() && plain[digits] >= '0' && plain[digits] <= '9') ++digits;
        if (digits > 0 && (plain.compare(digits, 5, " hub:") == 0 || plain.compare(digits, 6, " hubs:") == 0)) return i;
    }
    return lines.size();
}

}  // namespace

std::string FitLine(const std::string& line, std::size_t columns) {
    std::string out;
    std::size_t used = 0;
    bool coloured = false;
    for (std::size_t i = 0; i < line.size();) {
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
            // A sequence without its "m" runs to the end of the line: append stops at the line's
            // length, and i then lies past it and ends the loop.
            std::size_t end = i + 2;
            while (end < line.size() && line[end] != 'm') ++end;
            out.append(line, i, end + 1 - i);
            coloured = true;
            i = end + 1;
            continue;
        }
        // One character: a lead byte and its continuation bytes.
        std::size_t end = i + 1;
        while (end < line.size() && (static_cast<unsigned char>(line[end]) & 0xC0) == 0x80) ++end;
        // Reached only when another character is waiting, so a line of exactly `columns`
        // characters is not cut. The reset is added because the line's own may be in the part left
        // out.
        if (used == columns) {
            if (coloured) out += colour::kReset;
            return out;
        }
        out.append(line, i, end - i);
        ++used;
        i = end;
    }
    return out;
}

std::string RenderTopScreen(const StationScan& scan, const TreeStyle& style, std::size_t rows,
                            const std::string& heading, const std::deque<std::string>& recent) {
    const std::size_t width = style.width > 0 ? style.width : 80;
    std::vector<std::string> tree = SplitLines(RenderTree(scan, style));
    const std::size_t closing = ClosingStart(tree);
    std::vector<std::string> body(tree.begin(), tree.begin() + static_cast<std::ptrdiff_t>(closing));
    std::vector<std::string> counts(tree.begin() + static_cast<std::ptrdiff_t>(closing), tree.end());

    // The heading and the counts first, then the changes (at most 5, and
    // not more than a third of the screen), then the tree in what is left.
    std::vector<std::string> bottom = counts;
    // With enough recent lines, 11 rows show 1 change, 12 rows show 4, and 15 or more show 5.
    std::size_t changes = recent.size() < 5 ? recent.size() : 5;
    if (rows < 12) changes = changes < 1 ? changes : 1;
    else if (changes > rows / 3) changes = rows / 3;
    if (changes > 0) {
        const std::string rule = "-- last changes ";
        bottom.push_back(style.colour ? std::string(colour::kDim) + rule + colour::kReset : rule);
        for (std::size_t i = recent.size() - changes; i < recent.size(); ++i) bottom.push_back(recent[i]);
    }
    std::vector<std::string> screen;
    screen.push_back(heading);
    // With 24 rows, one counts line and 5 changes under their rule, bottom has 7 lines, fixed is 8
    // and room is 16. A tree of 30 lines then shows 15 and the note "15 more lines", which takes
    // the sixteenth.
    const std::size_t fixed = 1 + bottom.size();
    const std::size_t room = rows > fixed ? rows - fixed : 0;
    if (body.size() <= room) {
        screen.insert(screen.end(), body.begin(), body.end());
    } else if (room > 0) {
        screen.insert(screen.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(room - 1));
        const std::string more = "... " + Plural(static_cast<long>(body.size() - (room - 1)), "more line", "more lines") +
                                 " of the tree: a larger terminal shows them";
        screen.push_back(style.colour ? std::string(colour::kYellow) + more + colour::kReset : more);
    }
    screen.insert(screen.end(), bottom.begin(), bottom.end());
    // A terminal smaller than the counts: the first lines, as many as fit.
    if (screen.size() > rows) screen.resize(rows);
    std::string out;
    for (std::size_t i = 0; i < screen.size(); ++i) {
        out += FitLine(screen[i], width);
        // No line end after the last line: on a full screen it would scroll the terminal and push
        // the heading off.
        if (i + 1 < screen.size()) out += '\n';
    }
    return out;
}

std::string TopFrame(const std::string& screen) {
    std::string out = "\x1b[H";
    for (char c : screen) {
        // Cleared to the end before the line end: what a longer line left
        // there goes.
        if (c == '\n') out += "\x1b[K\r\n";
        else out += c;
    }
    // The last line has no line end to trigger its clearing, so it is cleared here, then all below
    // it, where a taller frame may have left lines.
    out += "\x1b[K\x1b[J";
    return out;
}

}  // namespace usbscan
