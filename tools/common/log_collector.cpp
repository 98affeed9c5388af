/*
 * Formats each variadic log call into one UTF-8 line, appends it to the entry list, then hands the
 * stored entry to the optional callback.
 */
#include "log_collector.h"

#include "VornUsbScanX3Log.h"

namespace vorn {

void LogCollector::Log(int nLevel, const USB_WCHAR* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    LogEntry entry{nLevel, VornUsbScanX3::FormatLogLine(pszFormat, args)};
    va_end(args);
    m_entries.push_back(std::move(entry));
    if (onLine) onLine(m_entries.back());
}

std::string LogCollector::Text() const {
    std::string all;
    for (const LogEntry& entry : m_entries) all += entry.text;
    return all;
}

}  // namespace vorn
