#include "json_writer.h"

#include <cstdio>

namespace usbscan {

std::string JsonString(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size() + 2);
    out += '"';
    for (char ch : utf8) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

JsonWriter::JsonWriter(std::function<bool(const std::string&)> sink, std::size_t bufferSize)
    : m_sink(std::move(sink)), m_bufferSize(bufferSize) {
    m_buffer.reserve(bufferSize);
}

void JsonWriter::Put(const std::string& text) {
    m_buffer += text;
    if (m_buffer.size() >= m_bufferSize) Flush();
}

void JsonWriter::Flush() {
    if (m_buffer.empty()) return;
    if (!m_failed && !m_sink(m_buffer)) m_failed = true;
    m_buffer.clear();
}

void JsonWriter::BeforeValue() {
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (m_levels.empty()) return;
    Level& level = m_levels.back();
    Put(level.count++ ? ",\n" : "\n");
    Put(std::string(2 * m_levels.size(), ' '));
}

JsonWriter& JsonWriter::BeginObject() {
    BeforeValue();
    Put("{");
    m_levels.push_back({true, 0});
    return *this;
}

JsonWriter& JsonWriter::BeginArray() {
    BeforeValue();
    Put("[");
    m_levels.push_back({false, 0});
    return *this;
}

JsonWriter& JsonWriter::EndObject() {
    if (m_levels.empty()) return *this;
    std::size_t count = m_levels.back().count;
    m_levels.pop_back();
    if (count) Put("\n" + std::string(2 * m_levels.size(), ' '));
    Put("}");
    return *this;
}

JsonWriter& JsonWriter::EndArray() {
    if (m_levels.empty()) return *this;
    std::size_t count = m_levels.back().count;
    m_levels.pop_back();
    if (count) Put("\n" + std::string(2 * m_levels.size(), ' '));
    Put("]");
    return *this;
}

JsonWriter& JsonWriter::Key(const char* name) {
    BeforeValue();
    Put(JsonString(name) + ": ");
    m_afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::String(const std::string& utf8) {
    BeforeValue();
    Put(JsonString(utf8));
    return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
    BeforeValue();
    Put(std::to_string(value));
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
    BeforeValue();
    Put(value ? "true" : "false");
    return *this;
}

JsonWriter& JsonWriter::Null() {
    BeforeValue();
    Put("null");
    return *this;
}

bool JsonWriter::Finish() {
    Put("\n");
    Flush();
    return !m_failed;
}

}  // namespace usbscan
