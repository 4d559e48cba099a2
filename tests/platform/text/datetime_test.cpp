// Date-time and time-difference texts as str() writes them, and the day arithmetic behind
// the differences.
#include "platform/text/datetime.hpp"

#include <gtest/gtest.h>

namespace {

using platform::text::DateTime;
using platform::text::datetime_str;
using platform::text::timedelta_str;
using platform::text::to_microseconds;

// Times and differences are counted in microseconds.
constexpr std::int64_t kSecond = 1'000'000;
constexpr std::int64_t kDay = 86'400 * kSecond;

TEST(DateTimeText, FractionOnlyWhenNotZero) {
    // Fields are year, month, day, hour, minute, second and microsecond. The year takes four
    // digits and the fraction six.
    EXPECT_EQ(datetime_str({2023, 3, 15, 10, 20, 30, 123000}), "2023-03-15 10:20:30.123000");
    EXPECT_EQ(datetime_str({2023, 3, 15, 10, 20, 30, 0}), "2023-03-15 10:20:30");
    EXPECT_EQ(datetime_str({1, 1, 1, 0, 0, 0, 1}), "0001-01-01 00:00:00.000001");
    EXPECT_EQ(datetime_str({9999, 12, 31, 23, 59, 59, 999999}), "9999-12-31 23:59:59.999999");
}

TEST(TimeDeltaText, DaysHoursAndFraction) {
    struct Case {
        std::int64_t micros;
        const char* text;
    };
    // A negative difference is split into a negative number of days and a non-negative time of
    // day. For example, -2*kDay - 1 is -3 days plus kDay - 1, hence "-3 days, 23:59:59.999999".
    // Hours are not padded, and "day" is singular only for 1 and -1.
    const Case cases[] = {
        {0, "0:00:00"},
        {5 * kSecond, "0:00:05"},
        {61 * kSecond + 123000, "0:01:01.123000"},
        {kDay + 2 * 3600 * kSecond + 500000, "1 day, 2:00:00.500000"},
        {2 * kDay, "2 days, 0:00:00"},
        {-kSecond, "-1 day, 23:59:59"},
        {-1, "-1 day, 23:59:59.999999"},
        {-kDay, "-1 day, 0:00:00"},
        {-2 * kDay - 1, "-3 days, 23:59:59.999999"},
        {23 * 3600 * kSecond + 59 * 60 * kSecond, "23:59:00"},
        {1000 * kDay, "1000 days, 0:00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(timedelta_str(c.micros), c.text) << c.micros;
}

TEST(DateTimeArithmetic, DifferencesAcrossMonthsYearsAndLeapDays) {
    // diff is b minus a, in microseconds.
    auto diff = [](DateTime a, DateTime b) { return to_microseconds(b) - to_microseconds(a); };
    // 2023-01-01 23:00 to 2023-01-03 01:00:00.5 spans one day, two hours and half a second.
    EXPECT_EQ(diff({2023, 1, 1, 23, 0, 0, 0}, {2023, 1, 3, 1, 0, 0, 500000}), kDay + 2 * 3600 * kSecond + 500000);
    EXPECT_EQ(diff({2024, 2, 28, 0, 0, 0, 0}, {2024, 3, 1, 0, 0, 0, 0}), 2 * kDay);  // leap year
    EXPECT_EQ(diff({2023, 2, 28, 0, 0, 0, 0}, {2023, 3, 1, 0, 0, 0, 0}), kDay);
    // 1900 is divisible by 100 but not by 400, so it has no February 29. 2000 is divisible by 400
    // and has one.
    EXPECT_EQ(diff({1900, 2, 28, 0, 0, 0, 0}, {1900, 3, 1, 0, 0, 0, 0}), kDay);  // no leap day
    EXPECT_EQ(diff({2000, 2, 28, 0, 0, 0, 0}, {2000, 3, 1, 0, 0, 0, 0}), 2 * kDay);
    EXPECT_EQ(diff({2022, 12, 31, 0, 0, 0, 0}, {2023, 1, 1, 0, 0, 0, 0}), kDay);
    // The count starts at zero at 0001-01-01 00:00.
    EXPECT_EQ(to_microseconds({1, 1, 1, 0, 0, 0, 0}), 0);
    EXPECT_EQ(to_microseconds({1970, 1, 1, 0, 0, 0, 0}) / kDay, 719162);  // days before the epoch
}

TEST(DateTimeValidity, ImpossibleFieldsAreRefused) {
    // Valid ranges are year 1 to 9999, month 1 to 12 and a day within the month. The hour must be
    // below 24, the minute and second below 60, and the microsecond below 1000000.
    EXPECT_TRUE(platform::text::is_valid({2024, 2, 29, 23, 59, 59, 999999}));
    for (const DateTime& t : {DateTime{2023, 2, 29}, DateTime{2023, 13, 1}, DateTime{2023, 0, 1}, DateTime{2023, 4, 31},
                              DateTime{0, 1, 1}, DateTime{10000, 1, 1}, DateTime{2023, 1, 1, 24},
                              DateTime{2023, 1, 1, 0, 60}, DateTime{2023, 1, 1, 0, 0, 60},
                              DateTime{2023, 1, 1, 0, 0, 0, 1000000}})
        EXPECT_FALSE(platform::text::is_valid(t)) << datetime_str(t);
}

}  // namespace
