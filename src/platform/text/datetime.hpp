// Naive date-times and their differences, written as str() writes a date-time and a time
// difference: "2023-03-15 10:20:30.123000", "1 day, 2:00:00.500000", "-1 day, 23:59:59".
#pragma once

#include <cstdint>
#include <string>

namespace platform::text {

// A calendar date and time of day without a time zone, to the microsecond.
struct DateTime {
    int year = 1;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// True when the fields name a real instant: year 1..9999, a day that its month has (leap
// years of the proleptic Gregorian calendar), hour < 24, minute and second < 60,
// microsecond < 1000000.
bool is_valid(const DateTime& t);

// Microseconds since 0001-01-01 00:00:00 (the fields are taken as they are).
std::int64_t to_microseconds(const DateTime& t);

// str() of a date-time: "YYYY-MM-DD HH:MM:SS", then "." and six digits of microseconds only
// when they are not zero. append_datetime writes the same to the end of `out`.
void append_datetime(std::string& out, const DateTime& t);
std::string datetime_str(const DateTime& t);

// str() of a time difference of `microseconds`: "[D day[s], ]H:MM:SS[.ffffff]", the day
// count negative (and the rest of the day positive) when the difference is.
std::string timedelta_str(std::int64_t microseconds);

}  // namespace platform::text
