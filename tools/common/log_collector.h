// A logger that formats the library's lines into UTF-8 with the formatter
// hosts get (VornUsbScanX3Log.h) and keeps them with their levels. Used by
// the tests, which compare exact lines, and by usbscan.
#ifndef VORN_TOOLS_LOG_COLLECTOR_H
#define VORN_TOOLS_LOG_COLLECTOR_H

#include <functional>
#include <string>
#include <vector>

#include "VornUsbScanX3.h"

namespace vorn {

struct LogEntry {
    int level;
    std::string text;  // formatted, UTF-8, line end included

    bool operator==(const LogEntry& other) const { return level == other.level && text == other.text; }
};

class LogCollector : public IUSBLogger {
public:
    void Log(int nLevel, const USB_WCHAR* pszFormat, ...) override;

    const std::vector<LogEntry>& Entries() const { return m_entries; }
    // Every line, in order, concatenated.
    std::string Text() const;
    void Clear() { m_entries.clear(); }

    // Called with every line as it comes, after it is recorded.
    std::function<void(const LogEntry&)> onLine;

private:
    std::vector<LogEntry> m_entries;
};

}  // namespace vorn

#endif  // VORN_TOOLS_LOG_COLLECTOR_H
