/*
 * Walks a schema and a JSON value side by side, gathering each mismatch as a line of path and
 * reason instead of stopping at the first. Validate handles one schema object and calls itself for
 * references, properties, array items and oneOf options, lengthening the path as it goes down into
 * the value. Errors collect in a member that Check empties before each walk, and Strict is the
 * same walk with a flag set.
 */
#include "schema_check.h"

#include <regex>

#include "usbscan_support.h"

namespace usbscan_test {

std::vector<std::string> SchemaCheck::Check(const Json& value) {
    m_errors.clear();
    Validate(m_root, value, "");
    return m_errors;
}

std::vector<std::string> SchemaCheck::Strict(const Json& value) {
    m_strict = true;
    std::vector<std::string> errors = Check(value);
    m_strict = false;
    return errors;
}

// The root's path is the empty string and is shown as "/"; a deeper one reads like "/devices/0".
void SchemaCheck::Fail(const std::string& path, const std::string& what) {
    m_errors.push_back((path.empty() ? "/" : path) + ": " + what);
}

bool SchemaCheck::HasType(const Json& v, const std::string& type) {
    if (type == "object") return v.is_object();
    if (type == "array") return v.is_array();
    if (type == "string") return v.is_string();
    if (type == "integer") return v.is_number_integer();
    if (type == "number") return v.is_number();
    if (type == "boolean") return v.is_boolean();
    if (type == "null") return v.is_null();
    return false;
}

// Each keyword is judged by itself, and one meant for another kind of value passes: "minimum" says
// nothing about a string. Only "type" reports the wrong kind.
void SchemaCheck::Validate(const Json& schema, const Json& v, const std::string& path) {
    for (auto it = schema.begin(); it != schema.end(); ++it) {
        const std::string& key = it.key();
        const Json& s = it.value();
        if (key == "$schema" || key == "$id" || key == "title" || key == "description" || key == "$defs") {
            continue;
        } else if (key == "$ref") {
            const std::string prefix = "#/$defs/";
            std::string ref = s.get<std::string>();
            // The prefix is tested first, so substr never starts past the end of a shorter
            // reference. The name is looked up before [] is used, which would otherwise add a null
            // member to the schema.
            if (ref.compare(0, prefix.size(), prefix) != 0 || !m_root["$defs"].contains(ref.substr(prefix.size()))) {
                Fail(path, "unresolvable $ref " + ref);
            } else {
                Validate(m_root["$defs"][ref.substr(prefix.size())], v, path);
            }
        } else if (key == "type") {
            if (!HasType(v, s.get<std::string>())) Fail(path, "expected " + s.get<std::string>());
        } else if (key == "const") {
            if (v != s) Fail(path, "expected " + s.dump());
        } else if (key == "enum") {
            bool found = false;
            for (const Json& option : s) found = found || option == v;
            if (!found) Fail(path, v.dump() + " is not one of " + s.dump());
        } else if (key == "minimum") {
            if (v.is_number() && v.get<double>() < s.get<double>()) Fail(path, "below " + s.dump());
        } else if (key == "maximum") {
            if (v.is_number() && v.get<double>() > s.get<double>()) Fail(path, "above " + s.dump());
        } else if (key == "pattern") {
            // The search is unanchored: a pattern that must cover the whole string needs its own ^
            // and $.
            if (v.is_string() && !std::regex_search(v.get<std::string>(), std::regex(s.get<std::string>())))
                Fail(path, v.dump() + " does not match " + s.get<std::string>());
        } else if (key == "minLength") {
            if (v.is_string()) {
                std::size_t characters = 0;  // UTF-8: every byte that starts one
                // Continuation bytes have the form 10xxxxxx and are not counted: "é" is C3 A9,
                // where only C3 counts, giving 1.
                for (char c : v.get_ref<const std::string&>()) characters += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
                if (characters < s.get<std::size_t>()) Fail(path, v.dump() + " is shorter than " + s.dump());
            }
        } else if (key == "required") {
            for (const Json& name : s) {
                if (v.is_object() && !v.contains(name.get<std::string>())) Fail(path, "missing " + name.dump());
            }
        } else if (key == "properties") {
            if (!v.is_object()) continue;
            for (auto p = s.begin(); p != s.end(); ++p) {
                if (v.contains(p.key())) Validate(p.value(), v[p.key()], path + "/" + p.key());
            }
            if (!m_strict) continue;
            for (auto p = v.begin(); p != v.end(); ++p) {
                if (!s.contains(p.key())) Fail(path, "key \"" + p.key() + "\" is not in the schema");
            }
        } else if (key == "oneOf") {
            // Options are tried on the shared error list, so earlier errors are set aside and put
            // back afterwards. An option matches if it leaves the list empty; its own errors are
            // dropped and only the count is reported.
            std::vector<std::string> saved = std::move(m_errors);
            int matching = 0;
            for (const Json& option : s) {
                m_errors.clear();
                Validate(option, v, path);
                matching += m_errors.empty();
            }
            m_errors = std::move(saved);
            if (matching != 1) Fail(path, v.dump() + " matches " + std::to_string(matching) + " of oneOf");
        } else if (key == "additionalProperties") {
            if (!v.is_object() || s != false) continue;
            // Without "properties" beside it, no key is known and each one is reported.
            const Json& known = schema.contains("properties") ? schema["properties"] : Json::object();
            for (auto p = v.begin(); p != v.end(); ++p) {
                if (!known.contains(p.key())) Fail(path, "unexpected key \"" + p.key() + "\"");
            }
        } else if (key == "items") {
            if (!v.is_array()) continue;
            for (std::size_t i = 0; i < v.size(); ++i) Validate(s, v[i], path + "/" + std::to_string(i));
        } else {
            // Reported only when the walk reaches the keyword: one under a property the value
            // lacks goes unnoticed.
            Fail(path, "the check does not know the schema keyword " + key);
        }
    }
}

// Text that is not valid JSON makes parse throw, before there is a checker to report errors.
SchemaCheck LoadSchema() { return SchemaCheck(Json::parse(ReadFile(USBSCAN_SCHEMA))); }

}  // namespace usbscan_test
