/*
 * Checks the text-to-number parsers. parse_int takes only whole base-10 integers with an optional
 * sign, surrounding white space and single underscores between digits. parse_float also takes
 * decimal fractions, exponents and the words for infinity and NaN in any case. Every refused text
 * must throw platform::ValueError.
 */
#include "platform/text/numbers.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"

namespace {

using platform::text::parse_float;
using platform::text::parse_int;

TEST(ParseInt, WholeDecimalIntegersOnly) {
    const struct {
        const char* text;
        std::int64_t value;
    } good[] = {{"7", 7},   {" 7 ", 7},       {"\t-12\n", -12}, {"+5", 5},  {"007", 7},
                {"1_000", 1000}, {"-0", 0}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
    for (const auto& c : good) EXPECT_EQ(parse_int(c.text), c.value) << c.text;
    // Hex, exponents, dangling or doubled underscores, a sign without digits, inner spaces and a
    // non-ASCII digit are all refused.
    for (const char* bad : {"", " ", "7.0", "1e3", "0x1f", "1_", "_1", "1__0", "+", "- 1", "7 7", "inf", "٣"}) {
        EXPECT_THROW(parse_int(bad), platform::ValueError) << bad;
    }
    // One past INT64_MAX must fail instead of wrapping to a negative value.
    EXPECT_THROW(parse_int("9223372036854775808"), platform::ValueError);
    try {
        parse_int("7.0");
    } catch (const platform::ValueError& e) {
        // The message quotes the refused text in Python's int() wording.
        EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: '7.0'");
    }
}

TEST(ParseFloat, DecimalFormsAndTheWordsForInfinityAndNan) {
    const struct {
        const char* text;
        double value;
    } good[] = {{"76.92", 76.92}, {" 100 ", 100.0}, {"-1.5e3", -1500.0}, {".5", 0.5},     {"5.", 5.0},
                {"1_0.2_5", 10.25}, {"1E-2", 0.01}, {"+0", 0.0},        {"1e999", HUGE_VAL}, {"1e-999", 0.0},
                {"inf", HUGE_VAL}, {"-Infinity", -HUGE_VAL}, {"+INF", HUGE_VAL}};
    // 1e999 overflows to HUGE_VAL and 1e-999 underflows to 0.0; neither one fails.
    for (const auto& c : good) EXPECT_EQ(parse_float(c.text), c.value) << c.text;
    // NaN never compares equal to itself, so it is checked with isnan instead of EXPECT_EQ.
    EXPECT_TRUE(std::isnan(parse_float("NaN")));
    EXPECT_TRUE(std::isnan(parse_float(" -nan ")));
    for (const char* bad : {"", ".", "e5", "1e", "0x1p3", "n/a", "1,5", "infinit", "nan(1)", "1.5.2", "1_.5"}) {
        EXPECT_THROW(parse_float(bad), platform::ValueError) << bad;
    }
}

}  // namespace
