// A JSON document written as it goes: every value goes out to the sink in
// order, through a small buffer, so a document of any size never sits in
// memory whole. Laid out as nlohmann's dump(2) lays out a document (two
// spaces a level, "[]" and "{}" for empty ones), or on one line as its
// dump() does (no blank anywhere: JSON Lines, the event stream, the
// broker's messages); texts as they are but for what JSON must escape.
#ifndef VORN_USBSCAN_JSON_WRITER_H
#define VORN_USBSCAN_JSON_WRITER_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace usbscan {

enum class JsonLayout { Indented, Line };

class JsonWriter {
public:
    // sink gets the document in pieces that each end between two of its
    // parts (values, keys, separators), never inside a character; false
    // from it stops the writing.
    explicit JsonWriter(std::function<bool(const std::string&)> sink, std::size_t bufferSize = 1 << 16,
                        JsonLayout layout = JsonLayout::Indented);

    // An indented writer also writes the same document on one line into
    // *line as it goes (without a line end): one walk over what is written
    // gives both layouts.
    JsonWriter& AlsoOnOneLine(std::string* line);

    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(const char* name) { return Key(name, std::strlen(name)); }
    JsonWriter& Key(const std::string& name) { return Key(name.data(), name.size()); }
    JsonWriter& Key(const char* name, std::size_t size);
    JsonWriter& String(const char* utf8, std::size_t size);
    JsonWriter& String(const std::string& utf8) { return String(utf8.data(), utf8.size()); }
    JsonWriter& String(const char* utf8) { return String(utf8, std::strlen(utf8)); }
    JsonWriter& Int(int64_t value);
    JsonWriter& Bool(bool value);
    JsonWriter& Null();
    // A value as it stands, never read back: a document a JsonWriter wrote
    // on one line before, or a message checked to be one JSON value and
    // passed on as it came.
    JsonWriter& Raw(const std::string& json);

    // Shorthands for one member of an object.
    JsonWriter& Member(const char* name, const std::string& utf8) { return Key(name).String(utf8); }
    JsonWriter& Member(const char* name, const char* utf8) { return Key(name).String(utf8); }
    JsonWriter& Member(const char* name, int64_t value) { return Key(name).Int(value); }
    JsonWriter& Member(const char* name, int32_t value) { return Key(name).Int(value); }
    JsonWriter& Member(const char* name, uint32_t value) { return Key(name).Int(value); }
    JsonWriter& Member(const char* name, bool value) { return Key(name).Bool(value); }
    // A text, or null where there is none.
    JsonWriter& TextOrNull(const char* name, const std::string& utf8) {
        Key(name);
        return utf8.empty() ? Null() : String(utf8);
    }

    // Ends the document with a line end (not the one-line twin's) and
    // hands out what is left; false when the sink refused any piece.
    bool Finish();

private:
    void BeforeValue();
    void MakeRoom(std::size_t size);  // hands out what is written if size more would not fit
    char* Room(std::size_t size);  // room for size more bytes at the end
    void Grow(std::size_t size);
    void Put(const char* text, std::size_t size);
    void PutString(const char* text, std::size_t size);
    void Indent();   // a line end and the indentation of the current level
    void Twin(std::size_t from);  // bytes from..m_used to the one-line twin as well
    void Filled();   // hands the buffer out once it is full
    void Flush();

    struct Level {
        bool object;
        std::size_t count;
    };
    std::function<bool(const std::string&)> m_sink;
    std::size_t m_bufferSize;
    JsonLayout m_layout;
    std::string* m_line = nullptr;
    // What is written so far, m_used bytes of m_capacity. A plain block
    // written to directly: a document is thousands of short pieces, and
    // std::string's append costs more per piece than the piece itself.
    std::unique_ptr<char[]> m_data;
    std::size_t m_capacity = 0;
    std::size_t m_used = 0;
    std::string m_piece;  // what the sink is handed
    std::vector<Level> m_levels;
    bool m_afterKey = false;
    bool m_failed = false;
};

// A text as a JSON string, quotes included.
std::string JsonString(const std::string& utf8);

}  // namespace usbscan

#endif  // VORN_USBSCAN_JSON_WRITER_H
