// JSON read with positions: every value and every key of the document keeps
// where it starts in the text, so that a refusal names the line and column;
// a key given twice in one object is refused where it stands. Shared by the
// readers of the files a person writes (topology files, station files).
#ifndef VORN_SIM_POSITIONED_JSON_H
#define VORN_SIM_POSITIONED_JSON_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/sim_topology.h"

namespace vorn {
namespace sim {

using json = nlohmann::json;

// An input iterator over the text that tells the parser's reading position,
// which is the end of the token a SAX event reports.
class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* at, std::size_t* counter) : m_at(at), m_counter(counter) {}
    reference operator*() const { return *m_at; }
    CountingIterator& operator++() {
        ++m_at;
        ++*m_counter;
        return *this;
    }
    CountingIterator operator++(int) {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const { return m_at == other.m_at; }
    bool operator!=(const CountingIterator& other) const { return m_at != other.m_at; }

private:
    const char* m_at;
    std::size_t* m_counter;
};

inline std::string EscapePointer(const std::string& key) {
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// A text of the file (a key, a path, the parser's own words) cut to a length
// a person can read on one line: its start and its end, the middle left
// out, never inside a UTF-8 sequence.
inline std::string Readable(const std::string& text, std::size_t most = 160) {
    if (text.size() <= most) return text;
    std::size_t head = most / 2, tail = text.size() - most / 2 + 3;
    while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
    while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
    return text.substr(0, head) + "..." + text.substr(tail);
}

// Where a value of the document starts in the file, and for a member of
// an object where its key starts. One record per value, found by the
// value's address once the document is whole: its JSON pointer is worked
// out only for the one message that needs it.
struct Position {
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    const json* value;
    uint32_t valueAt;
    uint32_t keyAt;
    bool operator<(const Position& other) const { return std::less<const json*>()(value, other.value); }
};

// Builds the document and remembers where each value and each key starts.
// The parser reports a token when it has read past it; its start is the
// first character after the previous token that is not a blank or a
// separator.
class PositionedSax {
public:
    PositionedSax(const std::string& text, const std::size_t* offset) : m_text(text), m_offset(offset) {}
    PositionedSax(const PositionedSax&) = delete;
    PositionedSax& operator=(const PositionedSax&) = delete;
    ~PositionedSax() { Dismantle(root); }

    // A json value frees its elements through a stack that it allocates:
    // with the heap exhausted, a destructor would throw and end the process
    // instead of the allocation failure reaching the caller. Emptied from
    // the leaves up, every container is empty when it goes and has nothing
    // to move there. As deep as the nesting limit at most.
    static void Dismantle(json& value) noexcept {
        if (value.is_array()) {
            json::array_t& array = value.get_ref<json::array_t&>();
            while (!array.empty()) {
                Dismantle(array.back());
                array.pop_back();
            }
        } else if (value.is_object()) {
            json::object_t& object = value.get_ref<json::object_t&>();
            while (!object.empty()) {
                auto first = object.begin();
                Dismantle(first->second);
                object.erase(first);
            }
        }
    }

    // The position of a value of the finished document; null when the
    // value is not one of its own.
    const Position* Find(const json* value) const {
        const Position probe{value, 0, 0};
        auto it = std::lower_bound(m_positions.begin(), m_positions.end(), probe);
        return it != m_positions.end() && it->value == value ? &*it : nullptr;
    }

    // Orders the records for Find; once the parse has succeeded.
    void Finish() { std::sort(m_positions.begin(), m_positions.end()); }

    json root;
    std::string error;
    std::size_t errorOffset = 0;

    bool null() { return Add(json(nullptr)) != nullptr; }
    bool boolean(bool v) { return Add(json(v)) != nullptr; }
    bool number_integer(json::number_integer_t v) { return Add(json(v)) != nullptr; }
    bool number_unsigned(json::number_unsigned_t v) { return Add(json(v)) != nullptr; }
    bool number_float(json::number_float_t v, const std::string&) { return Add(json(v)) != nullptr; }
    bool string(json::string_t& v) { return Add(json(v)) != nullptr; }
    bool binary(json::binary_t&) { return Fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return Push(json::object()); }
    bool start_array(std::size_t) { return Push(json::array()); }
    bool end_object() { return Pop(); }
    bool end_array() { return Pop(); }
    bool key(json::string_t& k) {
        std::size_t start = TokenStart();
        Frame& top = m_stack.back();
        if (top.value->contains(k)) {
            errorOffset = start;
            const std::string at = OpenPointer();
            error = "duplicate key \"" + Readable(k, 64) + "\" in " + Readable(at.empty() ? "/" : at);
            return false;
        }
        top.key = k;
        top.keyAt = static_cast<uint32_t>(start);
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        std::string message = ex.what();
        std::size_t column = message.find("column ");
        std::size_t colon = column == std::string::npos ? std::string::npos : message.find(": ", column);
        if (colon != std::string::npos) message = message.substr(colon + 2);
        // The parser quotes what it read last, which may be a whole text.
        error = "malformed JSON: " + Readable(message, 200);
        errorOffset = position > 0 ? position - 1 : 0;  // the character that was wrong
        return false;
    }

private:
    struct Frame {
        json* value;
        // Of an object: the key of the member being read, and where it is.
        std::string key;
        uint32_t keyAt = Position::kNone;
        // Of an list: where each element starts. Elements move while the
        // list grows; they are recorded when it is closed.
        std::vector<uint32_t> elementsAt;
    };

    bool Fail(const std::string& message) {
        error = message;
        errorOffset = TokenStart();
        return false;
    }

    std::size_t TokenStart() {
        std::size_t at = m_lastEnd;
        while (at < m_text.size() && (m_text[at] == ' ' || m_text[at] == '\t' || m_text[at] == '\n' ||
                                      m_text[at] == '\r' || m_text[at] == ',' || m_text[at] == ':')) {
            ++at;
        }
        m_lastEnd = *m_offset;
        return at;
    }

    // The JSON pointer of the innermost container being read.
    std::string OpenPointer() const {
        std::string pointer;
        for (std::size_t i = 0; i + 1 < m_stack.size(); ++i) {
            const Frame& frame = m_stack[i];
            pointer += "/" + (frame.value->is_array() ? std::to_string(frame.value->size() - 1)
                                                      : EscapePointer(frame.key));
        }
        return pointer;
    }

    bool Pop() {
        TokenStart();
        Frame& top = m_stack.back();
        if (top.value->is_array()) {
            json::array_t& array = top.value->get_ref<json::array_t&>();
            for (std::size_t i = 0; i < array.size(); ++i) {
                m_positions.push_back(Position{&array[i], top.elementsAt[i], Position::kNone});
            }
        }
        m_stack.pop_back();
        return true;
    }

    json* Add(json&& value) {
        const std::size_t start = TokenStart();
        // Every value costs its place and its record; bounded before the
        // document outgrows the file many times over.
        if (++m_values > kMaxValues) {
            errorOffset = start;
            error = "more than " + std::to_string(kMaxValues) + " values in one file";
            return nullptr;
        }
        const uint32_t at = static_cast<uint32_t>(start);
        json* slot;
        if (m_stack.empty()) {
            root = std::move(value);
            slot = &root;
            m_positions.push_back(Position{slot, at, Position::kNone});
        } else if (m_stack.back().value->is_array()) {
            Frame& top = m_stack.back();
            top.elementsAt.push_back(at);
            top.value->push_back(std::move(value));
            slot = &top.value->back();
        } else {
            // A member stays where the object put it.
            Frame& top = m_stack.back();
            slot = &(*top.value)[top.key];
            *slot = std::move(value);
            m_positions.push_back(Position{slot, at, top.keyAt});
        }
        return slot;
    }

    bool Push(json&& container) {
        // Deeper than any topology can be.
        if (m_stack.size() >= kMaxNesting) return Fail("values nested deeper than " + std::to_string(kMaxNesting));
        json* slot = Add(std::move(container));
        if (!slot) return false;
        m_stack.push_back(Frame{slot, std::string(), Position::kNone, {}});
        return true;
    }

    static constexpr std::size_t kMaxNesting = 1000;

    const std::string& m_text;
    const std::size_t* m_offset;
    std::size_t m_lastEnd = 0;
    std::size_t m_values = 0;
    std::vector<Frame> m_stack;
    std::vector<Position> m_positions;
};

// "line:column" of the character at offset, both from 1.
inline std::string LineColumn(const std::string& text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return std::to_string(line) + ":" + std::to_string(column);
}

// The value a JSON pointer names in root, or the deepest one on its way
// there.
inline const json* ResolvePointer(const json& root, const std::string& pointer) {
    const json* at = &root;
    std::size_t start = 0;
    while (start < pointer.size() && pointer[start] == '/') {
        std::size_t end = pointer.find('/', start + 1);
        if (end == std::string::npos) end = pointer.size();
        std::string token;
        for (std::size_t i = start + 1; i < end; ++i) {
            if (pointer[i] == '~' && i + 1 < end) {
                token += pointer[i + 1] == '1' ? '/' : '~';
                ++i;
            } else {
                token += pointer[i];
            }
        }
        start = end;
        if (at->is_object()) {
            auto it = at->find(token);
            if (it == at->end()) break;
            at = &*it;
        } else if (at->is_array()) {
            if (token.empty() || token.size() > 9 || token.find_first_not_of("0123456789") != std::string::npos)
                break;
            const std::size_t index = std::stoul(token);
            if (index >= at->size()) break;
            at = &(*at)[index];
        } else {
            break;
        }
    }
    return at;
}

// Parses text into sax (its root, and the positions); false with
// sax->error and sax->errorOffset set.
inline bool ParsePositioned(const std::string& text, std::size_t* offset, PositionedSax* sax) {
    CountingIterator first(text.data(), offset);
    CountingIterator last(text.data() + text.size(), offset);
    if (!json::sax_parse(first, last, sax, json::input_format_t::json, true, false)) return false;
    sax->Finish();
    return true;
}

}  // namespace sim
}  // namespace vorn

#endif  // VORN_SIM_POSITIONED_JSON_H
