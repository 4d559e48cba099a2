/*
 * Turns naive date-times into a count of microseconds and into text. ordinal_days counts days from
 * 0001-01-01 in the proleptic Gregorian calendar, and to_microseconds builds on it without
 * checking the fields, so callers run is_valid first when the fields are untrusted. append_padded
 * writes the zero-padded numbers for both the date-time and the time-difference formats.
 */
#include "platform/text/datetime.hpp"

namespace platform::text {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must be 1..12, since it indexes the table as m - 1.
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 0001-01-01 to the given date (proleptic Gregorian).
std::int64_t ordinal_days(int y, int m, int d) {
    const std::int64_t py = y - 1;
    // The three divisions count the leap years before year y: for y = 2001, py = 2000 gives 730000
    // + 500 - 20 + 5 = 730485 days.
    std::int64_t days = py * 365 + py / 4 - py / 100 + py / 400;
    for (int i = 1; i < m; ++i) days += days_in_month(y, i);
    return days + d - 1;
}

// `v` (0 <= v) in decimal, zero-padded to `width` digits.
void append_padded(std::string& out, std::int64_t v, int width) {
    char digits[24];
    int n = 0;
    // The do-while writes "0" for v = 0; digits are gathered from the lowest, then emitted in
    // reverse, and a value wider than `width` is never cut.
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (int i = n; i < width; ++i) out += '0';
    while (n > 0) out += digits[--n];
}

}  // namespace

bool is_valid(const DateTime& t) {
    return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= days_in_month(t.year, t.month) && t.hour >= 0 && t.hour < 24 && t.minute >= 0 &&
           t.minute < 60 && t.second >= 0 && t.second < 60 && t.microsecond >= 0 && t.microsecond < kMicrosPerSecond;
}

std::int64_t to_microseconds(const DateTime& t) {
    const std::int64_t seconds = (ordinal_days(t.year, t.month, t.day) * 24 + t.hour) * 3600 + t.minute * 60 + t.second;
    return seconds * kMicrosPerSecond + t.microsecond;
}

void append_datetime(std::string& out, const DateTime& t) {
    append_padded(out, t.year, 4);
    out += '-';
    append_padded(out, t.month, 2);
    out += '-';
    append_padded(out, t.day, 2);
    out += ' ';
    append_padded(out, t.hour, 2);
    out += ':';
    append_padded(out, t.minute, 2);
    out += ':';
    append_padded(out, t.second, 2);
    if (t.microsecond != 0) {
        out += '.';
        append_padded(out, t.microsecond, 6);
    }
}

std::string datetime_str(const DateTime& t) {
    std::string out;
    // 26 is the longest form: 19 characters, a point and six digits.
    out.reserve(26);
    append_datetime(out, t);
    return out;
}

std::string timedelta_str(std::int64_t microseconds) {
    // Floor division: the day count carries the sign, the rest of the day is never negative.
    std::int64_t days = microseconds / kMicrosPerDay;
    std::int64_t rest = microseconds % kMicrosPerDay;
    // For -1 microsecond, C++ division gives days 0 and rest -1; the correction makes them -1 and
    // 86399999999, written "-1 day, 23:59:59.999999".
    if (rest < 0) {
        rest += kMicrosPerDay;
        --days;
    }
    const std::int64_t seconds = rest / kMicrosPerSecond;
    const std::int64_t micros = rest % kMicrosPerSecond;
    std::string out;
    if (days != 0) {
        out += std::to_string(days);
        out += days == 1 || days == -1 ? " day, " : " days, ";
    }
    // Hours are 0..23 here and are not padded, so one hour is "1:00:00".
    out += std::to_string(seconds / 3600);
    out += ':';
    append_padded(out, seconds / 60 % 60, 2);
    out += ':';
    append_padded(out, seconds % 60, 2);
    if (micros != 0) {
        out += '.';
        append_padded(out, micros, 6);
    }
    return out;
}

}  // namespace platform::text
