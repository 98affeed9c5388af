/*
 * Streams JSON text into a memory buffer and hands it to a caller's sink in pieces, so a large
 * document need not be held whole. Each value or key first passes through BeforeValue, which
 * settles comma, line break and indentation from the stack of open levels, then adds its text to
 * the buffer. The caller keeps Begin and End calls paired and gives a value after each Key. Finish
 * must come last: it delivers what is still buffered and tells whether the sink ever refused a
 * piece.
 */
#include "json_writer.h"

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
    // Bytes from 0x80 up, as in UTF-8 sequences, pass because ~word clears their high bit. A
    // borrow into the next byte starts only at a byte that already fails the test, so it cannot
    // turn a plain word into a failing one.
    const uint64_t control = (word - kOnes * 0x20) & ~word;
    return ((control | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash)) & kHighs) == 0;
}

// Appends the text as a JSON string, quotes included. Runs of characters
// that need no escape go out in one piece: a scan's document is almost all
// such runs.
void AppendJsonString(std::string& out, const char* text, std::size_t size) {
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Eight at a time through what needs no escape.
        while (i + 8 <= size) {
            uint64_t word;
            std::memcpy(&word, text + i, sizeof word);
            if (!PlainWord(word)) break;
            i += 8;
        }
        if (i >= size) break;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Everything since the last escape goes out before this character's own escape, which
        // keeps the order.
        out.append(text + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static const char kHex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(escaped, sizeof escaped);
            }
        }
    }
    out.append(text + run, size - run);
    out += '"';
}

}  // namespace

std::string JsonString(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    AppendJsonString(out, utf8.data(), utf8.size());
    return out;
}

JsonWriter::JsonWriter(std::function<bool(const std::string&)> sink, std::size_t bufferSize)
    : m_sink(std::move(sink)), m_bufferSize(bufferSize) {
    m_buffer.reserve(bufferSize);
}

void JsonWriter::Put(const char* text, std::size_t size) {
    m_buffer.append(text, size);
    Filled();
}

void JsonWriter::Filled() {
    if (m_buffer.size() >= m_bufferSize) Flush();
}

void JsonWriter::Indent() {
    m_buffer += '\n';
    m_buffer.append(2 * m_levels.size(), ' ');
}

void JsonWriter::Flush() {
    if (m_buffer.empty()) return;
    // After one refusal the sink is not called again, yet the buffer is still cleared so that it
    // does not keep growing.
    if (!m_failed && !m_sink(m_buffer)) m_failed = true;
    m_buffer.clear();
}

void JsonWriter::BeforeValue() {
    // The key already took the comma and the indentation, so its value follows on the same line
    // and is not counted again.
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (m_levels.empty()) return;
    Level& level = m_levels.back();
    if (level.count++) m_buffer += ',';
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
    // Popped before Indent, so the closing brace lines up with the line that opened the object; an
    // empty one stays {}.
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

JsonWriter& JsonWriter::Key(const char* name) {
    BeforeValue();
    AppendJsonString(m_buffer, name, std::strlen(name));
    Put(": ", 2);
    m_afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::String(const std::string& utf8) {
    BeforeValue();
    AppendJsonString(m_buffer, utf8.data(), utf8.size());
    // AppendJsonString bypasses Put, so the size check has to be made here.
    Filled();
    return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
    BeforeValue();
    // The longest int64_t takes 20 characters with its sign; to_chars adds no terminator, hence
    // the length from end.ptr.
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    Put(digits, static_cast<std::size_t>(end.ptr - digits));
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

bool JsonWriter::Finish() {
    Put("\n", 1);
    Flush();
    return !m_failed;
}

}  // namespace usbscan
