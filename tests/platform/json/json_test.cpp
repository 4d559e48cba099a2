/*
 * Tests the platform::json reader and its two writers against Python's json module. parse keeps
 * object key order, keeps integers exact up to 64 bits, accepts Python's NaN and Infinity words,
 * and rejects malformed input with a line position and a bounded nesting depth. dump_cache writes
 * the spaced, ASCII-escaped layout of Python's json.dumps, so a cache reads back as the same tree.
 * dump_browser writes compact standard JSON, with null for non-finite numbers and U+FFFD for
 * undecodable text. Lone surrogate escapes survive parse and dump_cache as stored bytes, and
 * parse_file names the file in its errors.
 */
#include "platform/json/json.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "platform/errors/errors.hpp"
#include "platform/fs/fs.hpp"

namespace pj = platform::json;
using pj::Value;

namespace {

TEST(JsonParse, KeepsKeyOrderAndTypes) {
    // The last string ends in a surrogate pair, which the parser must join into one four-byte
    // UTF-8 sequence rather than two separate code points.
    Value v = pj::parse(R"( {"z": 1, "a": [true, false, null, -5, 2.5, "x\n\u00e9\ud83d\ude00"], "m": {}} )");
    ASSERT_TRUE(v.is_object());
    std::vector<std::string> keys;
    // items() walks members in the order they were written, so the keys come out z, a, m rather
    // than sorted.
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
    const Value& a = v.at("a");
    EXPECT_EQ(a.at(0), true);
    EXPECT_EQ(a.at(1), false);
    EXPECT_TRUE(a.at(2).is_null());
    // A number with no fraction or exponent stays an integer, so -5 and 2.5 land in different
    // kinds.
    EXPECT_TRUE(a.at(3).is_number_integer());
    EXPECT_EQ(a.at(3).get<std::int64_t>(), -5);
    EXPECT_TRUE(a.at(4).is_number_float());
    EXPECT_EQ(a.at(4).get<double>(), 2.5);
    EXPECT_EQ(a.at(5).get<std::string>(), "x\n\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_TRUE(v.at("m").is_object());
    // An empty {} is still an object with no members, not null.
    EXPECT_TRUE(v.at("m").empty());
}

TEST(JsonParse, AcceptsTheNonFiniteWordsPythonWrites) {
    // These are exactly the words Python's json writes for non-finite floats.
    Value v = pj::parse("[NaN, Infinity, -Infinity, 1]");
    EXPECT_TRUE(std::isnan(v.at(0).get<double>()));
    EXPECT_EQ(v.at(1).get<double>(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(v.at(2).get<double>(), -std::numeric_limits<double>::infinity());
    // Spellings a Python reader refuses are refused too.
    for (const char* bad : {"Inf", "-Inf", "-NaN", "nan", "infinity", "+1"}) {
        // Each spelling must throw ParseError; the streamed text names whichever one slipped
        // through.
        EXPECT_THROW(pj::parse(bad), platform::ParseError) << bad;
    }
}

TEST(JsonParse, DuplicateKeyKeepsFirstPlaceAndLastValue) {
    // For the repeated "a", the member keeps its first position but takes the later value, so the
    // dump still lists a before b.
    Value v = pj::parse(R"({"a": 1, "b": 2, "a": {"x": [3]}})");
    EXPECT_EQ(v.dump(), R"({"a":{"x":[3]},"b":2})");

    // Large objects take the indexed path; the rule is the same.
    std::string text = "{";
    // Builds 40 keys k0 to k39, then repeats k3 and k39 and adds "new", so 41 distinct members are
    // expected.
    for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += "\"k3\": \"late\", \"k39\": null, \"new\": 1}";
    Value big = pj::parse(text);
    ASSERT_EQ(big.size(), 41u);
    auto it = big.begin();
    std::advance(it, 3);
    // Worked example: after advancing three places from begin, the member is k3 at its first
    // position, yet it holds the late value "late".
    EXPECT_EQ(it.key(), "k3");
    EXPECT_EQ(it.value(), "late");
    EXPECT_TRUE(big.at("k39").is_null());
    // The key "new" is the only one added after the duplicates, so it alone moves the end.
    EXPECT_EQ((--big.end()).key(), "new");
}

TEST(JsonParse, IntegersStayExactUpTo64BitsThenBecomeFloats) {
    struct Case {
        const char* text;
        bool is_float;
        const char* dumped;
    };
    // The integer limits stay exact, and one step past either end turns into a float printed in
    // shortest form. "-0" stays an integer and so loses its sign. Any exponent makes a float even
    // when the value is whole. 1e-400 underflows to 0.0, while 1e400 appears below as an error.
    const Case cases[] = {
        {"9223372036854775807", false, "9223372036854775807"},
        {"18446744073709551615", false, "18446744073709551615"},
        {"-9223372036854775808", false, "-9223372036854775808"},
        {"18446744073709551616", true, "1.8446744073709552e+19"},
        {"-9223372036854775809", true, "-9.223372036854776e+18"},
        {"0", false, "0"},
        {"-0", false, "0"},
        {"1E2", true, "100.0"},
        {"1e-400", true, "0.0"},
    };
    for (const auto& c : cases) {
        Value v = pj::parse(c.text);
        EXPECT_EQ(v.is_number_float(), c.is_float) << c.text;
        // dump_cache gives the Python spellings, such as 100.0 for a whole float.
        EXPECT_EQ(pj::dump_cache(v), c.dumped) << c.text;
    }
}

TEST(JsonParse, MalformedInputFailsWithPosition) {
    // The NUL case gives its length of 7 explicitly, so the text goes on past the embedded zero
    // byte. That makes it a second top-level value after [1].
    const std::string cases[] = {
        "",
        "   ",
        "{",
        "[1,]",
        "{'a': 1}",
        "{\"a\" 1}",
        "[1] [2]",
        std::string("[1]\0[2]", 7),
        "\"tab\there\"",
        "\"\xff\"",          // invalid UTF-8
        "\"\xc0\xaf\"",      // overlong
        "\"\\ud800\\u00\"",  // a lone surrogate, then a broken escape
        "[\"\\ud800\", x]",    // a lone surrogate, then a syntax error
        "\"\\x41\"",
        "1e400",             // out of double range
        "01",
        "[1, 2",
    };
    for (const auto& text : cases) {
        try {
            pj::parse(text);
            ADD_FAILURE() << "parsed: " << text;
        } catch (const platform::ParseError& e) {
            // Only the presence of a position is pinned, not the exact wording of the message.
            EXPECT_NE(std::strstr(e.what(), "line"), nullptr) << e.what();
        }
    }
    try {
        // The bad literal sits on the second line, so the reported line must count the newline
        // before it.
        pj::parse("{\n  \"a\": tru\n}");
        FAIL();
    } catch (const platform::ParseError& e) {
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
}

TEST(JsonParse, NestingIsBounded) {
    // A depth of n gives n opening brackets followed by n closing ones.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_NO_THROW(pj::parse(nested(1000)));
    // 1000 levels is the deepest accepted nesting; one more must throw.
    EXPECT_THROW(pj::parse(nested(1001)), platform::ParseError);
    // Far beyond the limit fails as cleanly, without exhausting the stack.
    EXPECT_THROW(pj::parse(nested(1000000)), platform::ParseError);
    std::string objects;
    // 5000 objects, each nested as the value of the previous one, so object nesting counts against
    // the same limit as arrays.
    for (int i = 0; i < 5000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(5000, '}');
    EXPECT_THROW(pj::parse(objects), platform::ParseError);
}

// Each test gets a fresh temporary directory, and TearDown removes it whole, so files written by
// one test never reach another.
class JsonFile : public ::testing::Test {
protected:
    void SetUp() override { dir_ = platform::fs::make_temp_dir("tesmar-json-test."); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(JsonFile, ParseFileReportsKindsOfFailure) {
    auto good = dir_ / "results.json";
    platform::fs::write_file_atomic(good, R"({"report": {"x": NaN}})");
    EXPECT_TRUE(std::isnan(pj::parse_file(good).at("report").at("x").get<double>()));

    // A missing file raises NotFoundError, while a directory given as a file raises the broader
    // OSError.
    EXPECT_THROW(pj::parse_file(dir_ / "missing.json"), platform::NotFoundError);
    EXPECT_THROW(pj::parse_file(dir_), platform::OSError);

    auto bad = dir_ / "bad.json";
    platform::fs::write_file_atomic(bad, "{\"a\": }");
    try {
        pj::parse_file(bad);
        FAIL();
    } catch (const platform::ParseError& e) {
        // A parse error from a file carries the file's name in its message.
        EXPECT_NE(std::string(e.what()).find("bad.json"), std::string::npos) << e.what();
    }
    auto empty = dir_ / "empty.json";
    platform::fs::write_file_atomic(empty, "");
    // An empty file is a parse error, not an empty value.
    EXPECT_THROW(pj::parse_file(empty), platform::ParseError);
}

TEST(JsonDumpCache, FloatsAsPythonReprThem) {
    // Expected strings from Python's json.dumps.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e-07, "1e-07"},
        {1e16, "1e+16"},
        {123456789012345.0, "123456789012345.0"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {1.5e300, "1.5e+300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-3.14159, "-3.14159"},
        {1e22, "1e+22"},
        {1.23e-5, "1.23e-05"},
        {100.0, "100.0"},
        {0.30000000000000004, "0.30000000000000004"},
        {9007199254740992.0, "9007199254740992.0"},
        {1234567890123456789.0, "1.2345678901234568e+18"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    // The cases show Python's repr rule: shortest round-trip digits, fixed notation with ".0" for
    // a decimal exponent from -4 to 15, and otherwise an exponent of at least two digits. So 1e15
    // prints in full but 1e16 does not, and 0.00001 becomes 1e-05.
    for (const auto& [d, want] : cases) EXPECT_EQ(pj::dump_cache(Value(d)), want) << want;
}

TEST(JsonDumpCache, FloatsReadBackExactly) {
    // A fixed seed makes any failure repeat. Random bit patterns reach subnormals, negative zero
    // and extreme exponents. Non-finite patterns are skipped because their spellings are tested
    // above.
    std::mt19937_64 gen(20240105);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = gen();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) continue;
        std::string text = pj::dump_cache(Value(d));
        double back = pj::parse(text).get<double>();
        // Compares bits rather than using ==, so writing -0.0 as 0.0 would fail here.
        ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
    }
}

TEST(JsonDumpCache, LayoutAndEscapes) {
    Value v = Value::object();
    v["b"] = Value::array({1, 2, nullptr, true, false});
    v["a"] = Value::object();
    v["a"]["t"] = "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80";
    // The length of 11 is given so the leading NUL stays part of the string.
    v["c"] = std::string("\0\x1f\x7f\"\\\n\r\t\b\f/", 11);
    v["n"] = std::numeric_limits<double>::quiet_NaN();
    v["u"] = std::uint64_t{18446744073709551615ull};
    v["\xC3\xA9"] = -1;
    // Expected from Python's json.dumps of the same mapping.
    EXPECT_EQ(pj::dump_cache(v),
              R"({"b": [1, 2, null, true, false], "a": {"t": "\u00e9\u2028\ud83d\ude00"}, )"
              R"("c": "\u0000\u001f\u007f\"\\\n\r\t\b\f/", "n": NaN, "u": 18446744073709551615, "\u00e9": -1})");
    EXPECT_EQ(pj::dump_cache(Value::array()), "[]");
    EXPECT_EQ(pj::dump_cache(Value::object()), "{}");
    EXPECT_EQ(pj::dump_cache(Value("")), "\"\"");
}

TEST(JsonDumpCache, BytesTakeTheirTextForm) {
    // json.dumps(default=str) writes str(bytes).
    EXPECT_EQ(pj::dump_cache(Value::binary({'a', 'b', 0, 0xff, '\''})), R"("b\"ab\\x00\\xff'\"")");
    EXPECT_EQ(pj::dump_cache(Value::binary({'a', 'b', '\'', '"'})), R"("b'ab\\'\"'")");
}

TEST(JsonDumpCache, InvalidUtf8IsAnError) {
    // dump_cache refuses text that is not UTF-8, including a sequence cut short, instead of
    // writing it out.
    EXPECT_THROW(pj::dump_cache(Value("\xff")), platform::ValueError);
    EXPECT_THROW(pj::dump_cache(Value("\xe2\x82")), platform::ValueError);      // truncated
}

TEST(JsonDumpCache, CacheReadsBackAsTheSameTree) {
    const char* text =
        R"({"meta": {"id": 12, "name": "caf\u00e9 \ud83d\ude00", "t": 1.5e-09, "big": 18446744073709551615},)"
        R"( "list": [[], {}, [null, true, -0.0, 1e+16]], "s": "a\"b\\c\u0001"})";
    Value v = pj::parse(text);
    // Reading the cache back gives an equal tree, and dumping that tree again gives identical
    // text, so the cache form is a fixed point.
    EXPECT_EQ(pj::parse(pj::dump_cache(v)), v);
    EXPECT_EQ(pj::dump_cache(pj::parse(pj::dump_cache(v))), pj::dump_cache(v));
}

// A job runner writes an undecodable byte as a lone surrogate escape; Python's reader keeps it.
TEST(JsonLoneSurrogates, KeptThroughTheTreeWrittenBackAsTheSameEscapesShownAsReplacement) {
    const std::string text =
        R"({"out": "a\udc80b", "\ud800k": ["\ud800", "\udbff\ud83d\ude00", "\ud83d\ude00\udfff", "\udc00\ud800"], )"
        R"("esc": "\\ud800 \"\ud800\"", "pair": "\uD83D\uDE00"})";
    const std::string high = "\xed\xa0\x80";  // U+D800 as UTF-8 would write it
    Value v = pj::parse(text);
    EXPECT_EQ(v.at("out"), "a\xed\xb2\x80" "b");
    // The failure message dumps with the replace handler, so it can still print keys holding the
    // surrogate bytes.
    ASSERT_TRUE(v.contains(high + "k")) << v.dump(-1, ' ', false, Value::error_handler_t::replace);
    const Value& list = v.at(high + "k");
    EXPECT_EQ(list[0], high);
    // The high surrogate cannot pair with the next high escape, so it stays lone, and the pair
    // after it still joins.
    EXPECT_EQ(list[1], "\xed\xaf\xbf\xf0\x9f\x98\x80");
    EXPECT_EQ(list[2], "\xf0\x9f\x98\x80\xed\xbf\xbf");
    EXPECT_EQ(list[3], "\xed\xb0\x80" + high);
    EXPECT_EQ(v.at("esc"), "\\ud800 \"" + high + "\"");
    EXPECT_EQ(v.at("pair"), "\xf0\x9f\x98\x80");

    // The cache gets the same escapes back, and reads back as the same tree.
    const std::string cached = pj::dump_cache(v);
    EXPECT_EQ(cached,
              R"({"out": "a\udc80b", "\ud800k": ["\ud800", "\udbff\ud83d\ude00", "\ud83d\ude00\udfff", "\udc00\ud800"], )"
              R"("esc": "\\ud800 \"\ud800\"", "pair": "\ud83d\ude00"})");
    EXPECT_EQ(pj::parse(cached), v);

    // The browser gets one U+FFFD per surrogate.
    const std::string fffd = "\xef\xbf\xbd";
    // A reversed pair is two lone surrogates and so gives two replacement characters.
    EXPECT_EQ(pj::dump_browser(v), "{\"out\":\"a" + fffd + "b\",\"" + fffd + "k\":[\"" + fffd + "\",\"" + fffd +
                                       "\xf0\x9f\x98\x80\",\"\xf0\x9f\x98\x80" + fffd + "\",\"" + fffd + fffd +
                                       "\"],\"esc\":\"\\\\ud800 \\\"" + fffd + "\\\"\",\"pair\":\"\xf0\x9f\x98\x80\"}");

    // From a file, as results.json and the cache are read.
    const std::filesystem::path file = std::filesystem::path(::testing::TempDir()) / "lone-surrogates.json";
    platform::fs::write_file_atomic(file, text);
    EXPECT_EQ(pj::parse_file(file), v);
    std::filesystem::remove(file);

    // An error after a lone surrogate is still reported where it is.
    try {
        pj::parse("[\"\\ud800\",\n tru]");
        FAIL();
    } catch (const platform::ParseError& e) {
        EXPECT_NE(std::string(e.what()).find("line 2 column"), std::string::npos) << e.what();
    }
}

TEST(JsonDumpBrowser, StandardJson) {
    Value v = pj::parse(R"({"a": NaN, "b": [Infinity, -Infinity, 1.5], "t": "\u00e9"})");
    // Non-finite numbers become null, since standard JSON has no spelling for them.
    EXPECT_EQ(pj::dump_browser(v), "{\"a\":null,\"b\":[null,null,1.5],\"t\":\"\xC3\xA9\"}");
    // Bad bytes in a string never make the answer fail.
    EXPECT_NO_THROW(pj::dump_browser(Value("\xff")));
}

}  // namespace

TEST(JsonBrowser, WritesExactlyWhatTheSerializerWrites) {
    // Every character class the writer tells apart, at every position of a 16-byte block.
    const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", "\t", "\b", "\f", "\r", std::string(1, '\0'),
                                             "\x01", "\x1f", "\x7f", " ", "\xc3\xa9", "\xe2\x82\xac",
                                             "\xf0\x9f\x98\x80", "/"};
    Value texts = Value::array();
    for (const std::string& piece : pieces) {
        // Prefixes of 0 to 19 x's shift each piece across every offset and past the first block,
        // while the 20-byte y tail keeps it away from the string's end.
        for (std::size_t at = 0; at < 20; ++at) texts.push_back(std::string(at, 'x') + piece + std::string(20, 'y'));
    }
    Value doc = Value::object();
    doc["texts"] = texts;
    doc["numbers"] = Value::array({0, -7, 1.5, 1e300, std::nan(""), INFINITY, 12345678901234LL, true, false, nullptr});
    doc["nested"] = {{"k\"ey\n", {{"x", Value::array()}, {"y", Value::object()}}}};
    doc[std::string("\xe2\x82\xac key")] = "";
    // The reference is nlohmann's own dump: no indent, ensure_ascii off and the replace handler.
    // dump_browser must match it byte for byte.
    EXPECT_EQ(pj::dump_browser(doc), doc.dump(-1, ' ', false, Value::error_handler_t::replace));
    // Bytes that are not UTF-8 go the serializer's own way, wherever they stand (a kept
    // surrogate has its own rule, tested with the intake).
    for (const char* bad : {"\xff", "ab\xc3", "\xc0\xaf", "\xf4\x90\x80\x80", "0123456789abcdef\xe2\x28\xa1"}) {
        Value v = Value::object();
        v["t"] = std::string("ok") + bad;
        EXPECT_EQ(pj::dump_browser(v), v.dump(-1, ' ', false, Value::error_handler_t::replace)) << bad;
    }
}
