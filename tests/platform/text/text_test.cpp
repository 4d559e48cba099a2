/*
 * Tests the line splitting, float formatting, truth values, case mapping and ASCII-only case
 * folding of platform::text. splitlines breaks on the same characters as Python's str.splitlines,
 * treats CR LF as one break and makes no empty line after a final break. is_multiline is true when
 * splitlines yields two or more lines. float_repr, truthy, type_name, upper and lower follow
 * Python's rules, while ascii_lower and ascii_iequals fold only A to Z.
 */
#include "platform/text/text.hpp"
#include "platform/text/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::text::splitlines;

// Copies each piece into a string so the results can be compared as vectors.
std::vector<std::string> lines_of(std::string_view text, bool keepends = false) {
    std::vector<std::string> out;
    for (auto v : splitlines(text, keepends)) out.emplace_back(v);
    return out;
}

struct SplitCase {
    const char* label;
    std::string text;
    std::vector<std::string> lines;
};

TEST(Splitlines, EveryBreakOfStrSplitlines) {
    // The breaks are LF, CR, CR LF, VT, FF, FS, GS, RS and the encoded U+0085, U+2028 and U+2029.
    // US, TAB, other U+20xx characters and bytes that do not form one of those sequences count as
    // text.
    const std::vector<SplitCase> cases = {
        {"empty", "", {}},
        {"one line", "abc", {"abc"}},
        {"trailing LF makes no extra line", "abc\n", {"abc"}},
        {"lone LF", "\n", {""}},
        {"two LFs", "\n\n", {"", ""}},
        {"LF", "a\nb\n", {"a", "b"}},
        {"CRLF is one break", "a\r\nb", {"a", "b"}},
        {"CR", "a\rb", {"a", "b"}},
        {"LF CR is two breaks", "a\n\rb", {"a", "", "b"}},
        {"empty middle line", "a\n\nb", {"a", "", "b"}},
        {"VT", "a\vb", {"a", "b"}},
        {"FF", "a\fb", {"a", "b"}},
        {"FS GS RS", "a\x1c" "b\x1d" "c\x1e" "d", {"a", "b", "c", "d"}},
        {"NEL U+0085", "a\xc2\x85" "b", {"a", "b"}},
        {"LS U+2028", "a\xe2\x80\xa8" "b", {"a", "b"}},
        {"PS U+2029", "a\xe2\x80\xa9" "b", {"a", "b"}},
        {"US and TAB are no breaks", "a\x1f" "b\tc", {"a\x1f" "b\tc"}},
        {"other U+20xx is no break", "a\xe2\x80\xa6" "b", {"a\xe2\x80\xa6" "b"}},
        {"stray continuation byte", "a\x85" "b", {"a\x85" "b"}},
        {"truncated LS at end", "a\xe2\x80", {"a\xe2\x80"}},
    };
    for (const auto& c : cases) EXPECT_EQ(lines_of(c.text), c.lines) << c.label;
}

TEST(Splitlines, KeepEndsKeepsEachBreakWhole) {
    // With keepends each line keeps its whole break, including CR LF and the three-byte LS.
    EXPECT_EQ(lines_of("a\r\nb\xe2\x80\xa8" "c\n", true),
              (std::vector<std::string>{"a\r\n", "b\xe2\x80\xa8", "c\n"}));
}

TEST(Splitlines, MultilineMeansTwoOrMoreLines) {
    EXPECT_FALSE(platform::text::is_multiline(""));
    EXPECT_FALSE(platform::text::is_multiline("abc\n"));
    // A final break, even CR LF, still leaves a single line.
    EXPECT_FALSE(platform::text::is_multiline("abc\r\n"));
    EXPECT_TRUE(platform::text::is_multiline("a\nb"));
    // Two breaks give two empty lines, so the text counts as multiline.
    EXPECT_TRUE(platform::text::is_multiline("\n\n"));
    EXPECT_TRUE(platform::text::is_multiline("a\xc2\x85" "b"));
}

TEST(FloatRepr, MatchesPythonRepr) {
    // Each value is written as the shortest text that reads back the same. Decimal form is used
    // from 1e-4 up to below 1e16, with ".0" when integral. Outside that range the exponent form is
    // used, with a sign and at least two exponent digits.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},          {-0.0, "-0.0"},          {1.0, "1.0"},
        {1.5, "1.5"},          {0.1, "0.1"},            {1e-4, "0.0001"},
        {1e-5, "1e-05"},       {1.5e-7, "1.5e-07"},     {123456789.0, "123456789.0"},
        {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1.2345678901234568e+17, "1.2345678901234568e+17"},
        {1715000000.123456, "1715000000.123456"},        {-2.5, "-2.5"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(platform::text::float_repr(v), text) << text;
    // Infinities are written without a fraction.
    EXPECT_EQ(platform::text::float_repr(1.0 / 0.0), "inf");
    EXPECT_EQ(platform::text::float_repr(-1.0 / 0.0), "-inf");
}

}  // namespace

TEST(PythonValues, TruthAndTypeNames) {
    using V = nlohmann::ordered_json;
    struct Case { V value; bool truth; const char* type; };
    // Zero, empty text and empty containers are false, while the text "0" is true. Unsigned zero
    // is an int, like signed zero.
    const Case cases[] = {
        {V(nullptr), false, "NoneType"}, {V(false), false, "bool"}, {V(true), true, "bool"},
        {V(0), false, "int"}, {V(-3), true, "int"}, {V(0u), false, "int"}, {V(0.0), false, "float"},
        {V(0.5), true, "float"}, {V(""), false, "str"}, {V("0"), true, "str"},
        {V::array(), false, "list"}, {V::array({1}), true, "list"},
        {V::object(), false, "dict"}, {V::object({{"a", 1}}), true, "dict"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::text::truthy(c.value), c.truth) << c.value.dump();
        EXPECT_STREQ(platform::text::type_name(c.value), c.type) << c.value.dump();
    }
}

TEST(CaseMapping, FullUnicodeMappingsAsPythonHasThem) {
    struct Case {
        std::string text, upper, lower;
    };
    // upper can yield more characters than it reads: ß becomes SS and the fi ligature becomes two
    // letters. lower of U+0130 gives i plus a combining dot, and no locale rules apply.
    const std::vector<Case> cases = {
        {"mixed Case_1", "MIXED CASE_1", "mixed case_1"},
        {"stra\u00dfe", "STRASSE", "stra\u00dfe"},                 // ß upper-cases to two letters
        {"\u1e9e", "\u1e9e", "\u00df"},                            // capital sharp s
        {"\u0131o", "IO", "\u0131o"},                              // dotless i
        {"\u0130stanbul", "\u0130STANBUL", "i\u0307stanbul"},      // capital I with dot: two characters
        {"iI", "II", "ii"},                                        // no Turkish rules, whatever the locale
        {"\ufb01x", "FIX", "\ufb01x"},                             // ligature
        {"\u00e9t\u00e9 \U00010428", "\u00c9T\u00c9 \U00010400", "\u00e9t\u00e9 \U00010428"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::text::upper(c.text), c.upper) << c.text;
        EXPECT_EQ(platform::text::lower(c.text), c.lower) << c.text;
    }
    // Bytes that are not UTF-8, and an encoded surrogate, pass through unchanged.
    EXPECT_EQ(platform::text::upper("a\xff\xc3(b\xed\xa0\x80"), "A\xff\xc3(B\xed\xa0\x80");
    // The char32_t overload leaves a lone surrogate and a surrogate pair unchanged as separate
    // code units.
    EXPECT_EQ(platform::text::lower(std::u32string(U"A\u0130\xdc80\xd800\xdc00Z")),
              std::u32string(U"ai\u0307\xdc80\xd800\xdc00z"));
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
    using platform::text::ascii_iequals;
    using platform::text::ascii_lower;
    // Only A to Z change. '@', '[', '`' and '{' border the letter ranges and stay as they are.
    EXPECT_EQ(ascii_lower("Content-Type: AZaz@[`{"), "content-type: azaz@[`{");
    // Bytes beyond ASCII stay as they are: "Ä" is not "ä" here, as str.lower() would have it.
    EXPECT_EQ(ascii_lower("\xc3\x84X"), "\xc3\x84x");
    EXPECT_TRUE(ascii_iequals("Transfer-Encoding", "transfer-ENCODING"));
    EXPECT_TRUE(ascii_iequals("", ""));
    // Texts of different lengths never compare equal, even when one is a prefix of the other.
    EXPECT_FALSE(ascii_iequals("inf", "infinity"));
    EXPECT_FALSE(ascii_iequals("\xc3\x84", "\xc3\xa4"));
    EXPECT_FALSE(ascii_iequals("@", "`"));  // one bit apart, as 'A' and 'a' are
}
