#include "common/json_writer.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace usbscan {

namespace {

// Whether none of eight bytes needs an escape: no control character, no
// quote, no backslash. Each test says exactly whether some byte of the word
// is below a bound, or zero (the word XORed with the character).
bool PlainWord(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
    const uint64_t quote = word ^ (kOnes * '"'), backslash = word ^ (kOnes * '\\');
    const uint64_t control = (word - kOnes * 0x20) & ~word;
    return ((control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs) == 0;
}

// The bytes JSON must escape: control characters, the quote, the backslash.
constexpr struct EscapeTable {
    bool needs[256];
    constexpr EscapeTable() : needs() {
        for (int c = 0; c < 0x20; ++c) needs[c] = true;
        needs[static_cast<unsigned char>('"')] = needs[static_cast<unsigned char>('\\')] = true;
    }
    constexpr bool operator[](unsigned char c) const { return needs[c]; }
} kNeedsEscape;

// The escape of one byte that needs one, into out (room for six); returns
// its length.
std::size_t Escape(unsigned char c, char* out) {
    out[0] = '\\';
    switch (c) {
        case '"': out[1] = '"'; return 2;
        case '\\': out[1] = '\\'; return 2;
        case '\b': out[1] = 'b'; return 2;
        case '\f': out[1] = 'f'; return 2;
        case '\n': out[1] = 'n'; return 2;
        case '\r': out[1] = 'r'; return 2;
        case '\t': out[1] = 't'; return 2;
        default: {
            static const char kHex[] = "0123456789abcdef";
            out[1] = 'u';
            out[2] = '0';
            out[3] = '0';
            out[4] = kHex[c >> 4];
            out[5] = kHex[c & 0xF];
            return 6;
        }
    }
}

// The most a text of size bytes takes as a JSON string: every byte
// escaped as \u00XX, and the quotes.
constexpr std::size_t JsonRoom(std::size_t size) { return 6 * size + 2; }

// The text as a JSON string, quotes included, written at out (room for
// JsonRoom(size)); returns the end of what was written. Copied as it is
// checked: plain text eight bytes at a time, the rest byte by byte. A
// scan's document is almost all plain text.
char* WriteJsonString(char* out, const char* text, std::size_t size) {
    *out++ = '"';
    std::size_t i = 0;
    for (;;) {
        for (; size - i >= 8; i += 8, out += 8) {
            uint64_t word;
            std::memcpy(&word, text + i, sizeof word);
            if (!PlainWord(word)) break;
            std::memcpy(out, &word, sizeof word);
        }
        for (; i < size && !kNeedsEscape[static_cast<unsigned char>(text[i])]; ++i) *out++ = text[i];
        if (i == size) break;
        out += Escape(static_cast<unsigned char>(text[i++]), out);
    }
    *out++ = '"';
    return out;
}

}  // namespace

std::string JsonString(const std::string& utf8) {
    std::string out(JsonRoom(utf8.size()), '\0');
    out.resize(static_cast<std::size_t>(WriteJsonString(&out[0], utf8.data(), utf8.size()) - out.data()));
    return out;
}

JsonWriter::JsonWriter(std::function<bool(const std::string&)> sink, std::size_t bufferSize, JsonLayout layout)
    : m_sink(std::move(sink)), m_bufferSize(bufferSize), m_layout(layout) {}

JsonWriter& JsonWriter::AlsoOnOneLine(std::string* line) {
    if (m_layout == JsonLayout::Indented) m_line = line;
    return *this;
}

inline void JsonWriter::Twin(std::size_t from) {
    if (m_line) m_line->append(m_data.get() + from, m_used - from);
}

void JsonWriter::Grow(std::size_t size) {
    // A value is handed out whole, so one larger than the buffer grows it.
    std::size_t capacity = m_capacity ? m_capacity : m_bufferSize + 256;
    while (capacity - m_used < size) capacity *= 2;
    std::unique_ptr<char[]> data(new char[capacity]);
    if (m_used) std::memcpy(data.get(), m_data.get(), m_used);
    m_data = std::move(data);
    m_capacity = capacity;
}

inline char* JsonWriter::Room(std::size_t size) {
    if (m_capacity - m_used < size) Grow(size);
    return m_data.get() + m_used;
}

// What is written so far goes out first where a value would not fit after
// it: the buffer keeps its size (and the sink's piece its own) unless one
// value alone is larger. The most a text can take is six times its bytes,
// so without this most documents would double the buffer once.
void JsonWriter::MakeRoom(std::size_t size) {
    if (m_capacity - m_used < size && m_used != 0) Flush();
}

void JsonWriter::Put(const char* text, std::size_t size) {
    MakeRoom(size);
    const std::size_t from = m_used;
    std::memcpy(Room(size), text, size);
    m_used += size;
    Twin(from);
    Filled();
}

void JsonWriter::PutString(const char* text, std::size_t size) {
    MakeRoom(JsonRoom(size));
    const std::size_t from = m_used;
    m_used = static_cast<std::size_t>(WriteJsonString(Room(JsonRoom(size)), text, size) - m_data.get());
    Twin(from);
}

void JsonWriter::Filled() {
    if (m_used >= m_bufferSize) Flush();
}

void JsonWriter::Indent() {
    if (m_layout == JsonLayout::Line) return;
    // Eight spaces a store, the last one past the end into the room kept.
    const std::size_t spaces = 2 * m_levels.size();
    char* at = Room(1 + spaces + 8);
    *at++ = '\n';
    for (std::size_t i = 0; i < spaces; i += 8) std::memcpy(at + i, "        ", 8);
    m_used += 1 + spaces;
}

void JsonWriter::Flush() {
    if (m_used == 0) return;
    if (!m_failed) {
        m_piece.assign(m_data.get(), m_used);
        if (!m_sink(m_piece)) m_failed = true;
    }
    m_used = 0;
}

void JsonWriter::BeforeValue() {
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (m_levels.empty()) return;
    Level& level = m_levels.back();
    if (level.count++) {
        *Room(1) = ',';
        ++m_used;
        Twin(m_used - 1);
    }
    Indent();
}

JsonWriter& JsonWriter::BeginObject() {
    BeforeValue();
    Put("{", 1);
    m_levels.push_back({true, 0});
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    BeforeValue();
    Put("[", 1);
    m_levels.push_back({false, 0});
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    if (m_levels.empty()) return *this;
    std::size_t count = m_levels.back().count;
    m_levels.pop_back();
    if (count) Indent();
    Put("}", 1);
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    if (m_levels.empty()) return *this;
    std::size_t count = m_levels.back().count;
    m_levels.pop_back();
    if (count) Indent();
    Put("]", 1);
    return *this;
}

JsonWriter& JsonWriter::Key(const char* name, std::size_t size) {
    BeforeValue();
    PutString(name, size);
    const std::size_t colon = m_used;
    char* out = Room(2);
    out[0] = ':';
    out[1] = ' ';
    ++m_used;
    Twin(colon);
    // The blank after the colon is the indented layout's alone.
    if (m_layout == JsonLayout::Indented) ++m_used;
    m_afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::String(const char* utf8, std::size_t size) {
    BeforeValue();
    PutString(utf8, size);
    Filled();
    return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
    BeforeValue();
    const std::size_t from = m_used;
    char* out = Room(24);
    m_used += static_cast<std::size_t>(std::to_chars(out, out + 24, value).ptr - out);
    Twin(from);
    Filled();
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    if (value) {
        Put("true", 4);
    } else {
        Put("false", 5);
    }
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    Put("null", 4);
    return *this;
}

JsonWriter& JsonWriter::Raw(const std::string& json) {
    BeforeValue();
    if (json.size() < m_bufferSize) {
        Put(json.data(), json.size());
        return *this;
    }
    // A large value goes to the sink as it stands rather than through the
    // buffer, which would grow to hold it and copy it twice.
    Flush();
    if (m_line) m_line->append(json);
    if (!m_failed && !m_sink(json)) m_failed = true;
    return *this;
}

bool JsonWriter::Finish() {
    *Room(1) = '\n';
    ++m_used;
    Flush();
    return !m_failed;
}

}  // namespace usbscan
