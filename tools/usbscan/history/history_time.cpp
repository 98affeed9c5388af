/*
 * Converts between UTC text and milliseconds since 1970 by plain integer arithmetic, independent
 * of the machine's time zone. Both directions count in eras of 400 years, which have 146097 days
 * each, and let the year start in March so that the leap day comes last. ParseUtcTime checks its
 * input fully before it calls DaysFromCivil; UtcTimeText runs the same steps backwards.
 */
#include "history/history_time.h"

#include <cstdio>

namespace usbscan {
namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February belong to the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days before the month, counted from March: 0, 31, 61 and so on. The -3 wraps in unsigned
    // arithmetic and still gives the right month.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 is the day number of 1970-01-01 counted from 0000-03-01, so that date gives 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Reads `count` digits at text[*at]; false when they are not there.
bool Digits(const std::string& text, std::size_t* at, int count, unsigned* value) {
    unsigned v = 0;
    for (int i = 0; i < count; ++i) {
        // On failure *at may have moved, but *value is untouched.
        if (*at >= text.size() || text[*at] < '0' || text[*at] > '9') return false;
        v = v * 10 + static_cast<unsigned>(text[(*at)++] - '0');
    }
    *value = v;
    return true;
}

}  // namespace

bool ParseUtcTime(const std::string& text, int64_t* ms) {
    std::size_t at = 0;
    unsigned year, month, day, hour = 0, minute = 0, second = 0, milli = 0;
    if (!Digits(text, &at, 4, &year) || at >= text.size() || text[at++] != '-' || !Digits(text, &at, 2, &month) ||
        at >= text.size() || text[at++] != '-' || !Digits(text, &at, 2, &day))
        return false;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        ++at;
        if (!Digits(text, &at, 2, &hour) || at >= text.size() || text[at++] != ':' || !Digits(text, &at, 2, &minute))
            return false;
        if (at < text.size() && text[at] == ':') {
            ++at;
            if (!Digits(text, &at, 2, &second)) return false;
            if (at < text.size() && text[at] == '.') {
                ++at;
                if (!Digits(text, &at, 3, &milli)) return false;
            }
        }
    }
    // The Z may be missing; the time is read as UTC either way.
    if (at < text.size() && text[at] == 'Z') ++at;
    if (at != text.size()) return false;
    static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first because it indexes kDays.
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || hour > 23 || minute > 59 || second > 59)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month == 2 && day == 29 && !leap) return false;
    *ms = ((DaysFromCivil(year, month, day) * 24 + hour) * 60 + minute) * 60000 + second * 1000 + milli;
    return true;
}

std::string UtcTimeText(int64_t ms) {
    // Rounds down before 1970 too: -1 is day -1 with 86399999 ms left, 1969-12-31T23:59:59.999Z.
    int64_t days = ms >= 0 ? ms / 86400000 : (ms - 86399999) / 86400000;
    int64_t rest = ms - days * 86400000;
    // Civil from days (the inverse of DaysFromCivil).
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
    char text[40];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(y), m, d,
                  static_cast<unsigned>(rest / 3600000), static_cast<unsigned>(rest / 60000 % 60),
                  static_cast<unsigned>(rest / 1000 % 60), static_cast<unsigned>(rest % 1000));
    return text;
}

}  // namespace usbscan
