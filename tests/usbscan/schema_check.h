// A check of JSON documents against the schemas in docs/: the part of JSON
// Schema they use.
#ifndef VORN_TESTS_USBSCAN_SCHEMA_CHECK_H
#define VORN_TESTS_USBSCAN_SCHEMA_CHECK_H

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace usbscan_test {

using Json = nlohmann::json;

// The part of JSON Schema that docs/usbscan.schema.json uses: type, const,
// enum, properties, required, additionalProperties (false), items, oneOf,
// minimum, maximum, pattern and local $ref. Anything else in the schema
// is refused, so the schema cannot quietly outgrow the check.
//
// The schema lets a reader meet keys it does not know, as the format
// promises; Strict() holds usbscan's own documents to it besides: every key
// they carry is one the schema names.
class SchemaCheck {
public:
    explicit SchemaCheck(Json schema) : m_root(std::move(schema)) {}

    std::vector<std::string> Check(const Json& value);
    std::vector<std::string> Strict(const Json& value);

private:
    void Fail(const std::string& path, const std::string& what);
    static bool HasType(const Json& v, const std::string& type);
    void Validate(const Json& schema, const Json& v, const std::string& path);

    Json m_root;
    std::vector<std::string> m_errors;
    bool m_strict = false;
};

// The schema of usbscan --json (docs/usbscan.schema.json).
SchemaCheck LoadSchema();

}  // namespace usbscan_test

#endif  // VORN_TESTS_USBSCAN_SCHEMA_CHECK_H
