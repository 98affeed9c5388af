#include "device/location_path.h"

namespace vorn {

LocationPath::~LocationPath() { DestroySegments(); }

void LocationPath::DestroySegments() {
    for (PathSegment* segment : m_vecSegments) delete segment;
    m_vecSegments.clear();
}

void LocationPath::ResetToText(const std::string& text) {
    DestroySegments();
    PathSegment* segment = new PathSegment;
    segment->m_strText = text;
    m_vecSegments.push_back(segment);
    m_strRendered.clear();
}

void LocationPath::AppendNumber(int32_t number) {
    PathSegment* segment = new PathSegment;
    segment->m_nNumber = number;
    segment->m_nKind = PathSegment::kNumber;
    m_vecSegments.push_back(segment);
    m_strRendered.clear();
}

void LocationPath::CopyFrom(LocationPath& other) {
    if (&other == this) {
        Render();
        return;
    }
    DestroySegments();
    m_vecSegments.reserve(other.m_vecSegments.size());
    for (const PathSegment* segment : other.m_vecSegments) {
        m_vecSegments.push_back(new PathSegment(*segment));
    }
    m_strRendered = other.Render();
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
