#include "device/location_path.h"

#include <memory>

namespace vorn {

LocationPath::~LocationPath() { DestroySegments(); }

void LocationPath::DestroySegments() {
    for (PathSegment* segment : m_vecSegments) delete segment;
    m_vecSegments.clear();
}

void LocationPath::Adopt(std::unique_ptr<PathSegment> segment) {
    // The slot first: only the vector's growth can throw, and until the
    // slot is there the segment is still owned by the caller's pointer.
    m_vecSegments.push_back(nullptr);
    m_vecSegments.back() = segment.release();
}

void LocationPath::ResetToText(const std::string& text) {
    // Everything that can throw comes before the old segments go, so a
    // failure leaves the path as it was.
    std::unique_ptr<PathSegment> segment(new PathSegment);
    segment->m_strText = text;
    LocationPath fresh;
    fresh.Adopt(std::move(segment));
    m_vecSegments.swap(fresh.m_vecSegments);  // fresh destroys the old ones
    m_strRendered.clear();
}

void LocationPath::AppendNumber(int32_t number) {
    std::unique_ptr<PathSegment> segment(new PathSegment);
    segment->m_nNumber = number;
    segment->m_nKind = PathSegment::kNumber;
    Adopt(std::move(segment));
    m_strRendered.clear();
}

void LocationPath::CopyFrom(LocationPath& other) {
    if (&other == this) {
        Render();
        return;
    }
    std::string rendered = other.Render();
    LocationPath copy;
    copy.m_vecSegments.reserve(other.m_vecSegments.size());
    for (const PathSegment* segment : other.m_vecSegments) {
        copy.Adopt(std::unique_ptr<PathSegment>(new PathSegment(*segment)));
    }
    m_vecSegments.swap(copy.m_vecSegments);  // copy destroys the old ones
    m_strRendered.swap(rendered);
}

std::string& LocationPath::Render() {
    if (!m_strRendered.empty() || m_vecSegments.empty()) return m_strRendered;
    // The rendering goes by position, not by kind: whatever sits first
    // contributes its text, everything after it its number.
    m_strRendered = m_vecSegments.front()->m_strText;
    for (std::size_t i = 1; i < m_vecSegments.size(); ++i) {
        m_strRendered += "/P";
        m_strRendered += std::to_string(m_vecSegments[i]->m_nNumber);
    }
    return m_strRendered;
}

}  // namespace vorn
