// A node's location: the host controller's description, then one port index
// per level below it, rendered as "D/P0/P5/P3" and cached.
#ifndef VORN_DEVICE_LOCATION_PATH_H
#define VORN_DEVICE_LOCATION_PATH_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vorn {

struct PathSegment {
    enum Kind : int32_t { kText = 0, kNumber = 1 };

    int32_t m_nNumber = 0;
    std::string m_strText;
    int32_t m_nKind = kText;
};

class LocationPath {
public:
    LocationPath() = default;
    ~LocationPath();
    LocationPath(const LocationPath&) = delete;
    LocationPath& operator=(const LocationPath&) = delete;

    // One text segment holding a copy of text; the cache is emptied.
    void ResetToText(const std::string& text);
    // One more number segment; the cache is emptied.
    void AppendNumber(int32_t number);
    // Becomes a copy of other's segments, and takes over its rendering
    // (rendering other first if it had none yet).
    void CopyFrom(LocationPath& other);
    // The first segment's text, then "/P<n>" for every further segment.
    std::string& Render();

    const std::vector<PathSegment*>& Segments() const { return m_vecSegments; }

private:
    void DestroySegments();
    // Appends a segment, which is owned by the path or destroyed, also when
    // the vector's growth throws.
    void Adopt(std::unique_ptr<PathSegment> segment);

    std::vector<PathSegment*> m_vecSegments;
    std::string m_strRendered;
};

}  // namespace vorn

#endif  // VORN_DEVICE_LOCATION_PATH_H
