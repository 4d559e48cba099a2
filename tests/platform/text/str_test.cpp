#include "platform/text/str.hpp"
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Value = nlohmann::ordered_json;
using platform::text::repr;
using platform::text::str;

// One value with its expected str and repr.
struct ValueCase {
    const char* label;
    Value value;
    std::string str;
    std::string repr;
};

TEST(StrRepr, ValuesAsThePlatformWritesThem) {
    // The largest uint64 is written in full. An integral float keeps ".0", mappings keep the
    // ordered_json key order, and bytes are written b"..." with double quotes because they hold a
    // single quote, with 0xff as \xff.
    const std::vector<ValueCase> cases = {
        {"none", Value(nullptr), "None", "None"},
        {"true", Value(true), "True", "True"},
        {"false", Value(false), "False", "False"},
        {"integer", Value(-12), "-12", "-12"},
        {"unsigned", Value(std::uint64_t{18446744073709551615u}), "18446744073709551615", "18446744073709551615"},
        {"integral float", Value(3.0), "3.0", "3.0"},
        {"large float", Value(1e16), "1e+16", "1e+16"},
        {"text", Value("a b"), "a b", "'a b'"},
        {"empty text", Value(""), "", "''"},
        {"list", Value::array({1, "a", nullptr, true, 0.5}), "[1, 'a', None, True, 0.5]", "[1, 'a', None, True, 0.5]"},
        {"empty list", Value::array(), "[]", "[]"},
        {"mapping keeps key order", Value::parse(R"({"z": "x", "a": [false, {}]})"), "{'z': 'x', 'a': [False, {}]}",
         "{'z': 'x', 'a': [False, {}]}"},
        {"bytes", Value::binary({'a', '\'', 0xff}), "b\"a'\\xff\"", "b\"a'\\xff\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(str(c.value), c.str) << c.label;
        EXPECT_EQ(repr(c.value), c.repr) << c.label;
    }
}

struct TextCase {
    const char* label;
    std::string text;
    std::string repr;
};

TEST(StrRepr, TextReprQuotesAndEscapes) {
    const std::vector<TextCase> cases = {
        {"plain", "job", "'job'"},
        {"single quote switches to double quotes", "it's", "\"it's\""},
        {"both quotes keep single quotes", "it's \"x\"", "'it\\'s \"x\"'"},
        {"only double quotes", "say \"hi\"", "'say \"hi\"'"},
        {"backslash", "a\\b", "'a\\\\b'"},
        {"named escapes", "a\tb\nc\rd", "'a\\tb\\nc\\rd'"},
        {"other controls", std::string("\x1b[0m\x7f\0", 6), "'\\x1b[0m\\x7f\\x00'"},
        {"printable non-ASCII kept", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "'gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80'"},
        {"C1 control and no-break space", "\xc2\x85\xc2\xa0", "'\\x85\\xa0'"},
        {"format character and line separator", "\xe2\x80\x8b\xe2\x80\xa8", "'\\u200b\\u2028'"},
        {"private use beyond the BMP", "\xf3\xb0\x80\x80", "'\\U000f0000'"},
        {"lone surrogate", "\xed\xb2\x80", "'\\udc80'"},
        {"byte that starts no character", "a\xff" "b", "'a\\udcffb'"},
        {"cut sequence", "\xe2\x82", "'\\udce2\\udc82'"},
    };
    // Passed as string_view so the text form of repr is tested, not the JSON value form.
    for (const auto& c : cases) EXPECT_EQ(repr(std::string_view(c.text)), c.repr) << c.label;
}

struct DecodeCase {
    const char* label;
    std::string text;
    char32_t cp;
    std::size_t len;
};

TEST(Utf8, LenientDecodingTakesEachByteThatStartsNothingAlone) {
    // A lone continuation byte, a cut or interrupted sequence and a five-byte lead each give
    // U+FFFD with len 1, so a caller advancing by len resumes at the next byte. An encoded
    // surrogate is decoded as a code point.
    const std::vector<DecodeCase> cases = {
        {"ASCII", "a", U'a', 1},
        {"two bytes", "\xc3\xa9", 0xE9, 2},
        {"three bytes", "\xe2\x82\xac", 0x20AC, 3},
        {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4},
        {"surrogate in three bytes", "\xed\xa0\x80", 0xD800, 3},
        {"continuation byte", "\x80", 0xFFFD, 1},
        {"cut sequence", "\xe2\x82", 0xFFFD, 1},
        {"missing continuation", "\xc3" "a", 0xFFFD, 1},
        {"no five-byte forms", "\xf8\x80\x80\xa0", 0xFFFD, 1},
    };
    for (const auto& c : cases) {
        // Decodes the character that starts at byte offset 0.
        const auto d = platform::text::decode_at(c.text, 0);
        EXPECT_EQ(d.cp, c.cp) << c.label;
        EXPECT_EQ(d.len, c.len) << c.label;
    }
}

TEST(Utf8, DecimalDigitsOfEveryScript) {
    // Includes both ends of several runs, such as '0' to '9', 0x660 to 0x669 and 0x1D7CE to
    // 0x1D7FF.
    for (char32_t c : {U'0', U'9', char32_t{0x660}, char32_t{0x669}, char32_t{0xFF10}, char32_t{0x1D7CE},
                       char32_t{0x1D7FF}, char32_t{0x1FBF9}})
        EXPECT_TRUE(platform::text::is_decimal_digit(c)) << static_cast<unsigned>(c);
    // Neighbours just outside those runs ('/', ':', 0x66A, 0x1D7CD, 0x1D800) are refused, as is
    // U+FFFD.
    for (char32_t c : {U'/', U':', U'a', char32_t{0xB2}, char32_t{0x66A}, char32_t{0x2160}, char32_t{0x1D7CD},
                       char32_t{0x1D800}, char32_t{0xFFFD}})
        EXPECT_FALSE(platform::text::is_decimal_digit(c)) << static_cast<unsigned>(c);
}

}  // namespace
